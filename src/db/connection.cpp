#include "db/connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/key_ends.hpp"
#include "db/migrate.hpp"
#include "db/thumbnail_files.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConnectionSettings =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA trusted_schema = OFF;"
    // Removed rows are overwritten, so a purged entry's text does not stay readable in free pages.
    "PRAGMA secure_delete = ON;";

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The textual UUID forms an attachment file may be named by: 32 hex digits, hyphenated 8-4-4-4-12, or
// hyphenated within braces; hex digits of either case. Looser than the canonical form the program writes, so
// that files named by any tool are still recognised as attachment files.
bool parses_as_uuid(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex_digit(c)) return false;
    }
    return true;
  }
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_position ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 8> kAttachmentExtensions = {"png",  "jpg",  "gif",  "bmp",
                                                                   "webp", "avif", "heic", "part"};

// Whether a name in the attachments folder looks like an attachment file (or a partial download of one).
bool is_attachment_like_name(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  if (!parses_as_uuid(name.substr(0, dot))) return false;
  const auto extension = name.substr(dot + 1);
  for (auto known : kAttachmentExtensions) {
    if (extension == known) return true;
  }
  return false;
}

// A queued name names a file directly inside the attachments folder only when it is one plain path component.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string_view scope_condition(DeleteScope::Kind kind) {
  switch (kind) {
    case DeleteScope::Kind::Attachment: return "attachment_id = ?1";
    case DeleteScope::Kind::Entry: return "entry_id = ?1";
    case DeleteScope::Kind::All: break;
  }
  return "?1 IS NULL";
}

Status bind_scope(sql::Statement& stmt, const DeleteScope& scope) {
  if (scope.kind == DeleteScope::Kind::All) return stmt.bind(1, nullptr);
  return stmt.bind(1, scope.id);
}

// Queues every attachment-like file that no attachment row names; one transaction, committed before any file
// is touched. The table's names are read once and compared in memory: a query per file was a full scan each
// time (the column has no index), minutes for tens of thousands of files.
// `known` receives the file names the rows name.
Status queue_orphan_attachments(sql::Connection& conn, const fs::path& attachments_dir,
                                std::unordered_set<std::string>& known) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(tx.error());
  {
    auto select = conn.prepare("SELECT file_name FROM attachments");
    if (!select) return fail(select.error());
    for (;;) {
      auto row = select->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (select->column_type(0) != SQLITE_TEXT) continue;  // no such row names a file
      known.insert(std::string(select->text(0)));
    }
  }
  auto insert = conn.prepare("INSERT OR IGNORE INTO attachment_deletes(file_name) VALUES (?1)");
  if (!insert) return fail(insert.error());

  std::error_code ec;
  fs::directory_iterator it(attachments_dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !is_attachment_like_name(name) || known.contains(name)) continue;
    // A symbolic link counts as a file, whatever it points to.
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (status.type() == fs::file_type::directory) continue;
    if (auto bound = insert->bind(1, name); !bound) return bound;
    if (auto done = insert->run(); !done) return done;
    if (auto reset = insert->reset(); !reset) return reset;
  }
  if (ec) return fail(AppError::io(ec));
  return tx->commit();
}

