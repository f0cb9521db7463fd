// Verified downloads installed into a real journal with a signed-in cloud: the new file and the replaced row,
// every reason to drop the bytes or refuse, the server-verified row that only needs this device's check, the
// clock that decides whether a letter is still locked, and the files a failure must not leave behind.
#include "cloud/attachments/attachment_install.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/attachments/local_attachment_row.hpp"
#include "cloud/cloud_fixture.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/session_checkpoint.hpp"
#include "journal/attachment_files.hpp"

namespace tw::test {
namespace {

using enum CloudErrorCode;
namespace fs = std::filesystem;

// Install tests run install_downloaded_attachment against a fixture that seeds one letter entry
// and one thought entry, maps both to the cloud, queues one cloud_attachment_remote row and loads
// a bound checkpoint snapshot that every install reuses. Each pass calls arrange, which wipes and
// reseeds the attachment tables but leaves the folder alone, so file checks compare the folder's
// names before and after a call. journal_state and files give the before and after picture for the
// refusal and rollback cases. The clock rule and the file write are also tested on their own,
// through is_remote_attachment_due and write_downloaded_attachment_file.
const std::string kEntry = "0190f3a0-0000-7000-8000-0000000000e1";
const std::string kOther = "0190f3a0-0000-7000-8000-0000000000e2";
const std::string kAtt = "0190f3a0-0000-7000-8000-0000000000a1";
// Named after the attachment id, so in the replacing case the installed file must get a different
// name and the old one must be queued for deletion.
const std::string kOldFile = kAtt + ".png";
// Twelve bytes, matching the projection's size_bytes of 12.
const std::vector<std::uint8_t> kBytes{'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's', '!', '!', '!'};

// The cloud's view of the attachment differs from add_local's row in file type, name, caption,
// position and digest, so a match after install shows the row was rewritten from this projection.
Remote projection() {
  Remote remote;
  remote.id = "0190f3a0-0000-7000-8000-0000000000f9";  // the cloud's own ids are never used locally
  remote.entry_id = "0190f3a0-0000-7000-8000-0000000000f1";
  remote.blob_id = *parse_uuid("0190f3a0-0000-7000-8000-0000000000b1");
  remote.object_key = "u/" + std::string(64, 'b');
  remote.sha256 = std::string(64, 'b');
  remote.codec = "plain";
  remote.blob_state = "available";
  remote.kind = "image";
  remote.original_name = "dog.webp";
  remote.mime = "image/webp";
  remote.size_bytes = 12;
  remote.width = 7;
  remote.caption = "狗";
  // A later case sets this to NaN to make the row impossible to store after the file is written.
  remote.position = 2.25;
  remote.created_at = 77;
  // The request-id clash case depends on this id; the anonymous case resets it to skip that check.
  remote.client_request_id = "request-0001";
  return remote;
}

class AttachmentInstall : public SignedInCloudFixture {
 protected:
  // The connection lock is held only inside the braces, because the guarded calls that follow take
  // the same mutex.
  void SetUp() override {
    SignedInCloudFixture::SetUp();
    {
      auto guard = lock_connection(db());
      ASSERT_TRUE(guard);
      folder = guard->attachments_dir();
    }
    arrange(projection());
    CloudGuard guard(app.cloud(), nullptr);
    auto library = text("SELECT library_id FROM cloud_checkpoint");
    // Every install in the tests passes this snapshot, so changing its server offset or moving the
    // stored cursor is how a case alters what the install sees.
    auto loaded = load_bound_checkpoint(guard, db(), library);
    ASSERT_TRUE(loaded) << cloud_error_code_name(loaded.error().code);
    snapshot = *loaded;
  }

  // Two mapped entries and the cloud row of the attachment, due for download; no local attachment.
  void arrange(const Remote& remote) {
    // Clears every table an install reads or writes, so each pass starts with one remote row and
    // no local attachment.
    exec("DELETE FROM attachments; DELETE FROM attachment_deletes; DELETE FROM cloud_attachment_edits;"
         " DELETE FROM cloud_attachment_seals; DELETE FROM cloud_attachment_remote; DELETE FROM cloud_entry_map;"
         " DELETE FROM cloud_local_tombstones");
    // The attachment's entry is an open letter, so that a case can seal it.
    exec("INSERT OR IGNORE INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) VALUES ('" +
         kEntry + "', 'future', 'letter', 1, 1, 1), ('" + kOther + "', 'present', 'thought', 1, 1, 1)");
    // INSERT OR IGNORE keeps entries from an earlier pass, so this undoes any seal a previous case
    // put on the letter.
    exec("UPDATE entries SET status = NULL, unlock_at = NULL");
    exec("INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, sync_version, kind) VALUES"
         " ('r1', '" + kEntry + "', 1, 'v1', 'letter'), ('r2', '" + kOther + "', 1, 'v1', 'thought')");
    // Kept so task() carries the exact stored projection text, which the install compares against.
    stored = serialize_remote(remote);
    // attempts 2, retry_at 5 and error NETWORK are set so that a success can be seen to clear
    // them, giving "…00-" in the checks.
    exec("INSERT INTO cloud_attachment_remote (id, entry_id, projection, attempts, retry_at, error) VALUES ('" + kAtt +
         "', '" + kEntry + "', '" + stored + "', 2, 5, 'NETWORK')");
  }

  // A local attachment row and its file.
  void add_local(const std::string& id, const std::string& entry, const std::string& file,
                 const std::string& request_id = "NULL") {
    // request_id is spliced in as raw SQL, so callers pass a quoted literal such as
    // "'request-0001'" or the default NULL.
    exec("INSERT INTO attachments (id, entry_id, kind, file_name, original_name, mime, size_bytes, sha256, caption,"
         " position, created_at, client_request_id) VALUES ('" + id + "', '" + entry + "', 'image', '" + file +
         "', 'cat.png', 'image/png', 3, '" + std::string(64, 'a') + "', '猫', 1, 5, " + request_id + ")");
    // Writes "old", three bytes, to match the row's size_bytes of 3.
    std::ofstream(folder / file) << "old";
  }

  // The task's attempts of 2 matches the attempts column of the queued row.
  RemoteAttachmentTask task() const { return {kAtt, kEntry, stored, 2}; }

  CloudStatusResult install(const Remote& remote = projection()) {
    CloudGuard guard(app.cloud(), nullptr);
    // "webp" is the extension for the new file's name; the bytes are always kBytes.
    return install_downloaded_attachment(guard, db(), snapshot, task(), remote, kBytes, "webp");
  }

  std::string text(const std::string& sql) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto value = sql::query_opt_text(guard->conn(), sql);
    EXPECT_TRUE(value && *value) << sql;
    // Returns "" when the query fails or yields NULL, after the expectation has already failed.
    return value && *value ? **value : "";
  }

  // Everything an install may touch: the three tables as text, and the folder's names.
  std::string journal_state() {
    // In SQLite, || with a NULL yields NULL, so each nullable part is wrapped in coalesce; a
    // missing remote row shows as "no remote row" rather than an empty string.
    return text("SELECT coalesce((SELECT group_concat(id || entry_id || file_name || original_name || caption ||"
                " position, ';') FROM attachments), '') || '|' || coalesce((SELECT group_concat(file_name, ';')"
                " FROM attachment_deletes), '') || '|' || coalesce((SELECT cached || coalesce(verification_source, '-') ||"
                " attempts || retry_at || coalesce(error, '-') FROM cloud_attachment_remote), 'no remote row')");
  }
  std::set<std::string> files() const {
    std::set<std::string> names;
    // Lists top-level names only, so a directory shows up as one name.
    for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
    return names;
  }

  fs::path folder;
  std::string stored;
  Checkpoint snapshot;
};

TEST_F(AttachmentInstall, WritesANewFileAndReplacesTheRow) {
  // One pass without a local row and one replacing a row that has the same id, entry and request
  // id.
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing a local row" : "first download");
    arrange(projection());
    if (replacing) add_local(kAtt, kEntry, kOldFile, "'request-0001'");
    // Taken after arrange, so a .webp left by the earlier pass counts as already there.
    const std::set<std::string> before = files();

    ASSERT_TRUE(install());

    std::vector<std::string> added;
    for (const auto& name : files()) {
      if (!before.contains(name)) added.push_back(name);
    }
    // Exactly one new file, whose name is neither reused nor the old one.
    ASSERT_EQ(added.size(), 1U);
    const std::string name = added[0];
    EXPECT_TRUE(is_attachment_file_name(name) && name.ends_with(".webp")) << name;
    EXPECT_NE(name, kOldFile);
    std::ifstream in(folder / name, std::ios::binary);
    // Reads the whole file back to confirm it holds exactly the downloaded bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), kBytes);

    {
      auto guard = lock_connection(db());
      ASSERT_TRUE(guard);
      auto row = read_entry_attachment_row(guard->conn(), kAtt, kEntry);
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->file_name, name);
      EXPECT_EQ((*row)->kind, "image");
      EXPECT_TRUE(attachment_matches_projection(projection(), **row));
      // group_concat over no rows is NULL, so a first download reads as nullopt and a replacement
      // reads as the old file name.
      auto queued = sql::query_opt_text(guard->conn(), "SELECT group_concat(file_name) FROM attachment_deletes");
      ASSERT_TRUE(queued);
      EXPECT_EQ(*queued, replacing ? std::optional<std::string>(kOldFile) : std::nullopt);
    }
    // The replaced file stays until a journal command drains the queue.
    EXPECT_EQ(fs::exists(folder / kOldFile), replacing);
    // Read as cached 1, source client_sha256, attempts 0, retry_at 0 and no error, so the earlier
    // NETWORK back-off is cleared.
    EXPECT_EQ(text("SELECT cached || verification_source || attempts || retry_at || coalesce(error, '-')"
                   " FROM cloud_attachment_remote"),
              "1client_sha25600-");
  }
}

