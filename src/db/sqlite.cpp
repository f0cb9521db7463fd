/*
 * Wraps SQLite connections, statements and transactions in move-only owners that turn every
 * failure into AppError::database. A Connection owns a StatementCache that keeps prepared
 * statements by SQL text. cached() marks a slot in use and hands out a Statement holding a pointer
 * to that flag; when the Statement is released it resets the statement and clears the flag instead
 * of finalizing it. The same cache is the context of SQLite's update hook, which counts changes to
 * main.entries. Transaction sends BEGIN, COMMIT and ROLLBACK through the cached statements.
 */
#include "db/sqlite.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace tw::sql {

namespace {

// Names a storage class for type_error messages; any code not listed, SQLITE_NULL among them,
// reads as null.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

// Kept statements by text. Node-based, so `in_use` flags stay where the handed-out handles point.
struct StatementCache {
  // One prepared statement and whether a handle currently borrows it. cached() reads in_use to
  // give a nested use its own statement, and trim() reads it to spare borrowed statements.
  struct Slot {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // Once this many texts are kept, the next new text triggers trim() first; the map grows past
  // this only by statements that are still borrowed.
  static constexpr std::size_t kMaxStatements = 256;
  // Looked up by the caller's text as it stands, without copying it into a string first.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Keys are copies of the caller's text, because the caller's view may not outlive the cache. Map
  // nodes do not move on rehash, and Recent entries rely on that.
  std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> slots;
  using Entry = std::pair<const std::string, Slot>;
  // The entry last found for a text at a given address. Most texts are constants, so a lookup that meets the same
  // address and the same bytes again compares them once instead of hashing them and comparing them (statements
  // run to hundreds of bytes, and a command looks up several).
  struct Recent {
    const char* text = nullptr;
    Entry* entry = nullptr;
  };
  // A hint table of 64 slots chosen by the text's address. Two texts that share a slot only
  // overwrite each other's hint, which costs a full lookup and never gives a wrong entry, because
  // find() compares the bytes as well.
  std::array<Recent, 64> recent{};
  // Bumped by count_entry_changes through the update hook; it lives here because the hook's
  // context pointer is this cache.
  std::uint64_t entries_changes = 0;

  Recent& recent_for(std::string_view sql) {
    // Shifting out the low 4 bits spreads texts that start 16 or more bytes apart over different
    // slots. For example, address 0x1040 gives 0x104 = 260, and 260 mod 64 = 4.
    return recent[(reinterpret_cast<std::uintptr_t>(sql.data()) >> 4) % recent.size()];
  }
  Entry* find(std::string_view sql) {
    Recent& hint = recent_for(sql);
    // The same address alone is not enough, since another text can later sit at that address, so
    // the stored key's bytes must match too. After trim(), entry is null.
    if (hint.text == sql.data() && hint.entry != nullptr && std::string_view(hint.entry->first) == sql) {
      return hint.entry;
    }
    auto found = slots.find(sql);
    if (found == slots.end()) return nullptr;
    // The pointer to the map node stays valid until that node is erased, and trim(), the only
    // place that erases, clears every hint.
    hint = Recent{sql.data(), &*found};
    return &*found;
  }

