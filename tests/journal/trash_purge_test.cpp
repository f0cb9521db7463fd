/*
 * Tests purge_expired_trash and purge_trashed_entry on the outbox fixture's database, with the
 * clock set forty days after the fixture's start. Each test builds entries through fixture helpers
 * and trashes some by writing deleted_at directly. It then runs a purge and checks the entries
 * table, the cloud outbox rows, tombstones, queued attachment deletions and whether a transaction
 * is left open. The cutoff is TRASH_RETENTION_MS: an entry trashed exactly that long before now is
 * purged, and one trashed a millisecond later is kept. A TrashWatch passed from one run to the
 * next holds the earliest deletion time, so a run can skip the query while nothing can be due.
 */
#include "journal/trash_purge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "journal/outbox_fixture.hpp"

namespace tw {
namespace {

class TrashPurge : public test::OutboxFixture {
 protected:
  // 40 × 86,400,000 = 3,456,000,000 ms past kStart, so entries trashed at kStart are already
  // expired in the tests below.
  static constexpr std::int64_t kNow = kStart + 40LL * 86'400'000;

  void SetUp() override {
    OutboxFixture::SetUp();
    // Set after the base SetUp, so every purge sees the same now unless a test advances the clock.
    clock.set(kNow);
  }

  // Writes deleted_at directly, which lets a test pick the exact deletion time relative to kNow.
  void trash(const std::string& id, std::int64_t deleted_at) {
    exec("UPDATE entries SET deleted_at = " + std::to_string(deleted_at) + " WHERE id = '" + id + "'");
  }

  // True only when exactly one row has the id.
  bool exists(const std::string& id) { return count("SELECT count(*) FROM entries WHERE id = '" + id + "'") == 1; }

  // The overload without a watch runs the query every time; the bool answers whether anything was
  // purged.
  Result<bool> purge() { return purge_expired_trash(conn, clock); }
};

// The watch skips the query only while nothing can be due, and sees changes of this connection and of others.
TEST_F(TrashPurge, WatchFollowsTrashChangesOfThisAndOtherConnections) {
  // A fresh watch is not known yet, so the first run must query.
  TrashWatch watch;
  insert_entry("a", "thought", "present");
  insert_entry("b", "thought", "present");
  ASSERT_TRUE(purge_expired_trash(conn, clock, watch));
  // With nothing trashed, the watch becomes known and holds no earliest time.
  EXPECT_TRUE(watch.known);
  EXPECT_FALSE(watch.earliest);

  trash("a", kNow - 10);  // this connection: the update hook makes the watch stale
  // The stale watch forces a query: "a" is only 10 ms old, so nothing is purged and the watch
  // records its deletion time.
  auto purged = purge_expired_trash(conn, clock, watch);
  ASSERT_TRUE(purged);
  EXPECT_FALSE(*purged);
  EXPECT_EQ(watch.earliest, kNow - 10);
  // Now minus deletion is TRASH_RETENTION_MS + 20 ms, which is past the cutoff, so "a" is due.
  clock.advance(TRASH_RETENTION_MS + 10);
  purged = purge_expired_trash(conn, clock, watch);
  ASSERT_TRUE(purged);
  EXPECT_TRUE(*purged);
  EXPECT_FALSE(exists("a"));

  // Another connection trashes an entry long ago: its commit changes the data version.
  ASSERT_TRUE(purge_expired_trash(conn, clock, watch));
  auto other = open_database(dir_.path(), false);
  ASSERT_TRUE(other) << other.error().display();
  // Setting deleted_at to 1 puts "b" far past retention; this connection's update hook never sees
  // the change.
  ASSERT_TRUE(other->conn.exec("UPDATE entries SET deleted_at = 1 WHERE id = 'b'"));
  // Only the changed data version can make the watch stale here; without it the run would skip and
  // "b" would stay.
  purged = purge_expired_trash(conn, clock, watch);
  ASSERT_TRUE(purged) << purged.error().display();
  EXPECT_TRUE(*purged);
  EXPECT_FALSE(exists("b"));
}

TEST_F(TrashPurge, ThirtyDaysExactlyIsPurgedWithItsOutboxRowAndQueuedFiles) {
  set_push_ready();
  insert_entry("kept", "thought", "present");
  // One millisecond short of retention, so this entry must survive the first run.
  trash("kept", kNow - TRASH_RETENTION_MS + 1);
  insert_entry("live", "thought", "present");
  insert_entry("goal", "goal", "future", "Run");
  exec("UPDATE entries SET status = 'active' WHERE id = 'goal'");
  add_tag("goal", "health");
  exec("INSERT INTO plan_steps (id, entry_id, title, position, created_at, updated_at) "
       "VALUES ('s1', 'goal', 'Five km', 1, 1, 1)");
  exec("INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, created_at) "
       "VALUES ('att1', 'goal', 'image', 'att1.png', 'image/png', 3, 'x', 1)");
  insert_entry("child", "dream", "future");
  exec("UPDATE entries SET parent_id = 'goal' WHERE id = 'child'");
  // The revision and sync version given here come back as the outbox row's expected_revision and
  // expected_sync_version.
  map_entry("goal", "goal", 2, "sv2");
  map_entry("kept", "thought", 1, "sv1");
  // Exactly TRASH_RETENTION_MS old, which shows that the cutoff is inclusive.
  trash("goal", kNow - TRASH_RETENTION_MS);
  std::filesystem::create_directories(attachments_dir);
  std::ofstream(attachments_dir / "att1.png") << "png";

  auto purged = purge();
  ASSERT_TRUE(purged) << purged.error().display();
  EXPECT_TRUE(*purged);
  // The purge commits or rolls back its own transaction and leaves none open.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_FALSE(exists("goal"));
  EXPECT_TRUE(exists("kept"));
  EXPECT_TRUE(exists("live"));
  // The child survives and loses its parent link instead of being purged with it.
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE id = 'child' AND parent_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM plan_steps"), 0);

  // Only "goal" expired; "kept" is 1 ms short and "live" was never trashed.
  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].local_id, "goal");
  EXPECT_EQ(rows[0].kind, "goal");
  EXPECT_EQ(rows[0].action, R"({"opType":"entry_purge"})");
  EXPECT_EQ(rows[0].expected_revision, 2);
  EXPECT_EQ(rows[0].expected_sync_version, "sv2");
  ASSERT_TRUE(rows[0].purge_draft);
  // The draft is a JSON snapshot of the purged entry: its deletion time, its tags and its plan
  // steps.
  auto draft = parse_json(*rows[0].purge_draft);
  ASSERT_TRUE(draft);
  EXPECT_EQ((*draft)["deletedAt"], kNow - TRASH_RETENTION_MS);
  EXPECT_EQ((*draft)["tags"], Json::array({"health"}));
  EXPECT_EQ((*draft)["planSteps"][0]["id"], "s1");

