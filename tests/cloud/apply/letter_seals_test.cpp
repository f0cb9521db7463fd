// Following the cloud's seal state of letters on a real journal: the seal rows a sequence of records leaves,
// the records that must change nothing, the visibility of a letter's cloud attachments while it is locked and
// once it is unlocked, the re-binding of a letter that lost its map row, and the epoch move that is announced.
#include "cloud/apply/letter_seals.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_fixture.hpp"
#include "cloud/session/guard.hpp"
#include "journal/entries.hpp"
#include "runtime/cache_eviction.hpp"
#include "support/fake_host.hpp"

namespace tw::test {
namespace {

constexpr std::int64_t kStart = 1'700'000'000'000;  // the fixtures' starting clock
// A minute after the fixtures' starting clock; the visibility test moves the clock just past it.
constexpr std::int64_t kUnlock = kStart + 60'000;
const std::string kRemote = "0190f3a0-0000-7000-8000-0000000000c1";
const std::string kOtherRemote = "0190f3a0-0000-7000-8000-0000000000c2";

// Builds a sealed future letter record. `locked` and `unlock_at` are the fields the seal follows,
// and unlock_at defaults to kUnlock, the time letter() gives the local letter.
wire::Entry letter_record(const std::string& id, std::int64_t revision, bool locked,
                          std::optional<std::int64_t> unlock_at = kUnlock) {
  wire::Entry entry;
  entry.id = id;
  entry.kind = "letter";
  entry.dimension = "future";
  entry.revision = revision;
  // Gives a distinct sync version to each revision from 0 to 9; for example, revision 3 ends in
  // "f3".
  entry.sync_version = "0190f3a0-0000-7000-8000-0000000000f" + std::to_string(revision % 10);
  entry.occurred_at = kStart;
  entry.occurred_precision = "day";
  entry.status = "sealed";
  entry.unlock_at = unlock_at;
  entry.created_at = kStart;
  entry.updated_at = kStart;
  entry.sealed_locked = locked;
  return entry;
}

// Builds a projection of an attachment of the cloud entry `remote_entry`. Apart from the
// id-derived key and name, only sha256 varies between calls, so a different sha256 is what makes a
// listed projection differ from a stored one.
Remote projection(const std::string& id, const std::string& remote_entry, const std::string& sha256) {
  Remote remote;
  remote.id = id;
  remote.entry_id = remote_entry;
  remote.blob_id = UuidBytes{};
  remote.blob_id[0] = 0x01;
  remote.object_key = "u/" + id;
  remote.sha256 = sha256;
  remote.codec = "plain";
  remote.blob_state = "available";
  remote.kind = "image";
  remote.original_name = id + ".png";
  remote.mime = "image/png";
  remote.size_bytes = 12;
  remote.position = 1.0;
  remote.created_at = kStart;
  return remote;
}

class LetterSeals : public CommandFixture {
 protected:
  // Creates the entry through the create_entry command and answers its local id. A letter is
  // sealed with unlock time kUnlock; any other kind gets only a body.
  std::string letter(std::string_view kind = "letter") {
    const std::string input = kind == "letter"
                                  ? R"({"input":{"kind":"letter","body":"dear me","status":"sealed","unlockAt":)" +
                                        std::to_string(kUnlock) + "}}"
                                  : R"({"input":{"kind":")" + std::string(kind) + R"(","body":"x"}})";
    return ok("create_entry", input)["id"].get<std::string>();
  }

  // Maps a cloud id to a local entry. The default remote revision 1 is below the revisions 2 and
  // up that the records carry.
  void map(const std::string& remote, const std::string& local, std::string_view kind = "letter",
           std::int64_t revision = 1) {
    exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, remote_revision) VALUES ('" + remote + "', '" +
         local + "', '" + std::string(kind) + "', " + std::to_string(revision) + ")");
  }

  // One write step the way the sync stages run it: BEGIN IMMEDIATE, the epoch watched, the record followed,
  // COMMIT. Answers whether the epoch moved, or the error (the transaction then rolled back).
  CloudResult<bool> apply(const wire::Record& record) {
    // The guarded connection is taken first, so the transaction, the watch and the seal step all
    // run on the same connection.
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    if (!guard) return cloud_fail(CloudErrorCode::Io);
    sql::Connection& conn = guard->conn();
    auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
    EXPECT_TRUE(tx);
    if (!tx) return cloud_fail(CloudErrorCode::Io);
    // The watch starts inside the transaction before the record is applied, so it starts from the
    // epoch as it was before this step.
    auto watch = SealEpochWatch::start(conn);
    if (!watch) return std::unexpected(watch.error());
    // A failure returns before commit, so the transaction is left uncommitted. The
    // unreadable-projection test checks that none of its writes remain.
    if (auto applied = apply_letter_seal(conn, record); !applied) return std::unexpected(applied.error());
    // This answers true only when the epoch changed during the step.
    return watch->commit(conn, *tx);
  }

