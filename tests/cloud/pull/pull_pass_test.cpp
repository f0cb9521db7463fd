// The pull end to end: `cloud_sync_now` through the dispatcher against the loopback fake's library.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "cloud/cloud_fixture.hpp"
#include "cloud/run/sync_run.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/sync_test_ids.hpp"
#include "cloud/wire_samples.hpp"
#include "core/uuid.hpp"
#include "support/image_samples.hpp"

namespace tw::test {
namespace {

using sync_test::sql_quote;
using sync_test::wire_entry;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kClockStart = 1'700'000'000'000;  // the fixture's clock and the fake's
constexpr std::string_view kPullRoute = "/rest/v1/rpc/sync_pull";
constexpr std::string_view kAckRoute = "/rest/v1/rpc/ack_cursor";

Json wire_tombstone(const std::string& id, const std::string& kind) {
  return Json{{"recordType", "tombstone"}, {"id", id}, {"kind", kind}, {"deletedAt", kClockStart - 5},
              {"purgedAt", kClockStart - 1}};
}

Json with(Json value, const std::function<void(Json&)>& change) {
  change(value);
  return value;
}

class PullPass : public SignedInCloudFixture {
 public:
  // For the arrangements of the table cases.
  using CloudFixture::clock;
  using CloudFixture::exec;
  using CloudFixture::ok;
  std::string lease_id() { return uuid_text(app.cloud().state_unlocked().session()->lease->lease_id); }

 protected:
  Json put(Json record) {
    auto stored = fake.put_record(account, std::move(record));
    EXPECT_TRUE(stored);
    return stored ? *stored : Json();
  }

  std::string device() { return *app.cloud().device_id(); }
  std::string column(const std::string& sql_column, const std::string& id) {
    return row("SELECT " + sql_column + " FROM entries WHERE id = " + sql_quote(id));
  }
  std::string checkpoint() {
    return row("SELECT cursor, ack_pending, pull_session_id, last_synced_at FROM cloud_checkpoint");
  }
};

TEST_F(PullPass, AnEmptyJournalTakesTheWholeLibraryThenOnlyItsChanges) {
  const std::string journal = new_uuid_v7_text(), dream = new_uuid_v7_text(), goal = new_uuid_v7_text(),
                    trashed = new_uuid_v7_text(), gone = new_uuid_v7_text(), letter = new_uuid_v7_text(),
                    thought = new_uuid_v7_text(), step = new_uuid_v7_text();
  // The child comes first in the log: the apply puts its parent in place before it.
  put(with(wire_entry(goal, "goal", "future", "Run"), [&](Json& e) {
    e["parentId"] = dream;
    e["status"] = "active";
    e["planSteps"] = Json::array({Json{{"id", step}, {"entryId", goal}, {"title", "5k"}, {"doneAt", nullptr},
                                       {"dueAt", nullptr}, {"position", 1.5}, {"createdAt", 1}, {"updatedAt", 2}}});
  }));
  put(with(wire_entry(dream, "dream", "future", "Marathon"), [](Json& e) { e["status"] = "active"; }));
  put(with(wire_entry(journal, "journal", "present", "Today"), [](Json& e) { e["localDate"] = "2023-11-13"; }));
  put(with(wire_entry(trashed, "memory", "past", "Old"), [](Json& e) { e["deletedAt"] = kClockStart - 9; }));
  put(wire_tombstone(gone, "memory"));
  put(with(wire_entry(letter, "letter", "future", "To me"), [](Json& e) {
    e["status"] = "sealed";
    e["unlockAt"] = kClockStart + 10 * kDay;
  }));
  put(with(wire_entry(thought, "thought", "present", "Idea"),
           [](Json& e) { e["tags"] = Json::array({Json{{"displayName", "work"}, {"tagKey", "work"}}}); }));

  const std::size_t connections = fake.connections();
  auto summary = sync();
  EXPECT_EQ(summary["pulled"], 7);
  EXPECT_EQ(summary["applied"], 7);
  // The run's requests (the pull, the acknowledgement) went over one connection.
  EXPECT_GE(fake.requests().size(), 2u);
  EXPECT_EQ(fake.connections() - connections, 1u);
  EXPECT_EQ(summary["lastSyncedAt"], kStart);
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 6);
  EXPECT_EQ(column("parent_id", goal), dream);
  EXPECT_EQ(row("SELECT id, title, position FROM plan_steps"), step + "|5k|1.5");
  EXPECT_EQ(column("deleted_at", trashed), std::to_string(kStart - 9));
  EXPECT_EQ(column("body", thought), "body of Idea");
  EXPECT_EQ(row("SELECT display_name FROM entry_tags"), "work");
  // The letter arrives sealed: its shell without the body.
  EXPECT_EQ(column("body", letter), "");
  EXPECT_EQ(row("SELECT withheld FROM cloud_entry_map WHERE remote_id = " + sql_quote(letter)), "1");
  EXPECT_EQ(row("SELECT remote_purged_at IS NOT NULL FROM cloud_entry_map WHERE remote_id = " +
                       sql_quote(gone)),
            "1");
  const std::string head = *fake.head_cursor(account);
  EXPECT_EQ(checkpoint(), head + "|0|NULL|" + std::to_string(kStart));
  EXPECT_EQ(fake.acked_cursors(account, device()), std::vector<std::string>{head});
  // The pages waited in a spool in the cloud folder, gone with the pull.
  for (const auto& item : std::filesystem::directory_iterator(cloud_dir())) {
    EXPECT_FALSE(item.path().filename().string().starts_with("pull-spool-")) << item.path();
  }
  const auto first = fake.requests_to(kPullRoute);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].json()["p_cursor"], nullptr);
  EXPECT_EQ(first[0].json()["p_limit"], 50);

  // Nothing changed: no session, nothing to acknowledge, and the pull still counts as a sync.
  fake.clear_requests();
  clock.advance(1000);
  summary = sync();
  EXPECT_EQ(summary["pulled"], 0);
  EXPECT_EQ(summary["lastSyncedAt"], kStart + 1000);
  EXPECT_EQ(fake.requests_to(kPullRoute).at(0).json()["p_cursor"], head);
  EXPECT_TRUE(fake.requests_to(kAckRoute).empty());

  // One change is exactly one applied record.
  put(with(wire_entry(thought, "thought", "present", "Better idea"),
           [](Json& e) { e["tags"] = Json::array({Json{{"displayName", "work"}, {"tagKey", "work"}}}); }));
  summary = sync();
  EXPECT_EQ(summary["pulled"], 1);
  EXPECT_EQ(summary["applied"], 1);
  EXPECT_EQ(column("title", thought), "Better idea");
  EXPECT_EQ(column("revision", thought), "2");
  EXPECT_EQ(row("SELECT remote_revision FROM cloud_entry_map WHERE remote_id = " + sql_quote(thought)), "2");
}