  // The attachment file is queued for deletion with its attachment and entry ids.
  EXPECT_EQ(count("SELECT count(*) FROM attachment_deletes WHERE file_name = 'att1.png' AND attachment_id = 'att1' "
                  "AND entry_id = 'goal'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_local_tombstones WHERE id = 'goal'"), 1);
  // The caller drains after its own work; the purge itself leaves the file queued.
  EXPECT_TRUE(std::filesystem::exists(attachments_dir / "att1.png"));
  drain_attachment_deletes(conn, attachments_dir);
  EXPECT_FALSE(std::filesystem::exists(attachments_dir / "att1.png"));

  // One millisecond later the other entry has expired too.
  clock.advance(1);
  auto again = purge();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_FALSE(exists("kept"));
}

// An entry one millisecond short of the cutoff must give false, leave no outbox row and leave no
// open transaction.
TEST_F(TrashPurge, NothingExpiredAnswersFalseAndChangesNothing) {
  set_push_ready();
  insert_entry("kept", "thought", "present");
  trash("kept", kNow - TRASH_RETENTION_MS + 1);
  auto purged = purge();
  ASSERT_TRUE(purged);
  EXPECT_FALSE(*purged);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_TRUE(exists("kept"));
  EXPECT_TRUE(outbox().empty());
}