  bool moved(const wire::Record& record) {
    auto result = apply(record);
    // An error fails the test and counts as no move.
    EXPECT_TRUE(result) << cloud_error_code_name(result.error().code);
    return result && *result;
  }

  // remote_id|revision|unlock_at|locked of the letter's seal, or "none".
  std::string seal(const std::string& local) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    if (!guard) return {};
    // Reads the single seal row of the local entry as one text, for example kRemote|2|<kUnlock>|1
    // for a locked seal at revision 2.
    auto row = sql::query_opt_text(
        guard->conn(),
        "SELECT remote_id || '|' || revision || '|' || unlock_at || '|' || locked FROM cloud_attachment_seals "
        "WHERE entry_id = ?1",
        local);
    EXPECT_TRUE(row);
    return row && *row ? **row : "none";
  }

  // The epoch kept in the checkpoint row; each move the watch reports adds one to it.
  std::int64_t epoch() { return count("SELECT attachment_seal_epoch FROM cloud_checkpoint"); }

  // remote_revision|dirty of the map row of `local`, or "none".
  std::string mapping(const std::string& local) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    if (!guard) return {};
    // The text is remote_id|kind|remote_revision|dirty; right after map() it reads
    // kRemote|letter|1|0.
    auto row = sql::query_opt_text(
        guard->conn(),
        "SELECT remote_id || '|' || kind || '|' || remote_revision || '|' || dirty FROM cloud_entry_map "
        "WHERE local_id = ?1",
        local);
    EXPECT_TRUE(row);
    return row && *row ? **row : "none";
  }

  void remote_attachment(const std::string& local, const Remote& remote, int cached, int visible,
                         std::string_view source) {
    // An empty source is stored as NULL.
    const std::string source_sql = source.empty() ? "NULL" : "'" + std::string(source) + "'";
    exec("INSERT INTO cloud_attachment_remote (id, entry_id, projection, cached, visible, verification_source) "
         "VALUES ('" + remote.id + "', '" + local + "', '" + serialize_remote(remote) + "', " +
         std::to_string(cached) + ", " + std::to_string(visible) + ", " + source_sql + ")");
  }

  std::int64_t visible(const std::string& id) {
    return count("SELECT visible FROM cloud_attachment_remote WHERE id = '" + id + "'");
  }

  bool hidden(const std::string& local) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    if (!guard) return false;
    // Answers whether attachments_hidden reports the letter's attachments as hidden at the clock's
    // current time; the tests show a locked cloud seal making it true past the local unlock time.
    auto row = load_entry_row(guard->conn(), local);
    EXPECT_TRUE(row);
    return row && attachments_hidden(*row, clock.now_unix_ms());
  }
};

TEST_F(LetterSeals, TheSealFollowsTheRecordsAndTheEpochMovesOnlyWithLockOrUnlockTime) {
  const std::string local = letter();
  map(kRemote, local);
  EXPECT_EQ(epoch(), 0);
  struct Step {
    const char* what;
    std::int64_t revision;
    bool locked;
    std::int64_t unlock_at;
    std::string seal;  // after the step
    bool moved;
  };
  const std::string u = std::to_string(kUnlock);
  // Step by step: revision 2 locked is seen for the first time and moves the epoch. The same
  // record again, and a newer revision still locked, move nothing, though the latter raises the
  // seal's revision to 3. An older revision is ignored, and so is a different unlock time even at
  // a newer revision. Unlocking at revision 4 moves the epoch, and so does locking again at 5.
  const Step steps[] = {
      {"first seen locked", 2, true, kUnlock, kRemote + "|2|" + u + "|1", true},
      {"the same record again", 2, true, kUnlock, kRemote + "|2|" + u + "|1", false},
      {"a newer revision, still locked", 3, true, kUnlock, kRemote + "|3|" + u + "|1", false},
      {"an older revision, unlocked", 2, false, kUnlock, kRemote + "|3|" + u + "|1", false},
      {"another unlock time, unlocked", 4, false, kUnlock + 1, kRemote + "|3|" + u + "|1", false},
      {"unlocked", 4, false, kUnlock, kRemote + "|4|" + u + "|0", true},
      {"unlocked again", 4, false, kUnlock, kRemote + "|4|" + u + "|0", false},
      {"locked once more", 5, true, kUnlock, kRemote + "|5|" + u + "|1", true},
  };
  // The epoch rises by one for each step marked moved, reaching 3 after the eight steps.
  std::int64_t expected_epoch = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(moved(letter_record(kRemote, step.revision, step.locked, step.unlock_at)), step.moved);
    EXPECT_EQ(seal(local), step.seal);
    expected_epoch += step.moved ? 1 : 0;
    EXPECT_EQ(epoch(), expected_epoch);
  }
  // Following the seal never touches the mapping itself.
  EXPECT_EQ(mapping(local), kRemote + "|letter|1|0");
}

