/*
 * Tests the storage layer that opens a data folder, settles which journal is live and hands out
 * locked connections to it. A data folder holds either a root layout, with tarnwick.sqlite3 and
 * attachments beside the lock file, or generation folders, one of them named by the .tw-active
 * marker. open_storage picks the live journal and removes or retires the other layout, and
 * lock_connection reads the marker again on each lock so a switch reaches an already open Db. The
 * storage lock file is shared by ordinary operations and taken exclusive by a restore, across
 * threads and processes. Helpers build generations carrying a labelled settings row, so each test
 * can tell which journal a connection reached.
 */
#include "db/storage.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data_dir/generations.hpp"
#include "db/migrate.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Writes a settings row that tells one journal from another.
void mark_journal(sql::Connection& conn, std::string_view label) {
  // The label is stored as a JSON string with its quotes, so journal_label reads back
  // mark_journal(conn, "root") as "\"root\"", which is why the tests compare against quoted text.
  auto written = sql::execute(conn, "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('label', ?1, 0)",
                              "\"" + std::string(label) + "\"");
  ASSERT_TRUE(written) << written.error().display();
}

// Answers nullopt both when no label row exists and when the query fails; a failure is also
// reported through EXPECT_TRUE, so a caller comparing labels sees a mismatch rather than a crash.
std::optional<std::string> journal_label(sql::Connection& conn) {
  auto label = sql::query_opt_text(conn, "SELECT value FROM settings WHERE key = 'label'");
  EXPECT_TRUE(label) << label.error().display();
  return label ? *label : std::nullopt;
}

// A complete generation in `data_dir` holding a journal with `label`, kept on disk; answers its name.
std::string make_generation(const fs::path& data_dir, std::string_view label) {
  // The inner scope closes the journal's connection before keep() and name(), so the generation is
  // complete and unused on disk when a test later opens storage on it.
  auto generation = create_generation_dir(data_dir);
  EXPECT_TRUE(generation);
  {
    auto opened = open_database(generation->path(), false);
    EXPECT_TRUE(opened) << opened.error().display();
    mark_journal(opened->conn, label);
  }
  generation->keep();
  return generation->name();
}

// The folder is reached through a symlink; data_dir() must answer the canonical target, and a
// fresh folder gets the root layout at the current schema version.
TEST(StorageTest, OpenOnAFreshFolderUsesTheRootLayoutAndTheFinalPath) {
  test::TempDir dir;
  fs::create_directory(dir / "data");
  fs::create_directory_symlink(dir / "data", dir / "link");
  auto db = open_storage(dir / "link");
  ASSERT_TRUE(db) << db.error().display();
  const fs::path data = fs::canonical(dir / "data");
  EXPECT_EQ((*db)->data_dir(), data);
  EXPECT_TRUE(fs::is_regular_file(data / "tarnwick.sqlite3"));
  EXPECT_TRUE(fs::is_directory(data / "attachments"));
  EXPECT_TRUE(fs::is_regular_file(data / ".tw-storage.lock"));
  EXPECT_FALSE((*db)->migrating());

  // In the root layout the generation folder is the data folder itself, with attachments directly
  // inside it.
  auto guard = lock_connection(**db);
  ASSERT_TRUE(guard) << guard.error().display();
  EXPECT_EQ(guard->generation_dir(), data);
  EXPECT_EQ(guard->attachments_dir(), data / "attachments");
  EXPECT_EQ(sql::query_int(guard->conn(), "PRAGMA user_version"), Result<std::int64_t>(kSchemaVersion));
}

TEST(StorageTest, OpenAnExistingRootJournalRemovesLeftoverGenerations) {
  test::TempDir dir;
  {
    auto db = open_storage(dir.path());
    ASSERT_TRUE(db);
    auto guard = lock_connection(**db);
    mark_journal(guard->conn(), "root");
  }
  // A restore that crashed before its marker was written left a generation behind.
  std::string leftover = make_generation(dir.path(), "leftover");

  // With no marker, the root journal wins over a generation beside it: the root label is read and
  // the unnamed generation folder is deleted.
  auto db = open_storage(dir.path());
  ASSERT_TRUE(db) << db.error().display();
  auto guard = lock_connection(**db);
  EXPECT_EQ(journal_label(guard->conn()), "\"root\"");
  EXPECT_FALSE(fs::exists(dir / leftover));
}

