/*
 * Exercises opening a journal data folder and the queue of attachment files waiting for removal.
 * open_database creates the folder, its attachments subfolder and the database with fixed
 * connection settings, and when its flag is set it sweeps files no row refers to. The QueueDrain
 * fixture opens without the sweep and turns attachment rows into queued names by inserting and
 * then deleting them. Its tests check how remove_queued_attachments and drain_attachment_deletes
 * clear the queue, report failures and keep to a scope. Small helpers write files, list folder
 * entries and read the queue in name order.
 */
#include "db/connection.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/db_checks.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the content byte for byte. A failing ASSERT here returns from this helper
// only, and the calling test goes on.
void write_file(const fs::path& path, std::string_view content = "x") {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Lists the direct entries only, without recursing; files, folders and links all appear. The set
// keeps the names sorted so whole listings compare directly.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.insert(item.path().filename().string());
  return names;
}

// Reads the names in attachment_deletes in file-name order, so tests can compare against sorted
// vectors.
std::vector<std::string> queued(sql::Connection& conn) {
  std::vector<std::string> names;
  auto stmt = conn.prepare("SELECT file_name FROM attachment_deletes ORDER BY file_name");
  EXPECT_TRUE(stmt);
  while (stmt && *stmt->step()) names.push_back(stmt->text(0));
  return names;
}

void exec(sql::Connection& conn, std::string_view sql) {
  auto done = conn.exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().display();
}

TEST(OpenDatabase, CreatesTheGenerationAndAppliesTheConnectionSettings) {
  test::TempDir dir;
  // The parent "nested" does not exist yet, so success shows that missing parents are created.
  const fs::path generation = dir / "nested" / ".tw-data-x";
  auto db = open_database(generation, true);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(db->generation_dir, generation);
  EXPECT_EQ(db->attachments_dir(), generation / "attachments");
  EXPECT_TRUE(fs::is_directory(generation / "attachments"));
  EXPECT_TRUE(fs::is_regular_file(generation / "tarnwick.sqlite3"));

  const std::vector<std::pair<std::string, std::string>> settings = {
      {"PRAGMA busy_timeout", "5000"}, {"PRAGMA journal_mode", "wal"}, {"PRAGMA synchronous", "2"},
      {"PRAGMA foreign_keys", "1"},    {"PRAGMA trusted_schema", "0"},  {"PRAGMA secure_delete", "1"},
  };
  for (const auto& [pragma, expected] : settings) {
    auto stmt = sql::query(db->conn, pragma);
    ASSERT_TRUE(stmt && *stmt->step()) << pragma;
    EXPECT_EQ(stmt->text(0), expected) << pragma;
  }
  // Opening must leave no transaction open behind it.
  EXPECT_FALSE(db->conn.in_transaction());

  // The journal is private: owner-only database files and attachments folder, whatever the umask allows.
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(generation / "attachments"), fs::perms::owner_all);
  // The -wal and -shm files exist because the journal mode is wal, and they too must be
  // owner-only.
  for (const char* file : {"tarnwick.sqlite3", "tarnwick.sqlite3-wal", "tarnwick.sqlite3-shm"}) {
    EXPECT_EQ(mode(generation / file), fs::perms::owner_read | fs::perms::owner_write) << file;
  }
}

TEST(OpenDatabase, FailsWithIoWhenTheAttachmentsFolderCannotBeMade) {
  test::TempDir dir;
  // A plain file already named attachments makes the folder impossible to create. The database
  // file being absent afterwards shows that the folder is made before the database.
  write_file(dir / "attachments");
  auto db = open_database(dir.path(), false);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(dir / "tarnwick.sqlite3"));
}

TEST(HardenConnection, TurnsTrustedSchemaOff) {
  auto conn = sql::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(harden_connection(*conn));
  EXPECT_EQ(*sql::query_int(*conn, "PRAGMA trusted_schema"), 0);
}