TEST_F(LetterSeals, RecordsThatAreNoSealedLetterOfAMappedLetterChangeNothing) {
  const auto draft = [] {
    wire::Entry entry = letter_record(kRemote, 2, false);
    entry.status = "draft";
    return entry;
  };
  const auto of_another_kind = [] {
    wire::Entry entry = letter_record(kRemote, 2, true);
    entry.kind = "thought";
    return entry;
  };
  struct Case {
    const char* what;
    wire::Record record;
    std::string arrange;  // SQL run after the letter is mapped
  };
  // Each case differs from a sealed, locked record of the mapped letter in one respect. None of
  // them may write a seal, change the map row or move the epoch.
  const Case cases[] = {
      {"a draft", draft(), ""},
      {"no unlock time", letter_record(kRemote, 2, true, std::nullopt), ""},
      {"another kind", of_another_kind(), ""},
      {"a tombstone", wire::Tombstone{kRemote, "letter", 5, 5}, ""},
      {"a purged mapping", letter_record(kRemote, 2, true), "UPDATE cloud_entry_map SET remote_purged_at = 9"},
      {"a mapping that knows a newer revision", letter_record(kRemote, 2, true),
       "UPDATE cloud_entry_map SET remote_revision = 3"},
      {"a mapping of another kind", letter_record(kRemote, 2, true), "UPDATE cloud_entry_map SET kind = 'thought'"},
      {"no mapping", letter_record(kRemote, 2, true), "DELETE FROM cloud_entry_map"},
      {"a record of another cloud entry", letter_record(kOtherRemote, 2, true), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the map is cleared. Each case then creates a new letter, so no earlier case's state is
    // read as this one's.
    exec("DELETE FROM cloud_entry_map");
    const std::string local = letter();
    map(kRemote, local);
    if (!c.arrange.empty()) exec(c.arrange);
    // Taken after the case's SQL has run, so the comparison checks that the record itself changed
    // nothing.
    const std::string map_before = mapping(local);
    EXPECT_FALSE(moved(c.record));
    EXPECT_EQ(seal(local), "none");
    EXPECT_EQ(mapping(local), map_before);
    EXPECT_EQ(epoch(), 0);
  }
  // A mapped local entry that is no letter gets no seal from a letter record either.
  exec("DELETE FROM cloud_entry_map");
  // letter("thought") makes a thought whose map row claims the letter kind. The local entry's own
  // kind still keeps a seal from being written.
  const std::string thought = letter("thought");
  map(kRemote, thought, "letter");
  EXPECT_FALSE(moved(letter_record(kRemote, 2, true)));
  EXPECT_EQ(seal(thought), "none");
}

TEST_F(LetterSeals, AttachmentsStayHiddenWhileLockedAndFollowTheRecordOnceUnlocked) {
  const std::string local = letter();
  map(kRemote, local);
  const std::string other = letter();
  map(kOtherRemote, other);
  // Past the local unlock time the journal alone would show the letter's attachments; the cloud's lock hides them.
  clock.advance(kUnlock - kStart + 1);
  EXPECT_FALSE(hidden(local));

  const Remote listed = projection("0190f3a0-0000-7000-8000-0000000000a1", kRemote, "aa");
  const Remote changed = projection("0190f3a0-0000-7000-8000-0000000000a2", kRemote, "bb");
  const Remote server_checked = projection("0190f3a0-0000-7000-8000-0000000000a3", kRemote, "cc");
  const Remote own_checked = projection("0190f3a0-0000-7000-8000-0000000000a4", kRemote, "dd");
  const Remote dropped = projection("0190f3a0-0000-7000-8000-0000000000a5", kRemote, "ee");
  const Remote elsewhere = projection("0190f3a0-0000-7000-8000-0000000000a6", kOtherRemote, "ff");
  // The six rows: listed is neither cached nor visible; changed is visible but will be listed with
  // other bytes; server_checked and own_checked are cached with a stored source; dropped is
  // visible but missing from the record; elsewhere belongs to the other letter.
  remote_attachment(local, listed, 0, 0, "");
  remote_attachment(local, changed, 0, 1, "");
  remote_attachment(local, server_checked, 1, 0, "server_etag");
  remote_attachment(local, own_checked, 1, 0, "client_sha256");
  remote_attachment(local, dropped, 0, 1, "");
  remote_attachment(other, elsewhere, 0, 0, "");
  // The other letter already has an unlocked seal, so following this letter must leave its
  // attachment alone.
  exec("INSERT INTO cloud_attachment_seals (entry_id, remote_id, revision, unlock_at, locked) VALUES ('" + other +
       "', '" + kOtherRemote + "', 1, " + std::to_string(kUnlock) + ", 0)");
  const std::int64_t start_epoch = epoch();

  struct Expect {
    const Remote* remote;
    std::int64_t visible;
  };
  const auto check = [&](std::initializer_list<Expect> expected) {
    for (const Expect& e : expected) EXPECT_EQ(visible(e.remote->id), e.visible) << e.remote->id;
  };

  // Locked: hidden by the seal, and the stored visibility is not touched.
  EXPECT_TRUE(moved(letter_record(kRemote, 2, true)));
  EXPECT_TRUE(hidden(local));
  check({{&listed, 0}, {&changed, 1}, {&server_checked, 0}, {&own_checked, 0}, {&dropped, 1}, {&elsewhere, 0}});

  // Unlocked: shown again; an attachment is visible exactly when the record lists an equal projection, except
  // the one this device verified itself; another letter's attachments stay as they are.
  wire::Entry unlocked = letter_record(kRemote, 3, false);
  Remote changed_on_cloud = changed;
  changed_on_cloud.sha256 = "b2";
  // The record lists listed, changed with a new sha256, server_checked and own_checked; dropped is
  // absent from it.
  unlocked.attachments = {listed, changed_on_cloud, server_checked, own_checked};
  EXPECT_TRUE(moved(unlocked));
  EXPECT_FALSE(hidden(local));
  // Two moves since the start: the lock, then the unlock.
  EXPECT_EQ(epoch(), start_epoch + 2);
  check({{&listed, 1}, {&changed, 0}, {&server_checked, 1}, {&own_checked, 0}, {&dropped, 0}, {&elsewhere, 0}});

  // The same unlocked record again recomputes the visibility (writing the same values) without moving the epoch.
  exec("UPDATE cloud_attachment_remote SET visible = 0 WHERE id = '" + listed.id + "'");
  EXPECT_FALSE(moved(unlocked));
  EXPECT_EQ(epoch(), start_epoch + 2);
  check({{&listed, 1}, {&changed, 0}, {&server_checked, 1}, {&own_checked, 0}, {&dropped, 0}, {&elsewhere, 0}});

  // A record the seal does not take (another unlock time) leaves the visibility alone.
  exec("UPDATE cloud_attachment_remote SET visible = 0 WHERE id = '" + listed.id + "'");
  // The revision is newer, but the unlock time differs, so the seal does not take the record, as
  // in the first test.
  wire::Entry other_time = unlocked;
  other_time.unlock_at = kUnlock + 1;
  other_time.revision = 4;
  EXPECT_FALSE(moved(other_time));
  EXPECT_EQ(visible(listed.id), 0);
}

TEST_F(LetterSeals, AnUnreadableStoredProjectionFailsTheCallAndItsTransactionRollsBack) {
  const std::string local = letter();
  map(kRemote, local);
  EXPECT_TRUE(moved(letter_record(kRemote, 2, true)));
  remote_attachment(local, projection("0190f3a0-0000-7000-8000-0000000000a1", kRemote, "aa"), 0, 0, "");
  // A second cloud row of the same letter whose projection '{}' cannot be read as a projection.
  exec("INSERT INTO cloud_attachment_remote (id, entry_id, projection) VALUES ('bad', '" + local + "', '{}')");
  wire::Entry unlocked = letter_record(kRemote, 3, false);
  unlocked.attachments = {projection("0190f3a0-0000-7000-8000-0000000000a1", kRemote, "aa")};

  const auto result = apply(unlocked);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cloud_error(CloudErrorCode::Io));
  // The seal is still locked at revision 2, the epoch is still 1, and a1 is still hidden: every
  // write of the failed unlock was undone.
  EXPECT_EQ(seal(local), kRemote + "|2|" + std::to_string(kUnlock) + "|1");
  EXPECT_EQ(epoch(), 1);
  EXPECT_EQ(visible("0190f3a0-0000-7000-8000-0000000000a1"), 0);
}