TEST(StorageTest, OpenAGenerationJournalRetiresTheRootLayout) {
  test::TempDir dir;
  { ASSERT_TRUE(open_storage(dir.path())); }  // a root journal first
  std::string name = make_generation(dir.path(), "generation");
  ASSERT_TRUE(write_active_marker(dir.path(), name));

  // A marker naming a generation switches to it, and the root journal file and root attachments
  // folder are deleted.
  auto db = open_storage(dir.path());
  ASSERT_TRUE(db) << db.error().display();
  auto guard = lock_connection(**db);
  EXPECT_EQ(guard->generation_dir(), fs::canonical(dir.path()) / name);
  EXPECT_EQ(journal_label(guard->conn()), "\"generation\"");
  EXPECT_FALSE(fs::exists(dir / "tarnwick.sqlite3"));
  EXPECT_FALSE(fs::exists(dir / "attachments"));
}

TEST(StorageTest, ALostMarkerIsRewrittenForTheOnlyCompleteGeneration) {
  test::TempDir dir;
  std::string name = make_generation(dir.path(), "generation");  // its marker is gone; no root journal
  ::testing::internal::CaptureStderr();
  // With no marker and no root journal, the one complete generation is taken as live and a fresh
  // .tw-active is written naming it.
  auto db = open_storage(dir.path());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db) << db.error().display();
  auto guard = lock_connection(**db);
  ASSERT_TRUE(guard);
  EXPECT_EQ(journal_label(guard->conn()), "\"generation\"");
  EXPECT_TRUE(fs::exists(dir / ".tw-active"));
  EXPECT_FALSE(fs::exists(dir / "tarnwick.sqlite3"));  // no empty journal was created beside it
}

TEST(StorageTest, AnInterruptedRestoreLeavesNoTemporaryArchiveBehind) {
  test::TempDir dir;
  const fs::path snapshots = dir / "restore-snapshots";
  fs::create_directory(snapshots);
  // Only names that fit the temporary patterns exactly are removed: .tmp plus six characters, and
  // .tarnwick-export- with a six-character tag before .partial. A five-character .tmp name, a
  // longer tag, a finished snapshot and unrelated files all stay.
  const std::vector<std::string> ours = {".tarnwick-export-Ab3xY9.partial", ".tmpAbC123"};
  const std::vector<std::string> kept = {"before-restore-018bcfe5-6800-7abc-8def-0123456789ab.tarnwick",
                                         ".tarnwick-export-toolong.partial", ".tmpAbC12", "notes.txt"};
  for (const auto& name : ours) std::ofstream(snapshots / name) << "partial";
  for (const auto& name : kept) std::ofstream(snapshots / name) << "kept";
  auto db = open_storage(dir.path());
  ASSERT_TRUE(db) << db.error().display();
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(snapshots / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(snapshots / name)) << name;
}

TEST(StorageTest, OpenFailures) {
  test::TempDir dir;
  // A data folder that does not exist fails with the IO code instead of being created.
  auto missing = open_storage(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "IO");

  // A marker whose content names no generation makes the whole open fail with an internal error.
  std::ofstream(dir / ".tw-active") << "not a generation";
  auto invalid = open_storage(dir.path());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), AppError::internal("invalid active data generation"));
  // The lock was released with the failure.
  auto lock = lock_file(dir / ".tw-storage.lock", LockMode::Exclusive, LockWait::NoWait);
  EXPECT_TRUE(lock);
}