// The journal is private: a new database file (whose mode SQLite's -wal and -shm files copy) and a new
// attachments folder are created owner-only, where SQLite and the default umask would make them readable to
// everyone. Existing ones are left as they are.
Status create_private_layout(const fs::path& generation_dir, const fs::path& attachments_dir) {
  std::error_code ec;
  fs::create_directories(generation_dir, ec);
  if (ec) return fail(AppError::io(ec));
  if (::mkdir(attachments_dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return fail(AppError::io_errno(errno));
    struct stat st{};
    if (::stat(attachments_dir.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
    if (!S_ISDIR(st.st_mode)) return fail(AppError::io_errno(ENOTDIR));
  }
  const fs::path database = generation_dir / kDatabaseFileName;
  const int fd = ::open(database.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return fail(AppError::io_errno(errno));
  }
  return {};
}

}  // namespace

Status apply_connection_settings(sql::Connection& conn) { return conn.exec(kConnectionSettings); }

Status harden_connection(sql::Connection& conn) { return conn.exec("PRAGMA trusted_schema = OFF"); }

Result<OpenDatabase> open_database(const fs::path& generation_dir, bool sweep_orphans) {
  const fs::path attachments_dir = generation_dir / kAttachmentsFolderName;
  if (auto created = create_private_layout(generation_dir, attachments_dir); !created) return fail(created.error());

  auto conn = sql::Connection::open(generation_dir / kDatabaseFileName);
  if (!conn) return fail(conn.error());
  if (auto settings = apply_connection_settings(*conn); !settings) return fail(settings.error());
  // After a large transaction (a tag on thousands of entries, an import) the write-ahead log is cut back to this
  // size at its next reset instead of keeping its peak size until the program closes.
  if (auto limited = conn->exec("PRAGMA journal_size_limit = 67108864"); !limited) return fail(limited.error());
  if (auto migrated = run_migrations(*conn, kSchemaVersion); !migrated) return fail(migrated.error());

  if (sweep_orphans) {
    std::unordered_set<std::string> known;
    if (auto queued = queue_orphan_attachments(*conn, attachments_dir, known); !queued) return fail(queued.error());
    drain_attachment_deletes(*conn, attachments_dir);
    sweep_thumbnails(thumbnails_dir_beside(attachments_dir), known);
  }
  auto reader = std::make_shared<ReadConnection>(generation_dir / kDatabaseFileName);
  return OpenDatabase{std::move(*conn), generation_dir, {}, {}, std::move(reader)};
}

Result<ReadConnection::Held> ReadConnection::hold() {
  std::unique_lock lock(mutex_);
  if (!conn_) {
    auto opened = sql::Connection::open_read_only(database_);
    if (!opened) return fail(std::move(opened.error()));
    if (auto set = opened->exec("PRAGMA busy_timeout = 5000; PRAGMA trusted_schema = OFF;"); !set) return fail(set.error());
    if (auto registered = register_journal_functions(*opened); !registered) return fail(registered.error());
    conn_ = std::move(*opened);
  }
  return Held(*this, std::move(lock));
}

Status remove_queued_attachments(sql::Connection& conn, const fs::path& attachments_dir, const DeleteScope& scope) {
  std::vector<std::string> names;
  {
    auto select = conn.prepare(std::string("SELECT file_name FROM attachment_deletes WHERE ") +
                               std::string(scope_condition(scope.kind)));
    if (!select) return fail(select.error());
    if (auto bound = bind_scope(*select, scope); !bound) return bound;
    for (;;) {
      auto row = select->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto name = select->get_text(0);
      if (!name) return fail(name.error());
      names.push_back(std::move(*name));
    }
  }

  auto remove_row = conn.prepare("DELETE FROM attachment_deletes WHERE file_name = ?1");
  if (!remove_row) return fail(remove_row.error());
  std::optional<AppError> first_failure;
  const fs::path thumbnails_dir = thumbnails_dir_beside(attachments_dir);
  for (const auto& name : names) {
    if (is_plain_file_name(name)) {
      const fs::path file = attachments_dir / name;
      // unlink, not remove: a directory under a queued name is not an attachment file and must stay.
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        if (!first_failure) first_failure = AppError::io_errno(errno);
        continue;
      }
      remove_thumbnails_of(thumbnails_dir, name);
    }
    if (auto bound = remove_row->bind(1, name); !bound) return bound;
    if (auto done = remove_row->run(); !done) return done;
    if (auto reset = remove_row->reset(); !reset) return reset;
  }
  if (first_failure) return fail(std::move(*first_failure));
  return {};
}

Result<bool> has_pending_attachment_delete(sql::Connection& conn, const DeleteScope& scope) {
  auto stmt = conn.prepare(std::string("SELECT EXISTS(SELECT 1 FROM attachment_deletes WHERE ") +
                           std::string(scope_condition(scope.kind)) + ")");
  if (!stmt) return fail(stmt.error());
  if (auto bound = bind_scope(*stmt, scope); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::database("query returned no rows"));
  auto value = stmt->get_int(0);
  if (!value) return fail(value.error());
  return *value != 0;
}

void drain_attachment_deletes(sql::Connection& conn, const fs::path& attachments_dir) {
  drain_attachment_deletes(conn, attachments_dir, std::cerr);
}

void drain_attachment_deletes(sql::Connection& conn, const fs::path& attachments_dir, std::ostream& log) {
  if (auto removed = remove_queued_attachments(conn, attachments_dir, DeleteScope::all()); !removed) {
    log << "could not remove queued attachment: " << fmt_app_error(removed.error()) << '\n';
  }
}

void drain_attachment_deletes(sql::Connection& conn, const fs::path& attachments_dir, DrainWatch& watch) {
  // Read before the query: a commit that queues a file after it shows as a changed header next time.
  const auto stamp = conn.wal_stamp();
  const std::int64_t changes = conn.total_changes();
  if (stamp && watch.stamp == stamp && watch.total_changes == changes) return;
  auto removed = remove_queued_attachments(conn, attachments_dir, DeleteScope::all());
  if (!removed) {
    std::cerr << "could not remove queued attachment: " << fmt_app_error(removed.error()) << '\n';
    watch = {};
    return;
  }
  // Only a drain that found nothing to remove (and so changed nothing) proves the queue empty at that header.
  watch = conn.total_changes() == changes ? DrainWatch{stamp, changes} : DrainWatch{};
}

}  // namespace tw