TEST(OrphanSweep, RemovesUnreferencedAttachmentFilesAtStartUpOnly) {
  test::TempDir dir;
  const fs::path attachments = dir / "attachments";
  // This is the only file name referenced by an attachment row, so the sweep must keep it and the
  // thumbnails of its stem.
  const std::string kept_by_row = "01900000-0000-7000-8000-00000000000a.png";
  {
    // The first open, without the sweep flag, only creates the schema and seeds the rows. Its
    // scope closes it before the files are laid out.
    auto db = open_database(dir.path(), false);
    ASSERT_TRUE(db) << db.error().display();
    exec(db->conn,
         "INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) "
         "VALUES ('e', 'present', 'moment', 1, 1, 1);"
         "INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, created_at) "
         "VALUES ('a', 'e', 'image', '" + kept_by_row + "', 'image/png', 1, 's', 1);"
         // Left behind by an earlier run whose removal failed.
         "INSERT INTO attachment_deletes (file_name) VALUES ('leftover.bin');");
  }
  // Each name has a UUID stem in one of the forms the sweep recognizes plus one of its extensions,
  // and no row refers to it.
  const std::set<std::string> orphans = {
      "01900000-0000-7000-8000-000000000001.png",
      "01900000-0000-7000-8000-000000000002.part",
      "0190000000007000800000000000000C.jpg",         // 32 hex digits, upper case
      "{01900000-0000-7000-8000-000000000004}.gif",   // in braces
      "01900000-0000-7000-8000-000000000005.heic",    // a symbolic link counts as a file
  };
  // kept_by_row survives because a row names it. The others survive because their name or entry
  // type does not match what the sweep removes.
  const std::set<std::string> left_alone = {
      kept_by_row,
      "01900000-0000-7000-8000-000000000006.PNG",      // extensions compare case-sensitively
      "01900000-0000-7000-8000-000000000007.png.bak",  // a second extension
      "01900000-0000-7000-8000-000000000008.webp",     // a folder
      "notes.txt",
      "not-a-uuid.png",
      "01900000-0000-7000-8000-00000000000.png",       // one digit short
      "\xFF\xFE.png",                                  // not valid Unicode
  };
  for (const auto& name : orphans) {
    // The .heic orphan is made as a symbolic link below instead of as a file.
    if (name.ends_with(".heic")) continue;
    write_file(attachments / name);
  }
  write_file(dir / "link-target");
  fs::create_symlink(dir / "link-target", attachments / "01900000-0000-7000-8000-000000000005.heic");
  for (const auto& name : left_alone) {
    if (name.ends_with(".webp")) {
      fs::create_directory(attachments / name);
    } else {
      write_file(attachments / name);
    }
  }
  // This name is not a UUID and is named only in attachment_deletes, so its removal at start-up
  // must come from the queue.
  write_file(attachments / "leftover.bin");
  // Thumbnails are a cache of the files: the sweep keeps those of a named file (in either format) and removes
  // everything else of their folder (an interrupted write's temporary file included), leaving folders alone.
  const fs::path thumbnails = dir / "thumbnails";
  fs::create_directory(thumbnails);
  const std::string named = "01900000-0000-7000-8000-00000000000a";
  // What survives is the two card thumbnails of named, whose file has a row, plus the folder.
  const std::set<std::string> thumbnails_kept = {named + "-card.jpg", named + "-card.png", "a-folder"};
  for (const std::string& name : {named + "-card.jpg", named + "-card.png",
                                  std::string("01900000-0000-7000-8000-000000000001-card.jpg"),
                                  std::string(".tmpAbc123"), std::string("notes.txt")}) {
    write_file(thumbnails / name);
  }
  fs::create_directory(thumbnails / "a-folder");

  {
    auto db = open_database(dir.path(), false);
    ASSERT_TRUE(db) << db.error().display();
    // 5 orphans, 8 names left alone and leftover.bin make 14 entries, and with the flag false none
    // of them go. The thumbnails folder holds 5 files plus a-folder, which makes 6.
    EXPECT_EQ(names_in(attachments).size(), orphans.size() + left_alone.size() + 1) << "no sweep without the flag";
    EXPECT_EQ(names_in(thumbnails).size(), 6u) << "no sweep without the flag";
  }

  // A third open, this time with the flag true, runs the sweep.
  auto db = open_database(dir.path(), true);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(names_in(attachments), left_alone);
  EXPECT_EQ(names_in(thumbnails), thumbnails_kept);
  // Removing the link must not reach the file it points to.
  EXPECT_TRUE(fs::exists(dir / "link-target"));
  // The queued leftover.bin row is cleared along with its file.
  EXPECT_TRUE(queued(db->conn).empty());
  EXPECT_FALSE(db->conn.in_transaction());
  test::expect_database_healthy(db->conn);
}

