#pragma once
// A thin RAII layer over the SQLite C interface. Failures come back as AppError::database with SQLite's own
// message, so every caller can pass them on unchanged. Nothing here takes a lock: the Db mutex does that.
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/app_error.hpp"

namespace tw::sql {

// A value bound to a statement parameter, for statements whose parameters are built at run time.
struct Blob {
  std::vector<std::uint8_t> bytes;
};
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

class Statement;
struct StatementCache;

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens read-write, creating the file when missing, without SQLite's per-connection mutex.
  static Result<Connection> open(const std::filesystem::path& file);
  // Opens an existing file read-only.
  static Result<Connection> open_read_only(const std::filesystem::path& file);
  static Result<Connection> open_in_memory();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs one or more statements without parameters.
  Status exec(std::string_view sql);
  // A new statement of its own, finalized when it goes away.
  Result<Statement> prepare(std::string_view sql);
  // The statement of this text kept by the connection: prepared on first use, reset (its bindings kept) when the
  // returned handle goes away, and handed out again for the same text. A text whose statement is still in use
  // (a nested use) gets a statement of its own. The connection keeps at most a few hundred texts.
  Result<Statement> cached(std::string_view sql);

  // Rows of `entries` inserted, updated or deleted through this connection (triggers and foreign-key actions
  // included; rolled-back changes too), counted since it opened. With `data_version` it tells a cache built
  // from `entries` whether it may still hold.
  std::uint64_t entries_changes() const;
  // PRAGMA data_version: changes whenever another connection commits to the database.
  Result<std::int64_t> data_version();

  // The header of the database's shared WAL index, read from shared memory without a lock or a system call.
  // Every commit of any connection, in this process or another, rewrites it (as does a checkpoint that restarts
  // the log), so an unchanged stamp means nobody committed in between. Nullopt when it cannot be read: the
  // connection has not mapped its WAL index yet (no read since it opened), is not in WAL mode, or a writer is in
  // the middle of updating the header; callers then ask the database.
  struct WalStamp {
    std::array<std::uint32_t, 12> words{};
    bool operator==(const WalStamp&) const = default;
  };
  std::optional<WalStamp> wal_stamp() const;
  // Rows inserted, updated or deleted through this connection since it opened, triggers included.
  std::int64_t total_changes() const;

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;
  // The connection's current error text, as SQLite reports it.
  std::string error_text() const;
  AppError error() const { return AppError::database(error_text()); }

 private:
  explicit Connection(sqlite3* db);
  void release();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based, as in SQL ("?1").
  Status bind(int index, std::nullptr_t);
  Status bind(int index, std::int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind_blob(int index, std::span<const std::uint8_t> bytes);
  Status bind(int index, const Value& value);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status ? (status = bind(++index, args), void()) : void()), ...);
    return status;
  }
  Status bind_values(std::span<const Value> values);

  // Steps once: true when a row is available, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Status run();
  Status reset();

  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;
  bool is_null(int column) const { return column_type(column) == SQLITE_NULL; }
  std::string_view column_name(int column) const;

  // Unchecked readers: SQLite's own conversions apply.
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::vector<std::uint8_t> blob(int column) const;

  // Checked readers: a value of another storage class fails with DATABASE naming the column, so a row that does
  // not have the expected shape is reported instead of silently converted.
  Result<std::int64_t> get_int(int column) const;
  Result<std::optional<std::int64_t>> get_opt_int(int column) const;
  Result<double> get_real(int column) const;  // INTEGER is accepted and widened
  Result<std::optional<double>> get_opt_real(int column) const;
  Result<std::string> get_text(int column) const;
  Result<std::optional<std::string>> get_opt_text(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt, bool* in_use = nullptr) : stmt_(stmt), in_use_(in_use) {}
  void release();
  AppError error() const;
  AppError type_error(int column, std::string_view expected) const;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // set for a statement the connection keeps: released by reset, not finalize
};

enum class TxKind { Deferred, Immediate };

// A transaction that rolls back unless committed. Commit failures leave it rolled back.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn, TxKind kind);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  Status commit();
  // Rolls back now; also what the destructor does to an uncommitted transaction.
  void rollback();
  bool active() const { return conn_ != nullptr; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Runs a statement with the given arguments and returns whether it produced a row, leaving the row readable.
// The connection's kept statement of that text is used (Connection::cached).
template <class... Args>
Result<Statement> query(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.cached(sql);
  if (!stmt) return stmt;
  if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
  return stmt;
}

// Runs a statement that returns no rows; answers the number of rows it changed.
template <class... Args>
Result<std::int64_t> execute(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = query(conn, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto done = stmt->run(); !done) return std::unexpected(done.error());
  return conn.changes();
}

// Steps a statement that takes no parameters once: true when it produced a row, false when it completed
// without one. A statement with parameters fails with DATABASE "wrong number of parameters passed to query: got
// 0, needed {n}" (it would otherwise run with every parameter NULL); an execution error is DATABASE.
Result<bool> query_yields_row(Statement& statement);

// The first column of the first row as an integer; DATABASE "query returned no rows" when there is none.
template <class... Args>
Result<std::int64_t> query_int(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = query(conn, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(AppError::database("query returned no rows"));
  return stmt->get_int(0);
}

// The first column of the first row as text, or nullopt when there is no row.
template <class... Args>
Result<std::optional<std::string>> query_opt_text(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = query(conn, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return stmt->get_opt_text(0);
}

}  // namespace tw::sql