TEST_F(AttachmentInstall, DropsTheBytesOrRefusesWithoutTouchingTheJournal) {
  // Differs only in caption, so the stored projection no longer equals the task's projection text.
  Remote moved = projection();
  moved.caption = "另一张";
  // Each seal case appends its unlock_at and locked values and the closing parenthesis.
  const std::string seal = "INSERT INTO cloud_attachment_seals (entry_id, remote_id, revision, unlock_at, locked) "
                           "VALUES ('" + kEntry + "', 'r1', 1, ";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<CloudErrorCode> refused;  // none: success with nothing changed
  };
  // The first eleven cases must succeed with nothing written (the bytes are dropped); the last
  // four must refuse with the given code. In every case the tables and folder must stay as they
  // were.
  const std::vector<Case> cases{
      {"projection changed", [&] { exec("UPDATE cloud_attachment_remote SET projection = '" + serialize_remote(moved) + "'"); }, {}},
      {"edited meanwhile", [&] { exec("INSERT INTO cloud_attachment_edits (id, entry_id, generation) VALUES ('" + kAtt + "', '" + kEntry + "', 'g')"); }, {}},
      {"hidden", [&] { exec("UPDATE cloud_attachment_remote SET visible = 0"); }, {}},
      {"withheld", [&] { exec("UPDATE cloud_entry_map SET withheld = 1"); }, {}},
      {"purged", [&] { exec("UPDATE cloud_entry_map SET remote_purged_at = 9"); }, {}},
      {"entry gone", [&] { exec("DELETE FROM entries WHERE id = '" + kEntry + "'"); }, {}},
      {"not mapped", [&] { exec("DELETE FROM cloud_entry_map WHERE local_id = '" + kEntry + "'"); }, {}},
      {"letter sealed again", [&] { exec("UPDATE entries SET status = 'sealed', unlock_at = " + std::to_string(kStart + 1) + " WHERE id = '" + kEntry + "'"); }, {}},
      {"attachment seal locked", [&] { exec(seal + "1, 1)"); }, {}},
      {"attachment seal not yet open", [&] { exec(seal + std::to_string(kStart + 1) + ", 0)"); }, {}},
      {"cached and verified here", [&] { exec("UPDATE cloud_attachment_remote SET cached = 1, verification_source = 'client_sha256'"); }, {}},
      {"id held by another entry", [&] { add_local(kAtt, kOther, kOldFile); }, BlobUnavailable},
      {"request id held by another attachment", [&] { add_local("0190f3a0-0000-7000-8000-0000000000a2", kEntry, "0190f3a0-0000-7000-8000-0000000000a2.png", "'request-0001'"); }, Conflict},
      {"checkpoint moved", [&] { exec("UPDATE cloud_checkpoint SET cursor = '0190b6c2-7a1e-7c3d-8e4f-5a6b7c8d9e0f'"); }, LibraryChanged},
      {"directory move waits", [&] { (void)db().set_migrating(); }, LibraryChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrange(projection());
    c.arrange();
    const std::string state = journal_state();
    const std::set<std::string> before = files();
    auto result = install();
    // arrange leaves the migrating flag and cloud_checkpoint untouched, so both are reset here;
    // without this, every later case would fail with LibraryChanged.
    db().clear_migrating();
    // The fixture's snapshot has no cursor (the queue tests assert this), so NULL restores the
    // checkpoint that matches it.
    exec("UPDATE cloud_checkpoint SET cursor = NULL");
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), cloud_error(*c.refused));
    } else {
      EXPECT_TRUE(result) << cloud_error_code_name(result.error().code);
    }
    // A refusal must also leave the three tables exactly as they were.
    EXPECT_EQ(journal_state(), state);
    EXPECT_EQ(files(), before);
  }

  // Without a client request id the clash test is skipped.
  Remote anonymous = projection();
  anonymous.client_request_id.reset();
  arrange(anonymous);
  // Another attachment holds 'request-0001', which refused with Conflict in the loop above.
  add_local("0190f3a0-0000-7000-8000-0000000000a2", kEntry, "0190f3a0-0000-7000-8000-0000000000a2.png", "'request-0001'");
  EXPECT_TRUE(install(anonymous));
  // The installed row takes its missing request id from the projection, so it is stored as NULL.
  EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE id = '" + kAtt + "' AND client_request_id IS NULL"), 1);
}

