#pragma once
// Opening the journal database of a data generation, and the removal of attachment files that the schema queues
// in `attachment_deletes` when attachment rows disappear.
//
// A generation folder holds "tarnwick.sqlite3" (WAL mode, with its "-wal" and "-shm" companions while open) and
// the folder "attachments" (and "thumbnails", the cache of small copies that db/thumbnail_files keeps: removing a
// queued file removes its thumbnails, and the start-up sweep those of no file). The queue is durable: the deletion of an attachment row queues its file in the same
// transaction, and the file is removed only after that transaction committed, so a rollback never loses a file
// and a removal that fails stays queued for the next drain. File removal never runs inside a transaction.
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace tw {

inline constexpr std::string_view kDatabaseFileName = "tarnwick.sqlite3";
inline constexpr std::string_view kAttachmentsFolderName = "attachments";

// What a connection knows of the attachment-deletion queue between commands: that it was found empty at a WAL
// index header and a change count of the connection. While both are unchanged nothing can have been queued (rows
// are queued by writes: this connection's are counted, anyone else's commit changes the header), so the drain
// skips its query.
struct DrainWatch {
  std::optional<sql::Connection::WalStamp> stamp;
  std::int64_t total_changes = -1;
};

// What a connection remembers of its trash between commands: the earliest `deleted_at` of a trashed entry (none
// while the trash is empty), read at a data version and an entry-change count of the connection. Any change of
// `entries` through the connection, or a commit by another connection, makes it stale, so it is read again.
// `stamp` is the WAL index header seen with that data version: while it is unchanged nobody committed, so the
// data version need not be asked for.
struct TrashWatch {
  bool known = false;
  std::int64_t data_version = 0;
  std::uint64_t entries_changes = 0;
  std::optional<std::int64_t> earliest;
  std::optional<sql::Connection::WalStamp> stamp;
};

// A second, read-only connection to a generation's database, for reads that must neither wait for the writes of
// this process nor hold them up (in WAL mode a reader sees the last commit and blocks no writer). It is opened at
// its first use and used by one holder at a time.
class ReadConnection {
 public:
  explicit ReadConnection(std::filesystem::path database) : database_(std::move(database)) {}

  // The held connection; releasing it lets the next holder in.
  class Held {
   public:
    sql::Connection& conn() { return *owner_->conn_; }

   private:
    friend class ReadConnection;
    Held(ReadConnection& owner, std::unique_lock<std::mutex> lock) : owner_(&owner), lock_(std::move(lock)) {}
    ReadConnection* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  // Waits for the holder before, then opens the connection if it is not open yet (busy timeout 5000 ms, trusted
  // schema off, the journal's SQL functions). DATABASE when it cannot be opened.
  Result<Held> hold();

 private:
  std::filesystem::path database_;
  std::mutex mutex_;
  std::optional<sql::Connection> conn_;  // guarded by mutex_
};

struct OpenDatabase {
  sql::Connection conn;
  std::filesystem::path generation_dir;
  TrashWatch trash_watch;  // what this connection knows of its trash (the expiry purge)
  DrainWatch drain_watch;  // what this connection knows of its attachment-deletion queue
  // Shared, so that a reader still holding it when the slot is replaced keeps it alive until it is done.
  std::shared_ptr<ReadConnection> reader;

  std::filesystem::path attachments_dir() const { return generation_dir / kAttachmentsFolderName; }
};

// Creates the attachments folder (and any missing parents; IO on failure), opens or creates the database
// read-write without SQLite's connection mutex (DATABASE), applies the connection settings, and migrates it to
// version 15 (its errors unchanged). With `sweep_orphans` (only the first opening at start-up) it then queues
// every attachment file that no attachment row names, drains the queue and removes the thumbnails of no named
// file. On failure the connection is closed.
Result<OpenDatabase> open_database(const std::filesystem::path& generation_dir, bool sweep_orphans);

// The five connection settings, in order, as one batch: busy timeout 5000 ms, WAL, synchronous FULL, foreign keys
// on, trusted schema off. DATABASE on failure.
Status apply_connection_settings(sql::Connection& conn);

// Turns "trusted_schema" off, so no view, trigger or index of a database opened from elsewhere can call a
// function that is not innocuous. DATABASE on failure.
Status harden_connection(sql::Connection& conn);

// Which queued attachment files a removal or a check covers.
struct DeleteScope {
  enum class Kind { All, Attachment, Entry };
  Kind kind = Kind::All;
  std::string id;  // the attachment or entry id; empty for All

  static DeleteScope all() { return {}; }
  static DeleteScope attachment(std::string attachment_id) { return {Kind::Attachment, std::move(attachment_id)}; }
  static DeleteScope entry(std::string entry_id) { return {Kind::Entry, std::move(entry_id)}; }
};

// Removes the queued files of the scope from `attachments_dir`, outside any transaction: every name is read first
// (DATABASE on failure), then each file is removed and its row deleted; a file that is already gone counts as
// removed. A removal that fails leaves its row queued and the rest goes on; the first such failure is returned as
// IO. A row that cannot be deleted stops at once with DATABASE. A queued name that is not a plain file name
// (empty, ".", "..", or holding "/") is never joined to the folder: nothing outside it is touched and its row goes.
Status remove_queued_attachments(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                 const DeleteScope& scope);

// Whether a file of the scope is still queued; runs inside the caller's transaction and writes nothing.
Result<bool> has_pending_attachment_delete(sql::Connection& conn, const DeleteScope& scope);

// `remove_queued_attachments` over everything; a failure becomes one line on `log`
// ("could not remove queued attachment: " and the error's display text) and is otherwise ignored.
void drain_attachment_deletes(sql::Connection& conn, const std::filesystem::path& attachments_dir);
void drain_attachment_deletes(sql::Connection& conn, const std::filesystem::path& attachments_dir, std::ostream& log);
// The same, without a query while `watch` says the queue is still empty.
void drain_attachment_deletes(sql::Connection& conn, const std::filesystem::path& attachments_dir, DrainWatch& watch);

}  // namespace tw