// Fixture giving each test a freshly opened database without the sweep, two entries e1 and e2 to
// attach rows to, and the attachments folder path. Only the connection is kept from the opened
// database.
class QueueDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(dir_.path(), false);
    ASSERT_TRUE(db) << db.error().display();
    conn = std::move(db->conn);
    attachments = db->attachments_dir();
    // Two entries exist so the scope tests can place attachments under different entries.
    exec(conn,
         "INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) VALUES "
         "('e1', 'present', 'moment', 1, 1, 1), ('e2', 'present', 'moment', 1, 1, 1)");
  }

  void TearDown() override { test::expect_database_healthy(conn); }

  // An attachment row that is deleted at once, so its file is queued.
  void queue(std::string_view id, std::string_view entry_id, std::string_view file_name) {
    auto added = sql::execute(conn,
                              "INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, "
                              "created_at) VALUES (?1, ?2, 'image', ?3, 'image/png', 1, 's', 1)",
                              id, entry_id, file_name);
    ASSERT_TRUE(added) << added.error().display();
    // The delete is what puts the file name into attachment_deletes, as the queued() checks in the
    // tests show.
    auto removed = sql::execute(conn, "DELETE FROM attachments WHERE id = ?1", id);
    ASSERT_TRUE(removed) << removed.error().display();
  }

  // Returns false both when nothing is pending and when the query fails. The EXPECT records a
  // failure so it is not mistaken for an empty queue.
  bool pending(const DeleteScope& scope) {
    auto result = has_pending_attachment_delete(conn, scope);
    EXPECT_TRUE(result) << result.error().display();
    return result && *result;
  }

  sql::Connection conn;
  fs::path attachments;

 private:
  test::TempDir dir_;
};

TEST_F(QueueDrain, AFileThatIsAlreadyGoneCountsAsRemoved) {
  // gone.png is queued but never written, so a missing file must neither fail the run nor stay
  // queued.
  queue("a1", "e1", "gone.png");
  queue("a2", "e1", "there.png");
  write_file(attachments / "there.png");
  ASSERT_TRUE(remove_queued_attachments(conn, attachments, DeleteScope::all()));
  EXPECT_TRUE(queued(conn).empty());
  EXPECT_FALSE(fs::exists(attachments / "there.png"));
}

// A removed file takes its thumbnails along, whichever way it was queued; another file's stay.
TEST_F(QueueDrain, ThumbnailsGoWithTheirFile) {
  // The thumbnails folder sits beside attachments inside the data folder.
  const fs::path thumbnails = attachments.parent_path() / "thumbnails";
  fs::create_directory(thumbnails);
  const std::string removed = "01900000-0000-7000-8000-000000000001";
  const std::string other = "01900000-0000-7000-8000-000000000002";
  for (const auto& name : {removed + "-card.jpg", removed + "-card.png", other + "-card.jpg"}) {
    write_file(thumbnails / name);
  }
  // Only the stem matters: removing "<removed>.jpg" takes both its .jpg and .png card thumbnails.
  queue("a1", "e1", removed + ".jpg");
  ASSERT_TRUE(remove_queued_attachments(conn, attachments, DeleteScope::all()));
  EXPECT_EQ(names_in(thumbnails), std::set<std::string>{other + "-card.jpg"});
}

// A queued name that is a folder cannot be removed as a file, whatever the rights of the process (the tests may
// run as root, where a read-only folder would not stop the removal).
TEST_F(QueueDrain, FilesThatCannotBeRemovedStayQueuedAndTheFirstFailureIsReported) {
  queue("a1", "e1", "blocked-1.png");
  queue("a2", "e1", "removable.png");
  queue("a3", "e2", "blocked-2.png");
  // blocked-1.png is a non-empty folder, and blocked-2.png an empty one.
  fs::create_directories(attachments / "blocked-1.png" / "inner");
  fs::create_directories(attachments / "blocked-2.png");
  write_file(attachments / "removable.png");

  // The run goes on past failures, so removable.png is removed even though the blocked names fail.
  // The error returned is the first failure's.
  auto removed = remove_queued_attachments(conn, attachments, DeleteScope::all());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), AppError::io("Is a directory (os error 21)"));
  EXPECT_EQ(queued(conn), (std::vector<std::string>{"blocked-1.png", "blocked-2.png"}));
  EXPECT_FALSE(fs::exists(attachments / "removable.png"));

  std::ostringstream log;
  // The drain returns nothing to its caller. It writes a single line naming the failure to the
  // stream and leaves both blocked names queued.
  drain_attachment_deletes(conn, attachments, log);
  EXPECT_EQ(log.str(), "could not remove queued attachment: io: Is a directory (os error 21)\n");
  EXPECT_EQ(queued(conn).size(), 2U);
  // The folder and its content survive, so no recursive removal takes place.
  EXPECT_TRUE(fs::is_directory(attachments / "blocked-1.png" / "inner"));

  // Once the obstacle is gone the next drain finishes the job and stays silent.
  fs::remove_all(attachments / "blocked-1.png");
  fs::remove_all(attachments / "blocked-2.png");
  std::ostringstream quiet;
  drain_attachment_deletes(conn, attachments, quiet);
  EXPECT_EQ(quiet.str(), "");
  EXPECT_TRUE(queued(conn).empty());
}