// The service withholds a sealed letter at its own clock; a device clock that runs ahead changes nothing.
TEST_F(PullPass, ASealedLetterOpensOnlyAtTheServicesClock) {
  const std::string letter = new_uuid_v7_text();
  const std::int64_t unlock = kStart + 10 * kDay;
  put(with(wire_entry(letter, "letter", "future", "To me"), [&](Json& e) {
    e["status"] = "sealed";
    e["unlockAt"] = unlock;
  }));
  // The device's clock runs a day ahead of the service's.
  clock.set(unlock - 1 + kDay);
  fake.set_now_ms(unlock - 1);
  sync();
  EXPECT_EQ(column("body", letter), "");

  clock.advance(2);
  fake.set_now_ms(unlock + 1);
  auto summary = sync();
  EXPECT_EQ(summary["applied"], 1);
  EXPECT_EQ(column("body", letter), "body of To me");
  EXPECT_EQ(row("SELECT withheld FROM cloud_entry_map WHERE remote_id = " + sql_quote(letter)), "0");
  // The withheld letter reaching its time asked for a full snapshot.
  EXPECT_EQ(fake.requests_to(kPullRoute).back().json()["p_cursor"], nullptr);
}

// A session that ends mid-way is fetched again from page 1, once; a second end fails the pull with nothing
// applied.
TEST_F(PullPass, AnEndedPullSessionRestartsOnce) {
  struct Case {
    const char* name;
    CloudErrorCode code;
    bool in_ok_body;
    bool twice;
  };
  const Case cases[] = {
      {"expired as an error reply", CloudErrorCode::PullSessionExpired, false, false},
      {"invalidated in a 200 body", CloudErrorCode::PullSessionInvalidated, true, false},
      {"expired twice", CloudErrorCode::PullSessionExpired, false, true},
  };
  for (int n = 0; n < 60; ++n) put(wire_entry(new_uuid_v7_text(), "thought", "present", "T" + std::to_string(n)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE cloud_checkpoint SET push_needs_pull = 1");  // a full snapshot of both pages every time
    fake.clear_requests();
    const std::string code(cloud_error_code_name(c.code));
    fake.end_pull_session_at_page(2, code, c.in_ok_body);
    if (c.twice) fake.end_pull_session_at_page(2, code, c.in_ok_body);
    const std::int64_t before = count("SELECT count(*) FROM entries");

    if (c.twice) {
      EXPECT_EQ(sync_failure(), cloud_error_json(c.code));
      EXPECT_EQ(count("SELECT count(*) FROM entries"), before);
    } else {
      EXPECT_EQ(sync()["pulled"], 60);
      EXPECT_EQ(count("SELECT count(*) FROM entries"), 60);
    }
    EXPECT_EQ(fake.requests_to(kPullRoute).size(), 4u);
  }
}

TEST_F(PullPass, AnAcknowledgementThatFailsAfterTheCommitIsSentByTheNextRun) {
  const std::string thought = new_uuid_v7_text();
  put(wire_entry(thought, "thought", "present", "Idea"));
  for (int i = 0; i < 3; ++i) fake.script("POST " + std::string(kAckRoute), ScriptedReply{503, {}, "{}"});

  EXPECT_EQ(sync_failure(), cloud_error_json(CloudErrorCode::CloudRequestFailed));
  const std::string head = *fake.head_cursor(account);
  EXPECT_EQ(column("title", thought), "Idea");
  EXPECT_EQ(row("SELECT cursor, ack_pending, last_synced_at FROM cloud_checkpoint"),
            head + "|1|" + std::to_string(kStart));
  EXPECT_TRUE(fake.acked_cursors(account, device()).empty());

  fake.clear_requests();
  clock.advance(1000);
  EXPECT_EQ(sync()["pulled"], 0);
  EXPECT_EQ(fake.acked_cursors(account, device()), std::vector<std::string>{head});
  // The pending cursor went before the next pull, which continued from it.
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 2u);
  std::vector<std::string> order;
  for (const auto& r : requests) {
    if (r.path() == kAckRoute || r.path() == kPullRoute) order.push_back(r.path());
  }
  EXPECT_EQ(order, (std::vector<std::string>{std::string(kAckRoute), std::string(kPullRoute)}));
  EXPECT_EQ(checkpoint(), head + "|0|NULL|" + std::to_string(kStart + 1000));
}