TEST_F(AttachmentInstall, ARowOnlyTheServiceVerifiedIsMarkedVerifiedHereAndKeepsItsFile) {
  // Both service-side verification sources behave the same way.
  for (const std::string source : {"server_edge_sha256", "server_etag"}) {
    SCOPED_TRACE(source);
    arrange(projection());
    add_local(kAtt, kEntry, kOldFile);
    // A local file exists and the remote row is cached, but verified only by the service.
    exec("UPDATE cloud_attachment_remote SET cached = 1, verification_source = '" + source + "'");
    const std::set<std::string> before = files();
    const std::string local = text("SELECT file_name || caption || sha256 FROM attachments");
    ASSERT_TRUE(install());
    // No file is written or removed and the local row is unchanged, even though its caption and
    // digest differ from the projection.
    EXPECT_EQ(files(), before);
    EXPECT_EQ(text("SELECT file_name || caption || sha256 FROM attachments"), local);
    EXPECT_EQ(count("SELECT count(*) FROM attachment_deletes"), 0);
    // Only the remote row changes: it is marked verified by this device, and its back-off is
    // cleared.
    EXPECT_EQ(text("SELECT cached || verification_source || attempts || retry_at || coalesce(error, '-')"
                   " FROM cloud_attachment_remote"),
              "1client_sha25600-");
  }
}