// The watched drain skips its query only while nothing was written: a file queued by this connection or committed
// by another one is removed by the next drain, and one that could not be removed is tried again.
TEST_F(QueueDrain, TheWatchedDrainSeesEveryNewQueueRow) {
  DrainWatch watch;
  drain_attachment_deletes(conn, attachments, watch);  // finds the queue empty
  // The first drain must set the stamp even when it finds the queue empty.
  ASSERT_TRUE(watch.stamp);

  queue("a1", "e1", "own.png");
  write_file(attachments / "own.png");
  drain_attachment_deletes(conn, attachments, watch);
  EXPECT_FALSE(fs::exists(attachments / "own.png"));

  // A second connection to the same folder, opened without the sweep, so its commits are writes
  // that this connection did not make.
  auto other = open_database(attachments.parent_path(), false);
  ASSERT_TRUE(other) << other.error().display();
  drain_attachment_deletes(conn, attachments, watch);
  // Two drains with no write between them go through the path where the query is skipped.
  drain_attachment_deletes(conn, attachments, watch);  // empty twice: the watch holds
  ASSERT_TRUE(sql::execute(other->conn,
                           "INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, "
                           "created_at) VALUES ('b1', 'e2', 'image', 'theirs.png', 'image/png', 1, 's', 1)"));
  ASSERT_TRUE(sql::execute(other->conn, "DELETE FROM attachments WHERE id = 'b1'"));
  write_file(attachments / "theirs.png");
  // A folder under a queued name cannot be removed, so that row must survive this drain while
  // theirs.png goes.
  fs::create_directories(attachments / "blocked.png");
  queue("a2", "e1", "blocked.png");
  drain_attachment_deletes(conn, attachments, watch);
  EXPECT_FALSE(fs::exists(attachments / "theirs.png"));
  EXPECT_EQ(queued(conn), std::vector<std::string>{"blocked.png"});

  fs::remove_all(attachments / "blocked.png");
  // No write happened since the failed drain, yet this drain still reaches blocked.png.
  drain_attachment_deletes(conn, attachments, watch);
  EXPECT_TRUE(queued(conn).empty());
}

TEST_F(QueueDrain, ScopesSelectByAttachmentOrEntry) {
  queue("a1", "e1", "f1.png");
  queue("a2", "e1", "f2.png");
  queue("a3", "e2", "f3.png");
  for (auto name : {"f1.png", "f2.png", "f3.png"}) write_file(attachments / name);
  fs::remove(attachments / "f2.png");
  // f2.png becomes a folder, the same kind of obstacle used above.
  fs::create_directory(attachments / "f2.png");  // cannot be removed

  // The attachment scope removes only a1's file, and f3 of the other entry stays.
  ASSERT_TRUE(remove_queued_attachments(conn, attachments, DeleteScope::attachment("a1")));
  EXPECT_FALSE(fs::exists(attachments / "f1.png"));
  EXPECT_TRUE(fs::exists(attachments / "f3.png"));
  EXPECT_FALSE(pending(DeleteScope::attachment("a1")));
  EXPECT_TRUE(pending(DeleteScope::attachment("a2")));
  // a2 is still pending, so entry e1 and the whole queue report pending too.
  EXPECT_TRUE(pending(DeleteScope::entry("e1")));
  EXPECT_TRUE(pending(DeleteScope::all()));

  ASSERT_TRUE(remove_queued_attachments(conn, attachments, DeleteScope::entry("e2")));
  EXPECT_FALSE(fs::exists(attachments / "f3.png"));
  EXPECT_FALSE(pending(DeleteScope::entry("e2")));
  // Entry e1 now has only f2, the folder, so the call fails and e1 stays pending.
  EXPECT_FALSE(remove_queued_attachments(conn, attachments, DeleteScope::entry("e1")));
  EXPECT_TRUE(pending(DeleteScope::entry("e1")));
}

TEST_F(QueueDrain, NamesThatLeaveTheFolderTouchNothingOutsideIt) {
  write_file(attachments.parent_path() / "outside.png");
  // Names that climb out of the folder or point at the folder itself go straight into the queue,
  // without any attachment row.
  for (std::string_view name : {"../outside.png", "..", "."}) {
    auto added = sql::execute(conn, "INSERT INTO attachment_deletes (file_name) VALUES (?1)", name);
    ASSERT_TRUE(added) << added.error().display();
  }
  // Such names count as handled: the call succeeds and empties the queue, while the file outside
  // and the folder itself stay.
  ASSERT_TRUE(remove_queued_attachments(conn, attachments, DeleteScope::all()));
  EXPECT_TRUE(fs::exists(attachments.parent_path() / "outside.png"));
  EXPECT_TRUE(fs::is_directory(attachments));
  EXPECT_TRUE(queued(conn).empty());
}

}  // namespace
}  // namespace tw