TEST_F(PullPass, AnExpiredLeaseIsRegisteredAgainAndPullsAFullSnapshot) {
  put(wire_entry(new_uuid_v7_text(), "thought", "present", "Idea"));
  sync();
  const std::string old_lease = lease_id();
  fake.expire_lease(account, device());
  fake.clear_requests();
  const std::size_t registrations = fake.registrations();

  EXPECT_EQ(sync()["replayed"], 1);  // the snapshot brings the known record again

  EXPECT_EQ(fake.registrations(), registrations + 1);
  const auto pulls = fake.requests_to(kPullRoute);
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_NE(pulls[0].json()["p_cursor"], nullptr);
  EXPECT_EQ(pulls[1].json()["p_cursor"], nullptr);
  EXPECT_NE(lease_id(), old_lease);
  EXPECT_EQ(row("SELECT lease_id FROM cloud_checkpoint"), lease_id());
}

// A photo the device's moment carries, pushed with it; answers the moment's id.
std::string pushed_moment_with_photo(PullPass& t) {
  const std::string moment = t.ok("create_entry", R"({"input":{"kind":"moment","title":"Lake","body":"b"}})")["id"];
  Json source = {{"type", "bytes"}, {"bytes", png_image(8, 8)}, {"fileName", "lake.png"}};
  t.ok("add_attachment", json_text(Json{{"input", Json{{"entryId", moment}, {"source", source}}}}));
  t.ok("cloud_sync_now", "{}");
  return moment;
}