TEST(StorageTest, LockConnectionFollowsTheMarker) {
  test::TempDir dir;
  auto db = open_storage(dir.path());
  ASSERT_TRUE(db);
  const fs::path data = (*db)->data_dir();
  sqlite3* root_handle = nullptr;
  {
    auto guard = lock_connection(**db);
    // The raw sqlite3 handle identifies the connection: an equal pointer on the next lock means
    // nothing was reopened.
    root_handle = guard->conn().handle();
  }
  {
    auto guard = lock_connection(**db);  // unchanged marker: the same connection
    EXPECT_EQ(guard->conn().handle(), root_handle);
  }

  // Another process (or the restore) switches the marker.
  std::string name = make_generation(data, "switched");
  // Writing the marker is enough; the next lock_connection on the same Db sees it and opens the
  // new generation.
  ASSERT_TRUE(write_active_marker(data, name));
  sqlite3* generation_handle = nullptr;
  {
    auto guard = lock_connection(**db);
    ASSERT_TRUE(guard) << guard.error().display();
    EXPECT_EQ(guard->generation_dir(), data / name);
    EXPECT_EQ(journal_label(guard->conn()), "\"switched\"");
    generation_handle = guard->conn().handle();
  }

  // A marker that turns invalid fails every lock and keeps the open connection; repairing it heals.
  std::ofstream(data / ".tw-active") << name << "\n";
  auto broken = lock_connection(**db);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), AppError::internal("invalid active data generation"));
  ASSERT_TRUE(write_active_marker(data, name));
  auto healed = lock_connection(**db);
  ASSERT_TRUE(healed);
  // After the repair the connection from before the failure is reused, not reopened.
  EXPECT_EQ(healed->conn().handle(), generation_handle);
}

// Between operations nothing is read again while the watched folders are quiet, so every kind of change must
// reach the watch: the marker replaced or rewritten in place, and the open generation's own folder changing.
TEST(StorageTest, AnOperationUnderTheLockSeesEveryChangeOfTheActiveGeneration) {
  test::TempDir dir;
  auto db = open_storage(dir.path());
  ASSERT_TRUE(db);
  const fs::path data = (*db)->data_dir();
  // Each call mirrors a real operation: the shared storage lock is taken on the Db and the
  // connection locked under it; the lock result lives only until the lambda returns.
  auto operation = [&]() -> Result<ConnectionGuard> {
    auto lock = (*db)->acquire_storage_lock(false);
    if (!lock) return fail(lock.error());
    return lock_connection(**db, *lock);
  };
  // Repeated calls with nothing changed must keep succeeding before any change is made.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(operation());

  const std::string first = make_generation(data, "first");
  ASSERT_TRUE(write_active_marker(data, first));
  for (int i = 0; i < 3; ++i) {
    auto guard = operation();
    ASSERT_TRUE(guard) << guard.error().display();
    EXPECT_EQ(journal_label(guard->conn()), "\"first\"");
  }

  const std::string second = make_generation(data, "second");
  // Truncating and rewriting keeps the same marker file, so this checks the in-place kind of
  // change that a replaced file would not exercise.
  std::ofstream(data / ".tw-active", std::ios::trunc) << second;  // rewritten in place, not replaced
  {
    auto guard = operation();
    ASSERT_TRUE(guard) << guard.error().display();
    EXPECT_EQ(journal_label(guard->conn()), "\"second\"");
  }
  ASSERT_TRUE(operation());

  // Removing the live generation's attachments folder, with the marker untouched, must make the
  // next operation fail as incomplete; recreating the folder makes it succeed again on the same
  // journal.
  fs::remove_all(data / second / "attachments");
  auto incomplete = operation();
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), AppError::internal("active data generation is incomplete"));
  fs::create_directory(data / second / "attachments");
  auto healed = operation();
  ASSERT_TRUE(healed) << healed.error().display();
  EXPECT_EQ(journal_label(healed->conn()), "\"second\"");
}

TEST(StorageTest, MovePendingFlag) {
  test::TempDir dir;
  auto db = open_storage(dir.path());
  ASSERT_TRUE(db);
  Db& state = **db;
  EXPECT_TRUE(ensure_not_migrating(state));
  // set_migrating answers whether a move was already pending: false when it takes the flag, true
  // when the flag was already set.
  EXPECT_FALSE(state.set_migrating());  // the move starts
  EXPECT_TRUE(state.set_migrating());   // a second move is refused
  // While the flag is set, ensure_not_migrating refuses with a conflict error carrying this
  // user-facing message; clear_migrating lifts the refusal.
  EXPECT_EQ(ensure_not_migrating(state), Status(fail(AppError::conflict("正在迁移数据目录或等待重启，请稍后再试。"))));
  state.clear_migrating();  // the move failed
  EXPECT_TRUE(ensure_not_migrating(state));
}