TEST_F(AttachmentInstall, ALockedLetterWaitsForTheEarlierOfBothClocks) {
  // Ten thousand past kStart, the time both locks below use.
  constexpr std::int64_t kUnlock = kStart + 10'000;
  struct Case {
    std::int64_t local;
    std::int64_t offset;  // server minus local
    bool due;
  };
  // A local clock that runs ahead of the service does not open the letter; nor does a fast service clock.
  const std::vector<Case> cases{{kUnlock + 5'000, -6'000, false},
                                {kUnlock - 1'000, 6'000, false},
                                {kUnlock, 0, true},
                                {kUnlock + 6'000, -6'000, true},
                                {kStart, std::numeric_limits<std::int64_t>::max(), false}};
  // The same cases run against a sealed letter and against an unlocked attachment seal that has an
  // unlock time.
  for (const std::string& lock : {std::string("UPDATE entries SET status = 'sealed', unlock_at = "),
                                  "INSERT INTO cloud_attachment_seals (entry_id, remote_id, revision, locked, unlock_at)"
                                  " VALUES ('" + kEntry + "', 'r1', 1, 0, "}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(lock.substr(0, 12) + " at " + std::to_string(c.local) + " offset " + std::to_string(c.offset));
      arrange(projection());
      // The UPDATE needs its WHERE clause, and the INSERT needs its closing parenthesis after the
      // unlock time.
      exec(lock + std::to_string(kUnlock) + (lock.starts_with("UPDATE") ? " WHERE id = '" + kEntry + "'" : ")"));
      auto guard = lock_connection(db());
      ASSERT_TRUE(guard);
      std::int64_t server = 0;
      // __builtin_add_overflow reports overflow instead of wrapping; the last case, kStart plus
      // the int64 maximum, then uses the maximum as server time.
      if (__builtin_add_overflow(c.local, c.offset, &server)) server = std::numeric_limits<std::int64_t>::max();
      auto due = is_remote_attachment_due(guard->conn(), task(), c.local, server);
      ASSERT_TRUE(due);
      EXPECT_EQ(*due, c.due);
    }
  }

  // The install takes both times from the cloud clock and the run's snapshot.
  arrange(projection());
  exec("UPDATE entries SET status = 'sealed', unlock_at = " + std::to_string(kUnlock) +
       " WHERE id = '" + kEntry + "'");
  clock.set(kUnlock + 5'000);
  // The local clock is U+5000 and the server is U-1000, so the letter is not yet due: the install
  // succeeds but writes no row.
  snapshot.server_offset_ms = -6'000;
  ASSERT_TRUE(install());
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  // With a zero offset the server reads U+5000 too, so the second install goes ahead.
  snapshot.server_offset_ms = 0;
  ASSERT_TRUE(install());
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 1);
}