// A purge queued here while the next pull is a full snapshot: the snapshot still lists the entry (and its
// photo), whose row is gone here. The pull goes on, the purge and the later words are sent.
TEST_F(PullPass, APurgeQueuedBeforeAFullSnapshotIsSentThoughTheSnapshotListsTheEntrysPhoto) {
  const std::string moment = pushed_moment_with_photo(*this);
  ok("delete_entry", R"({"id":")" + moment + R"("})");
  ok("purge_entry", R"({"id":")" + moment + R"("})");
  fake.expire_lease(account, device());
  const std::string later = ok("create_entry", R"({"input":{"kind":"thought","title":"later","body":"b"}})")["id"];

  const auto summary = sync();
  EXPECT_EQ(summary["pendingCount"], 0);
  EXPECT_EQ(summary["conflictCount"], 0);
  std::map<std::string, std::string> cloud;
  for (const Json& record : fake.records(account)) cloud[record["id"]] = record["recordType"];
  EXPECT_EQ(cloud[moment], "tombstone");
  EXPECT_EQ(cloud[later], "entry");
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 0);
  EXPECT_EQ(row("SELECT remote_purged_at IS NOT NULL FROM cloud_entry_map WHERE local_id = " + sql_quote(moment)),
            "1");
}

// Another device purged an entry this device holds clean: the local copy goes with its photo, nothing waits and
// nothing is left to restore.
TEST_F(PullPass, ACloudPurgeRemovesTheLocalCopyWithItsPhoto) {
  const std::string moment = pushed_moment_with_photo(*this);
  const std::string file = row("SELECT file_name FROM attachments WHERE entry_id = " + sql_quote(moment));
  put(wire_tombstone(moment, "moment"));

  const auto summary = sync();
  EXPECT_EQ(summary["applied"], 1);
  EXPECT_EQ(summary["pendingCount"], 0);
  EXPECT_EQ(summary["conflictCount"], 0);
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE id = " + sql_quote(moment)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_local_tombstones"), 0);
  EXPECT_EQ(ok("count_trash", "{}"), 0);  // a journal command, which also removes the queued file
  auto guard = lock_connection(db());
  ASSERT_TRUE(guard);
  EXPECT_FALSE(std::filesystem::exists(guard->attachments_dir() / file));
}

// This device purges a dream while another device edits its goal. The goal's new version stands on its own here,
// as it does once the purge is through (no parent to wait for), and the goal, in step with the cloud, has nothing
// left to send for the parent it lost.
TEST_F(PullPass, AChildEditedElsewhereWhileItsParentIsPurgedHereStandsOnItsOwn) {
  const std::string dream = ok("create_entry", R"({"input":{"kind":"dream","title":"Sea","body":"b"}})")["id"];
  const std::string goal =
      ok("create_entry", R"({"input":{"kind":"goal","title":"Swim","body":"b","parentId":")" + dream + R"("}})")["id"];
  ASSERT_EQ(sync()["pendingCount"], 0);
  for (Json record : fake.records(account)) {
    if (record["id"] != goal) continue;
    record["title"] = "Swim far";
    put(record);
  }
  ok("delete_entry", R"({"id":")" + dream + R"("})");
  ok("purge_entry", R"({"id":")" + dream + R"("})");

  const auto summary = sync();
  EXPECT_EQ(summary["conflictCount"], 0);
  EXPECT_EQ(summary["pendingCount"], 0);
  EXPECT_EQ(column("title", goal), "Swim far");
  EXPECT_EQ(column("parent_id", goal), "NULL");
  EXPECT_EQ(sync()["pendingCount"], 0);
  for (const Json& record : fake.records(account)) {
    if (record["id"] == dream) {
      EXPECT_EQ(record["recordType"], "tombstone");
    }
  }
}

// A restore that lands while the pages are fetched (no lock is held across the network) is found in the
// transaction: nothing of the pull is written.
TEST_F(PullPass, ARestoreBetweenFetchAndCommitAppliesNothing) {
  put(wire_entry(new_uuid_v7_text(), "thought", "present", "Idea"));
  const std::string before = checkpoint();
  fake.on_next("POST " + std::string(kPullRoute),
               [this] { exec("UPDATE cloud_checkpoint SET library_id = 'another-library'"); });

  EXPECT_EQ(sync_failure(), cloud_error_json(CloudErrorCode::LibraryChanged));
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);
  EXPECT_EQ(checkpoint(), before);
  EXPECT_TRUE(fake.acked_cursors(account, device()).empty());
}