  // Finalizes every kept statement, borrowed or not. Connection::release destroys the cache before
  // closing the database, so this runs first.
  ~StatementCache() {
    for (auto& [text, slot] : slots) sqlite3_finalize(slot.stmt);
  }
  // Drops every statement that is not handed out, to make room.
  void trim() {
    // Only statements that are not borrowed are finalized, so every outstanding handle's stmt_ and
    // in_use_ pointers still point at live nodes.
    for (auto it = slots.begin(); it != slots.end();) {
      if (!it->second.in_use) {
        sqlite3_finalize(it->second.stmt);
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
    // Hints may point at nodes just erased, so all of them are cleared.
    recent.fill(Recent{});
  }
};

namespace {

// SQLite calls this for each row that this connection inserts, updates or deletes. Only the main
// schema's entries table counts; a change to main.tags, or to an attached database's entries, is
// ignored.
void count_entry_changes(void* opaque, int, const char* database, const char* table, sqlite3_int64) {
  if (std::strcmp(database, "main") != 0) return;
  if (std::strcmp(table, "entries") == 0) ++static_cast<StatementCache*>(opaque)->entries_changes;
}

}  // namespace

Connection::Connection() = default;

// The cache lives on the heap, so the hook's context pointer stays right when the Connection is
// moved.
Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {
  if (db_ != nullptr) sqlite3_update_hook(db_, count_entry_changes, cache_.get());
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection::~Connection() { release(); }

void Connection::release() {
  cache_.reset();  // kept statements are finalized before the connection closes
  // sqlite3_close_v2 does not fail while statements made by prepare() are still unfinalized; it
  // defers the close until they are finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closes this connection's own database first, then takes over the other's handle and cache,
    // leaving the other closed and without a cache.
    release();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Result<Statement> Connection::cached(std::string_view sql) {
  // A connection without a cache gives every caller a statement of its own.
  if (cache_ == nullptr) return prepare(sql);
  if (StatementCache::Entry* found = cache_->find(sql)) {
    // A kept statement that is still borrowed, for instance because the same text is stepped while
    // its earlier rows are open, cannot be shared. This use gets its own statement, which is
    // finalized when dropped.
    if (found->second.in_use) return prepare(sql);
    found->second.in_use = true;
    return Statement(found->second.stmt, &found->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite this statement will be kept and reused many times.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(error());
  }
  // Text made only of whitespace or comments prepares with SQLITE_OK but yields no statement.
  if (stmt == nullptr) return fail(AppError::database("statement is empty"));
  // Trimming happens before the insert, so the new entry is not among those finalized.
  if (cache_->slots.size() >= StatementCache::kMaxStatements) cache_->trim();
  // The slot is born in use because its handle is returned right away. find() missed this text and
  // trim() only erases, so the emplace always inserts.
  auto [slot, inserted] = cache_->slots.emplace(std::string(sql), StatementCache::Slot{stmt, true});
  return Statement(slot->second.stmt, &slot->second.in_use);
}

// Zero for a connection without a cache.
std::uint64_t Connection::entries_changes() const { return cache_ != nullptr ? cache_->entries_changes : 0; }

Result<std::int64_t> Connection::data_version() {
  auto stmt = cached("PRAGMA data_version");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::database("query returned no rows"));
  return stmt->int64(0);
}

std::optional<Connection::WalStamp> Connection::wal_stamp() const {
  if (db_ == nullptr) return std::nullopt;
  sqlite3_file* file = nullptr;
  // Asks SQLite for the main database's open file. The shared-memory methods exist only from
  // io-methods version 2 on, so an older or absent method table gives nullopt.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
    return std::nullopt;
  }
  // Without extending: a WAL index that was never mapped stays unmapped (the pager maps it on its first read).
  volatile void* region = nullptr;
  // Region 0 is mapped with a size of 32 KiB, and both header copies sit at its start.
  if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || region == nullptr) return std::nullopt;
  // The index starts with two copies of its 48-byte header; a writer rewrites the second, then the first. Read
  // them in the other order (as SQLite's own readers do): equal copies are a header no writer was changing.
  const auto* words = static_cast<const volatile std::uint32_t*>(region);
  WalStamp first;
  WalStamp second;
  // Words 0-11 are the first 48-byte copy; words 12-23 are the second.
  for (std::size_t i = 0; i < first.words.size(); ++i) first.words[i] = words[i];
  // The full fence keeps the first copy read before the second. Without it, the reads could be
  // reordered, and a header caught mid-write could then look equal.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  for (std::size_t i = 0; i < second.words.size(); ++i) second.words[i] = words[12 + i];
  if (!(first == second)) return std::nullopt;
  // Byte 12 of the header is its "initialised" flag.
  if ((first.words[3] & 0xFFu) == 0) return std::nullopt;
  return first;
}

std::int64_t Connection::total_changes() const { return db_ != nullptr ? sqlite3_total_changes64(db_) : 0; }

Result<Connection> Connection::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite may hand back a handle even when opening fails, and that handle must still be closed.
  // Wrapping it before the check lets the Connection close it on failure too.
  Connection conn(db);
  if (rc != SQLITE_OK) {
    // With a handle, the message can be specific to this file; without one, only the generic text
    // for the code is left.
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return fail(AppError::database(std::move(text)));
  }
  // Extended result codes are turned on only for read-write connections; open_read_only leaves
  // them off.
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection conn(db);
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return fail(AppError::database(std::move(text)));
  }
  return conn;
}

Result<Connection> Connection::open_in_memory() { return open(":memory:"); }

Status Connection::exec(std::string_view sql) {
  // Copied because sqlite3_exec needs a NUL-terminated string, and a string_view need not end in
  // one.
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite's own message is preferred. It was allocated by SQLite, so it is freed with
    // sqlite3_free, which does nothing for null.
    std::string error = message != nullptr ? message : error_text();
    sqlite3_free(message);
    return fail(AppError::database(std::move(error)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing the size lets the text be an unterminated view. The tail pointer is null, so only the
  // first statement in the text is compiled and the rest is ignored; cached() does the same.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return fail(error());
  }
  if (stmt == nullptr) return fail(AppError::database("statement is empty"));
  // No in_use pointer, so this Statement finalizes on release.
  return Statement(stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// Autocommit is off exactly while a BEGIN is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::string Connection::error_text() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "database is not open"; }

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    // Resetting ends the statement's run, so a kept statement that was stepped only partway does
    // not stay mid-query while it waits in the cache.
    sqlite3_reset(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

// Reads the message from the statement's own connection, so a Statement needs no Connection
// pointer.
AppError Statement::error() const { return AppError::database(sqlite3_errmsg(sqlite3_db_handle(stmt_))); }

// For example, reading a NULL in column title as text gives "column title holds null, expected
// text".
AppError Statement::type_error(int column, std::string_view expected) const {
  return AppError::database("column " + std::string(column_name(column)) + " holds " +
                            std::string(storage_class_name(column_type(column))) + ", expected " +
                            std::string(expected));
}

Status Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(error());
  return {};
}

Status Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(error());
  return {};
}

Status Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return fail(error());
  return {};
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after binding. Because
  // the size is passed, the text needs no terminator and may contain NUL bytes.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return fail(error());
  }
  return {};
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const std::uint8_t empty = 0;
  // An empty span's data() may be null, and a null pointer would bind NULL. The static byte
  // supplies a real address, while size 0 keeps the blob empty.
  const void* data = bytes.empty() ? &empty : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) return fail(error());
  return {};
}

Status Statement::bind(int index, const Value& value) {
  // Dispatches on the held alternative: a Blob goes to bind_blob, while null, int64, double and
  // string go to their matching overloads.
  return std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Blob>) {
          return bind_blob(index, v.bytes);
        } else {
          return bind(index, v);
        }
      },
      value);
}