TEST_F(AttachmentInstall, AFailedWriteOrStoreLeavesNoFile) {
  // A base that passes the name check, so only the arranged obstacle makes the write fail.
  const std::string base = "0190f3a0-0000-7000-8000-00000000c0de";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string base;
    std::string extension;
    // Set compared with the folder afterwards: an obstacle that existed before must survive, and
    // the failed write must leave nothing of its own.
    std::set<std::string> left;  // what stays in the folder
  };
  const std::vector<Case> cases{
      {"final name is a folder", [&] { fs::create_directories(folder / (base + ".webp") / "x"); }, base, "webp",
       {base + ".webp"}},
      {"someone else's part file", [&] { std::ofstream(folder / (base + ".part")) << "theirs"; }, base, "webp",
       {base + ".part"}},
      {"unknown extension", [] {}, base, "exe", {}},
      {"not a journal name", [] {}, "../escape", "webp", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder, including directories, so each case's expected set is exact.
    for (const auto& name : files()) fs::remove_all(folder / name);
    c.arrange();
    auto written = write_downloaded_attachment_file(folder, c.base, c.extension, kBytes);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), cloud_error(Io));
    EXPECT_EQ(files(), c.left);
  }
  for (const auto& name : files()) fs::remove_all(folder / name);

  // A row that cannot be stored (no position) after the file was written: rolled back, and the file goes too.
  Remote broken = projection();
  // NaN stands for "no position"; the test expects storing the row to fail after the new file is
  // on disk.
  broken.position = std::nan("");
  arrange(broken);
  // With a row to replace, the rollback must also restore that row and leave kOldFile unqueued.
  add_local(kAtt, kEntry, kOldFile);
  const std::string state = journal_state();
  auto result = install(broken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cloud_error(Io));
  EXPECT_EQ(journal_state(), state);
  // Only the old file remains, so the newly written file was removed when the transaction failed.
  EXPECT_EQ(files(), std::set<std::string>{kOldFile});
}

}  // namespace
}  // namespace tw::test