TEST(StorageTest, AnExceptionThroughTheGuardPoisonsTheMutex) {
  test::TempDir dir;
  auto db = open_storage(dir.path());
  ASSERT_TRUE(db);
  { auto guard = lock_connection(**db); }
  EXPECT_FALSE((*db)->poisoned());
  try {
    // The guard is still alive when the exception unwinds through its scope; that exit, unlike the
    // normal one above, marks the mutex poisoned.
    auto guard = lock_connection(**db);
    ASSERT_TRUE(guard);
    throw std::runtime_error("the operation failed abnormally");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE((*db)->poisoned());
  // Checked twice so that a failed lock is shown not to clear the poisoned state.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto guard = lock_connection(**db);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), AppError::internal("db mutex poisoned"));
  }
}

TEST(StorageTest, SharedHoldersRunTogetherAndAnExclusiveRequestWaitsForAll) {
  test::TempDir dir;
  // Two shared holders in one process are granted together without waiting.
  auto first = acquire_storage_lock(dir.path(), false);
  auto second = acquire_storage_lock(dir.path(), false);
  ASSERT_TRUE(first && second);

  // A child process sees the same: shared granted, exclusive refused.
  pid_t child = ::fork();
  // The child reports only through its exit status: 0 when, with the parent holding two shared
  // locks, shared was granted and exclusive refused. _exit leaves the child without running the
  // test framework's exit handlers.
  if (child == 0) {
    bool shared = lock_file(dir / ".tw-storage.lock", LockMode::Shared, LockWait::NoWait).has_value();
    bool exclusive = lock_file(dir / ".tw-storage.lock", LockMode::Exclusive, LockWait::NoWait).has_value();
    ::_exit(shared && !exclusive ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The restore thread blocks in the exclusive acquire until both shared holders let go, so
  // granted stays false after the first release.
  std::atomic<bool> granted{false};
  std::thread restore([&] {
    auto exclusive = acquire_storage_lock(dir.path(), true);
    EXPECT_TRUE(exclusive && exclusive->exclusive());
    granted = true;
  });
  EXPECT_FALSE(granted);
  // Assigning a failure destroys the held lock inside the Result, which releases it.
  first = fail(AppError::internal("released"));
  EXPECT_FALSE(granted);
  second = fail(AppError::internal("released"));
  restore.join();
  EXPECT_TRUE(granted);
}

// Descriptors kept open between operations still exclude like separate opens, release for real, and follow a lock
// file that was removed and created again.
TEST(StorageTest, KeptLockDescriptorsExcludeReleaseAndFollowARecreatedFile) {
  test::TempDir dir;
  auto db = open_storage(dir.path());
  ASSERT_TRUE(db) << db.error().display();
  const auto lock_path = (*db)->data_dir() / ".tw-storage.lock";
  // The second round runs after the lock file was deleted, so the Db's kept descriptors must lock
  // the file now at that path, not the unlinked one.
  for (int round = 0; round < 2; ++round) {
    {
      auto shared = (*db)->acquire_storage_lock(false);
      ASSERT_TRUE(shared);
      auto also_shared = (*db)->acquire_storage_lock(false);
      ASSERT_TRUE(also_shared);
      // An independent open through lock_file must see the Db's shared locks, so exclusive is
      // refused while they are held.
      EXPECT_FALSE(lock_file(lock_path, LockMode::Exclusive, LockWait::NoWait));
    }
    EXPECT_TRUE(lock_file(lock_path, LockMode::Exclusive, LockWait::NoWait));
    {
      auto exclusive = (*db)->acquire_storage_lock(true);
      ASSERT_TRUE(exclusive && exclusive->exclusive());
      EXPECT_FALSE(lock_file(lock_path, LockMode::Shared, LockWait::NoWait));
    }
    // Removing the file after each round leaves the next round to recreate it.
    std::filesystem::remove(lock_path);  // the next round's locks must lie on the new file
  }
}

TEST(StorageTest, LockFileThatCannotBeOpenedIsIo) {
  test::TempDir dir;
  auto lock = acquire_storage_lock(dir / "missing", true);
  ASSERT_FALSE(lock);
  // The message carries the operating system's text and error number, 2 for a path that does not
  // exist.
  EXPECT_EQ(lock.error().display(), "io: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tw