TEST_F(TrashPurge, QueuesPurgesInEntryOrderAndSkipsCloudPurgedOrUntrackedEntries) {
  insert_entry("mapped-late", "thought", "present");
  insert_entry("cloud-purged", "thought", "present");
  insert_entry("unmapped", "thought", "present");
  insert_entry("mapped-early", "thought", "present");
  map_entry("mapped-late", "thought", 1, "a");
  map_entry("mapped-early", "thought", 1, "b");
  map_entry("cloud-purged", "thought", 1, "c");
  // A remote_purged_at value marks the entry as already purged in the cloud.
  exec("UPDATE cloud_entry_map SET remote_purged_at = 1 WHERE local_id = 'cloud-purged'");
  // The trash order differs from the insertion order, which lets the outbox order be checked
  // against entry order.
  for (const char* id : {"mapped-early", "cloud-purged", "unmapped", "mapped-late"}) trash(id, kStart);

  // Not ready to push: only mapped entries are tracked.
  auto purged = purge();
  ASSERT_TRUE(purged) << purged.error().display();
  EXPECT_TRUE(*purged);
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);

  std::vector<std::string> queued;
  for (const auto& r : outbox()) queued.push_back(r.local_id + " " + r.action);
  // mapped-late was inserted first, so it is queued first even though it was mapped and trashed
  // later.
  EXPECT_EQ(queued, (std::vector<std::string>{R"(mapped-late {"opType":"entry_purge"})",
                                              R"(mapped-early {"opType":"entry_purge"})"}));
  // The cloud-purged entry gets no tombstone; the other three, the unmapped one included, get one
  // each.
  EXPECT_EQ(count("SELECT count(*) FROM cloud_local_tombstones WHERE id = 'cloud-purged'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_local_tombstones"), 3);
}

// A purged parent's children lose it by the schema; a child that was in step with the cloud has nothing of its
// own to send for that (it would wait as pending for ever), one with its own change still waits.
TEST_F(TrashPurge, ChildrenOfAPurgedParentKeepTheirSyncState) {
  // Each case runs the same setup against the one fixture database.
  struct Case {
    std::string name;
    bool expired;  // purged by the expiry run, else by purge_trashed_entry
  };
  const Case cases[] = {{"expiry purge", true}, {"purge of one entry", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tables are cleared at the start of each loop pass, because both cases share the
    // fixture's database.
    exec("DELETE FROM entries");
    exec("DELETE FROM cloud_entry_map");
    exec("DELETE FROM cloud_outbox");
    exec("DELETE FROM cloud_local_tombstones");
    insert_entry("dream", "dream", "future");
    insert_entry("clean-goal", "goal", "future");
    insert_entry("changed-goal", "goal", "future");
    exec("UPDATE entries SET parent_id = 'dream' WHERE kind = 'goal'");
    map_entry("dream", "dream", 1, "v");
    for (const char* id : {"clean-goal", "changed-goal"}) map_entry(id, "goal", 1, "v");
    // The comparison sets dirty to 1 only for changed-goal and to 0 for the others.
    exec("UPDATE cloud_entry_map SET dirty = (local_id = 'changed-goal')");
    trash("dream", kStart);

    if (c.expired) {
      auto purged = purge();
      ASSERT_TRUE(purged) << purged.error().display();
    } else {
      auto purged = purge_trashed_entry(conn, "dream");
      ASSERT_TRUE(purged) << purged.error().display();
      // purge_trashed_entry answers the number of entries it removed.
      EXPECT_EQ(*purged, 1);
    }
    EXPECT_FALSE(exists("dream"));
    // The schema cleared both goals' parent_id when the dream was deleted.
    EXPECT_EQ(count("SELECT count(*) FROM entries WHERE parent_id IS NOT NULL"), 0);
    // Neither goal's dirty flag is touched by losing its parent.
    EXPECT_EQ(count("SELECT count(*) FROM cloud_entry_map WHERE local_id = 'clean-goal' AND dirty = 0"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM cloud_entry_map WHERE local_id = 'changed-goal' AND dirty = 1"), 1);
  }
}

TEST_F(TrashPurge, AFailureRollsBackTheWholeRun) {
  set_push_ready();
  insert_entry("first", "thought", "present");
  insert_entry("second", "thought", "present");
  map_entry("first", "thought", 1, "a");
  map_entry("second", "thought", 1, "b");
  trash("first", kStart);
  trash("second", kStart);
  // A stale tombstone with the same id makes the deletion's trigger fail.
  exec("INSERT INTO cloud_local_tombstones (id, kind, deleted_at) VALUES ('second', 'thought', 1)");

  // The run fails as a whole with a DATABASE error.
  auto purged = purge();
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().code(), "DATABASE");
  EXPECT_FALSE(conn.in_transaction());
  // "first" is still there, so the deletions before the failing one were rolled back too.
  EXPECT_TRUE(exists("first"));
  EXPECT_TRUE(exists("second"));
  EXPECT_TRUE(outbox().empty());
}

}  // namespace
}  // namespace tw