TEST_F(LetterSeals, ALetterThatLostItsMappingIsBoundAgainOnlyByAMatchingRecord) {
  struct Case {
    const char* what;
    std::int64_t revision;
    std::int64_t unlock_at;
    std::string extra_sql;  // {local} is replaced by the letter's id
    bool rebound;
  };
  // A letter is bound again only by a record whose revision is at least the seal's 3 and whose
  // unlock time matches, and only when there is no local tombstone of the cloud id and no other
  // map row of the letter.
  const Case cases[] = {
      {"same revision and unlock time", 3, kUnlock, "", true},
      {"a newer revision", 4, kUnlock, "", true},
      {"an older revision", 2, kUnlock, "", false},
      {"another unlock time", 3, kUnlock + 1, "", false},
      {"a local tombstone of the cloud id",
       3,
       kUnlock,
       "INSERT INTO cloud_local_tombstones (id, kind, deleted_at) VALUES ('" + kRemote + "', 'letter', 1)",
       false},
      {"the letter mapped to another cloud id",
       3,
       kUnlock,
       "INSERT INTO cloud_entry_map (remote_id, local_id, kind) VALUES ('" + kOtherRemote + "', '{local}', 'letter')",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM cloud_entry_map; DELETE FROM cloud_local_tombstones; DELETE FROM cloud_attachment_seals;");
    const std::string local = letter();
    map(kRemote, local);
    // While still mapped, the letter is sealed at revision 3 and locked, moving the epoch once;
    // then its map row is deleted.
    EXPECT_TRUE(moved(letter_record(kRemote, 3, true)));
    exec("DELETE FROM cloud_entry_map");
    if (!c.extra_sql.empty()) {
      std::string sql = c.extra_sql;
      // Replaces the first "{local}", which is 7 characters long.
      if (const auto at = sql.find("{local}"); at != std::string::npos) sql.replace(at, 7, local);
      exec(sql);
    }
    const std::int64_t before = epoch();
    const std::string map_before = mapping(local);

    // Unlocked, so a rebound letter's seal changes too and moves the epoch.
    EXPECT_EQ(moved(letter_record(kRemote, c.revision, false, c.unlock_at)), c.rebound);
    if (c.rebound) {
      // The map row comes back with remote revision 3 and dirty 1, even when the record has
      // revision 4.
      EXPECT_EQ(mapping(local), kRemote + "|letter|3|1");
      // The seal takes the record's revision and its unlocked state.
      EXPECT_EQ(seal(local), kRemote + "|" + std::to_string(c.revision) + "|" + std::to_string(kUnlock) + "|0");
      EXPECT_EQ(epoch(), before + 1);
    } else {
      EXPECT_EQ(mapping(local), map_before);
      // The seal stays at revision 3, locked.
      EXPECT_EQ(seal(local), kRemote + "|3|" + std::to_string(kUnlock) + "|1");
      EXPECT_EQ(epoch(), before);
    }
  }
}

class SealEpochAnnouncement : public CloudFixture {};

TEST_F(SealEpochAnnouncement, OnlyAMovedEpochIsAnnouncedAndClearsTheWebViewCaches) {
  Cloud& cloud = start_cloud();
  auto host = std::make_shared<FakeHost>();
  host->windows = {"main"};
  // The fake host answers each eviction request at once by sending nullopt through the sender.
  host->on_eviction = [](std::string_view, const EvictionSender& sender) -> std::expected<void, std::string> {
    sender.send(std::nullopt);
    return {};
  };
  app.set_host(host);
  // Counts only the attachment-visibility events among everything the fixture recorded.
  const auto visibility_events = [&] {
    std::size_t n = 0;
    for (const auto& [event, payload] : events()) n += event == kAttachmentVisibilityEvent ? 1 : 0;
    return n;
  };
  {
    CloudGuard guard(cloud, &app);
    // An unmoved epoch sends no event and requests no eviction.
    announce_seal_epoch_move(guard, false);
    EXPECT_EQ(visibility_events(), 0u);
    EXPECT_TRUE(host->requested.empty());
    announce_seal_epoch_move(guard, true);
    EXPECT_EQ(visibility_events(), 1u);
    // A moved epoch sends exactly one event and requests eviction for each of the host's windows,
    // here only "main".
    EXPECT_EQ(host->requested, std::vector<std::string>{"main"});
  }
  // Without an application handle there is no one to tell.
  {
    CloudGuard guard(cloud, nullptr);
    // With a null application handle the call returns without sending anything.
    announce_seal_epoch_move(guard, true);
  }
  // Still the single event from the first guard.
  EXPECT_EQ(visibility_events(), 1u);
}

}  // namespace
}  // namespace tw::test