// Every verdict of the outbox reconciliation, one entry each, settled in one pull.
TEST_F(PullPass, QueuedLocalChangesMeetThePulledRecords) {
  struct Case {
    const char* name;
    std::function<void(PullPass&, const std::string&)> arrange;  // after the entry is pulled and mapped
    bool purge;                                                   // the cloud purges instead of changing it
    const char* title;                                            // the local title afterwards
    const char* conflict;                                         // the conflict code, or "none"
    const char* blocked;                                          // the oldest op's blocked flag, or "none"
  };
  const auto edit = [](PullPass& t, const std::string& id) {
    t.ok("update_entry", R"({"id":")" + id + R"(","expectedRevision":1,"patch":{"title":"mine"}})");
  };
  const auto sent = [edit](std::int64_t ago, bool this_lease) {
    return [=](PullPass& t, const std::string& id) {
      edit(t, id);
      t.exec("UPDATE cloud_outbox SET request = action, frozen_at = " + std::to_string(t.clock.now_unix_ms() - ago) +
             ", lease_id = " + sql_quote(this_lease ? t.lease_id() : std::string(sync_test::kLease)) +
             " WHERE local_id = " + sql_quote(id));
    };
  };
  const Case cases[] = {
      {"nothing queued", nullptr, false, "cloud", "none", "none"},
      {"an unsent update", edit, false, "mine", "CONFLICT", "1"},
      {"an unsent update, purged on the cloud", edit, true, "mine", "TOMBSTONED", "1"},
      {"purged here as well",
       [](PullPass& t, const std::string& id) {
         t.ok("delete_entry", R"({"id":")" + id + R"("})");
         t.ok("purge_entry", R"({"id":")" + id + R"("})");
       },
       true, "none", "none", "none"},
      {"sent under this lease 89 days ago", sent(89 * kDay, true), false, "mine", "none", "0"},
      {"sent 90 days ago", sent(90 * kDay, true), false, "mine", "CONFLICT", "1"},
      {"sent under another lease", sent(kDay, false), false, "mine", "CONFLICT", "1"},
      {"a blocked operation",
       [edit](PullPass& t, const std::string& id) {
         edit(t, id);
         t.exec("UPDATE cloud_outbox SET blocked = 1 WHERE local_id = " + sql_quote(id));
       },
       false, "mine", "none", "1"},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ids.push_back(new_uuid_v7_text());
    put(wire_entry(ids.back(), "thought", "present", "first"));
  }
  sync();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].arrange) cases[i].arrange(*this, ids[i]);
    put(cases[i].purge ? wire_tombstone(ids[i], "thought") : wire_entry(ids[i], "thought", "present", "cloud"));
  }
  // A create whose answer was lost: the cloud holds exactly what was sent, at revision 1.
  const std::string created = ok("create_entry", R"({"input":{"kind":"thought","title":"new","body":"b"}})")["id"];
  exec("UPDATE cloud_outbox SET request = action, frozen_at = 5, lease_id = " + sql_quote(sync_test::kLease) +
       " WHERE local_id = " + sql_quote(created));
  Json action = Json::parse(row("SELECT action FROM cloud_outbox WHERE local_id = " + sql_quote(created)));
  Json record = wire_entry(created, "thought", "present", "new");
  for (const auto& [key, value] : action.items()) {
    if (record.contains(key)) record[key] = value;
  }
  record["updatedAt"] = record["createdAt"];
  put(record);

  // The pull alone: its requests stand in for frozen ones, which a push would send.
  SyncStages stages = default_sync_stages();
  stages.push = [](CloudGuard&, Db&, const Checkpoint&, SyncSummary&) {
    return CloudResult<std::optional<CloudErrorCode>>(std::nullopt);
  };
  app.cloud().sync_stages() = std::make_shared<const SyncStages>(std::move(stages));
  sync();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string& id = ids[i];
    EXPECT_EQ(column("title", id), cases[i].title);
    EXPECT_EQ(row("SELECT code FROM cloud_conflicts WHERE local_id = " + sql_quote(id)), cases[i].conflict);
    EXPECT_EQ(row("SELECT blocked FROM cloud_outbox WHERE local_id = " + sql_quote(id)), cases[i].blocked);
  }
  // Held back for the push's own answer: the next pull reads everything again.
  EXPECT_EQ(row("SELECT push_needs_pull FROM cloud_checkpoint"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE local_id = " + sql_quote(created)), 0);
  EXPECT_EQ(row("SELECT remote_revision FROM cloud_entry_map WHERE local_id = " + sql_quote(created)), "1");
}

}  // namespace
}  // namespace tw::test