Status Statement::bind_values(std::span<const Value> values) {
  int index = 0;
  for (const auto& value : values) {
    // The pre-increment gives the first value index 1. Binding stops at the first failure, and
    // later parameters keep whatever they held before.
    if (auto status = bind(++index, value); !status) return status;
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, SQLITE_BUSY included, becomes an error carrying the connection's current
  // message.
  return fail(error());
}

Status Statement::run() {
  // Steps until done, discarding any rows; the first error stops it.
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

Status Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(error());
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::string_view Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "?";
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  // sqlite3_column_bytes is called after sqlite3_column_text so that the size is that of the UTF-8
  // text. A NULL column gives a null pointer, which is read as an empty string.
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // A NULL column and a zero-length blob both give a null pointer, and both read as an empty
  // vector.
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

Result<std::int64_t> Statement::get_int(int column) const {
  // Only storage class INTEGER passes, so a REAL 3.0 or the text '3' fails instead of being
  // converted.
  if (column_type(column) != SQLITE_INTEGER) return fail(type_error(column, "integer"));
  return int64(column);
}

Result<std::optional<std::int64_t>> Statement::get_opt_int(int column) const {
  // NULL becomes an empty optional before any type check, so only a non-null value has to be an
  // integer; the real and text readers below work the same way.
  if (is_null(column)) return std::optional<std::int64_t>{};
  auto value = get_int(column);
  if (!value) return fail(value.error());
  return std::optional<std::int64_t>(*value);
}

Result<double> Statement::get_real(int column) const {
  const int type = column_type(column);
  // An INTEGER 3 is widened to 3.0; text and blobs fail.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(type_error(column, "real"));
  return real(column);
}

Result<std::optional<double>> Statement::get_opt_real(int column) const {
  if (is_null(column)) return std::optional<double>{};
  auto value = get_real(column);
  if (!value) return fail(value.error());
  return std::optional<double>(*value);
}

Result<std::string> Statement::get_text(int column) const {
  if (column_type(column) != SQLITE_TEXT) return fail(type_error(column, "text"));
  return text(column);
}

Result<std::optional<std::string>> Statement::get_opt_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  auto value = get_text(column);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<bool> query_yields_row(Statement& statement) {
  // The count is the largest parameter index, so a statement that uses only ?3 reports 3.
  const int parameters = sqlite3_bind_parameter_count(statement.handle());
  if (parameters != 0) {
    return fail(AppError::database("wrong number of parameters passed to query: got 0, needed " +
                                   std::to_string(parameters)));
  }
  return statement.step();
}

namespace {

// Goes through the connection's cache, so repeated BEGIN, COMMIT and ROLLBACK each reuse a single
// prepared statement.
Status run_cached(Connection& conn, std::string_view sql) {
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(stmt.error());
  return stmt->run();
}

}  // namespace

Result<Transaction> Transaction::begin(Connection& conn, TxKind kind) {
  // IMMEDIATE takes the write lock at BEGIN; DEFERRED takes locks only at the first read or write.
  if (auto status = run_cached(conn, kind == TxKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !status) {
    return fail(status.error());
  }
  // Holds the connection only by pointer, so the Connection must outlive the transaction.
  return Transaction(&conn);
}

// Both commit() and rollback() clear conn_, so this does nothing for a transaction already
// finished.
Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (conn_ == nullptr) return fail(AppError::database("transaction is no longer active"));
  auto status = run_cached(*conn_, "COMMIT");
  if (!status) {
    // A failed COMMIT, for instance on SQLITE_BUSY, can leave the transaction open, so it is
    // rolled back here and the commit's error is returned.
    rollback();
    return status;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // SQLite rolls back on its own after some errors, and ROLLBACK with no transaction open would
  // fail, so it is sent only while one is open. Its result is discarded, and conn_ is cleared
  // either way.
  if (conn_->in_transaction()) (void)run_cached(*conn_, "ROLLBACK");
  conn_ = nullptr;
}

}  // namespace tw::sql
