/*
 * Implements the pull spool. `open` clears spool files an earlier process left in the folder,
 * creates a unique file with mkstemp and gives it one table keyed by arrival position, with a
 * unique id column and an index on (rank, pos). `add_page` stores each page's raw JSON text with
 * its apply rank in one immediate transaction. `read` steps a query and parses each row again at a
 * given server time, handing the records on in batches. Moving the spool and destroying it close
 * the connection before the file is deleted.
 */
#include "cloud/pull/pull_spool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "cloud/pull/pulled_entries.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// The cleanup in `open` and the mkstemp pattern share this prefix, so the cleanup removes only
// spool files.
constexpr std::string_view kPrefix = "pull-spool-";

// pos is the rowid and grows with each insert, so it records arrival order. UNIQUE on id makes
// INSERT OR IGNORE skip a repeated id rather than fail.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;\n"
    "CREATE TABLE spool (pos INTEGER PRIMARY KEY, rank INTEGER NOT NULL, id TEXT NOT NULL UNIQUE,\n"
    "                    item TEXT NOT NULL);\n"
    "CREATE INDEX spool_order ON spool (rank, pos);";

// Every record alternative has an `id` member, so one generic lambda reads it whatever the
// alternative.
const std::string& record_id(const wire::Record& record) {
  return std::visit([](const auto& r) -> const std::string& { return r.id; }, record);
}

}  // namespace

CloudResult<PullSpool> PullSpool::open(const std::filesystem::path& dir) {
  std::error_code ec;
  // One process owns the cloud folder (cloud.lock) and runs one pull at a time: a spool left here was left by a
  // process that ended in the middle of a pull.
  for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
    if (item.path().filename().string().starts_with(kPrefix)) std::filesystem::remove(item.path(), ec);
  }
  // Errors from listing or removing leftovers are dropped. The cleanup is best effort, and a new
  // file is made either way.
  ec.clear();
  // mkstemp overwrites the six X's in place, so `pattern` holds the created file's name
  // afterwards.
  std::string pattern = (dir / (std::string(kPrefix) + "XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return cloud_fail(Io);
  ::close(fd);
  const std::filesystem::path file(pattern);
  auto conn = sql::Connection::open(file);
  // The empty file mkstemp created is removed on failure, so no unusable spool stays behind.
  if (!conn || !conn->exec(kSchema)) {
    std::filesystem::remove(file, ec);
    return cloud_fail(Io);
  }
  return PullSpool(file, std::move(*conn));
}

PullSpool::PullSpool(PullSpool&& other) noexcept
    : file_(std::exchange(other.file_, {})), conn_(std::move(other.conn_)), size_(other.size_) {}

PullSpool& PullSpool::operator=(PullSpool&& other) noexcept {
  if (this != &other) {
    // The old connection is closed before its file is removed, the same order the destructor
    // keeps.
    conn_ = sql::Connection();
    if (!file_.empty()) {
      std::error_code ec;
      std::filesystem::remove(file_, ec);
    }
    // Emptying the other spool's path keeps its destructor from deleting the file this spool now
    // owns.
    file_ = std::exchange(other.file_, {});
    conn_ = std::move(other.conn_);
    size_ = other.size_;
  }
  return *this;
}

PullSpool::~PullSpool() {
  conn_ = sql::Connection();
  if (!file_.empty()) {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
}

CloudStatusResult PullSpool::add_page(std::span<Json> items, std::int64_t server_now) {
  auto tx = sql::Transaction::begin(conn_, sql::TxKind::Immediate);
  if (!tx) return cloud_fail(Io);
  for (Json& item : items) {
    // The text is taken before parse_record consumes the item. This raw text is what gets stored
    // and reparsed later.
    std::string text = json_text(item);
    auto record = wire::parse_record(std::move(item), server_now);
    if (!record) return std::unexpected(record.error());
    auto added = sql::execute(conn_, "INSERT OR IGNORE INTO spool (rank, id, item) VALUES (?1, ?2, ?3)",
                              static_cast<std::int64_t>(apply_rank(*record)), record_id(*record), text);
    if (!added) return cloud_fail(Io);
    // Entries and tombstones share one id space: one id twice in a session leaves no single state to apply.
    if (*added != 1) return cloud_fail(CloudReplyUnreadable);
  }
  if (!tx->commit()) return cloud_fail(Io);
  // size_ grows only after the commit, so a failed page leaves the count unchanged.
  size_ += static_cast<std::int64_t>(items.size());
  return {};
}

CloudStatusResult PullSpool::read(std::string_view sql, std::int64_t server_now, std::size_t batch_size,
                                  const std::function<CloudStatusResult(std::span<const wire::Record>)>& batch) {
  auto stmt = conn_.prepare(sql);
  if (!stmt) return cloud_fail(Io);
  std::vector<wire::Record> records;
  records.reserve(batch_size);
  for (;;) {
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    if (*row) {
      auto text = stmt->get_text(0);
      if (!text) return cloud_fail(Io);
      auto value = parse_json(*text);
      if (!value) return cloud_fail(Io);
      auto record = wire::parse_record(std::move(*value), server_now);
      if (!record) return std::unexpected(record.error());
      records.push_back(std::move(*record));
    }
    // A batch goes out when full, and a final partial one at the end. With batch_size 1000 and
    // 2500 rows the callback sees 1000, 1000 and 500 records. With no rows it is never called.
    if (records.size() == batch_size || (!*row && !records.empty())) {
      if (auto done = batch(records); !done) return done;
      records.clear();
    }
    if (!*row) return {};
  }
}

CloudStatusResult PullSpool::for_each_batch(
    std::int64_t server_now, std::size_t batch_size,
    const std::function<CloudStatusResult(std::span<const wire::Record>)>& batch) {
  // Ascending rank runs tombstones (0), then deleted entries (1), then top-level entries (2), then
  // child entries (3). Within a rank, records keep arrival order.
  return read("SELECT item FROM spool ORDER BY rank, pos", server_now, batch_size, batch);
}

CloudResult<std::vector<wire::Record>> PullSpool::records(std::int64_t server_now) {
  std::vector<wire::Record> all;
  // Here the 1000 only sizes the reads; all parts are appended into one vector in arrival order.
  auto done = read("SELECT item FROM spool ORDER BY pos", server_now, 1000, [&](std::span<const wire::Record> part) {
    all.insert(all.end(), part.begin(), part.end());
    return CloudStatusResult{};
  });
  if (!done) return std::unexpected(done.error());
  return all;
}

}  // namespace tw
