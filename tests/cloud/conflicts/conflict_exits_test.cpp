// Every write either reaches the cloud or waits behind a conflict the person sees, and every such conflict
// offers an action that ends it: the refusals of a create the service may give, a child whose parent the cloud
// purged meanwhile, and a letter whose unlock time passed while the device was offline (that one settles itself).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/cloud_fixture.hpp"
#include "cloud/sync_test_ids.hpp"

namespace tw::test {
namespace {

using sync_test::sql_quote;

class ConflictExits : public SignedInCloudFixture {
 protected:
  void SetUp() override {
    SignedInCloudFixture::SetUp();
    // The first pull of an empty journal makes it ready to push.
    sync();
  }

  OrderedJson sync() {
    wait_for_runs();
    return ok("cloud_sync_now", "{}");
  }

  std::string create(const std::string& input) {
    return ok("create_entry", R"({"input":)" + input + "}")["id"].get<std::string>();
  }

  std::optional<Json> cloud_record(const std::string& id) {
    for (const Json& record : fake.records(account)) {
      if (record["id"] == id) return record;
    }
    return std::nullopt;
  }

  // The listed conflict of `entry`, or null.
  OrderedJson listed_conflict(const std::string& entry) {
    wait_for_runs();
    for (const auto& conflict : ok("cloud_list_conflicts", "{}")) {
      if (conflict["entryId"] == entry) return conflict;
    }
    return nullptr;
  }

  std::int64_t pending() {
    wait_for_runs();
    return ok("get_cloud_status", "{}")["pendingCount"].get<std::int64_t>();
  }

  // Settles the conflict of `entry` with `action`, which it must offer, and syncs until nothing is left to do.
  void settle(const std::string& entry, const std::string& action) {
    const OrderedJson conflict = listed_conflict(entry);
    ASSERT_TRUE(conflict.is_object()) << "no conflict listed for " << entry;
    EXPECT_EQ(json_text(conflict["allowedActions"]), R"(["useCloud","saveAsNew"])") << conflict.dump();
    ok("cloud_resolve_conflict",
       json_text(Json{{"conflictId", conflict["conflictId"].get<std::string>()}, {"action", action}}));
    sync();
    sync();
  }

  void expect_settled() {
    wait_for_runs();
    EXPECT_EQ(count("SELECT count(*) FROM cloud_conflicts"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 0);
    EXPECT_EQ(pending(), 0);
  }
};

// A create the service refuses for good waits behind a conflict with two ways out: keeping the words sends them
// again, taking the cloud's version (nothing) removes the entry here.
TEST_F(ConflictExits, ARefusedCreateOffersAWayOut) {
  struct Case {
    std::string status;
    std::string code;
    std::string action;
  };
  const std::vector<Case> cases = {
      {"conflict", "CONFLICT", "saveAsNew"},
      {"error", "SOMETHING_NEW", "saveAsNew"},
      {"conflict", "NOT_FOUND", "useCloud"},
      {"error", "INVALID_INPUT", "useCloud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.action);
    const std::string id = create(R"({"kind":"thought","title":"t )" + c.code + R"(","body":"b"})");
    fake.fail_op(OpFault{id, c.status, c.code, "", ""});
    sync();
    EXPECT_FALSE(cloud_record(id));
    settle(id, c.action);
    expect_settled();
    const auto record = cloud_record(id);
    const bool kept = c.action == "saveAsNew";
    EXPECT_EQ(record.has_value(), kept);
    EXPECT_EQ(count("SELECT count(*) FROM entries WHERE id = " + sql_quote(id)), kept ? 1 : 0);
    if (record) {
      EXPECT_EQ((*record)["title"], "t " + c.code);
    }
  }
}

// Another device purged the dream this device then set a goal under: the goal waits behind a conflict it can
// leave as a goal of its own.
TEST_F(ConflictExits, AChildOfAParentPurgedElsewhereIsHeldWithAWayOut) {
  const std::string dream = create(R"({"kind":"dream","title":"sail","body":"b","status":"active"})");
  sync();
  ASSERT_TRUE(cloud_record(dream));
  ASSERT_TRUE(fake.put_record(account, Json{{"recordType", "tombstone"},
                                            {"id", dream},
                                            {"kind", "dream"},
                                            {"deletedAt", fake.now_ms()},
                                            {"purgedAt", fake.now_ms()}}));
  const std::string goal =
      create(R"({"kind":"goal","title":"learn knots","body":"b","status":"active","parentId":")" + dream + R"("})");
  sync();
  sync();
  EXPECT_FALSE(cloud_record(goal));
  const OrderedJson conflict = listed_conflict(goal);
  ASSERT_TRUE(conflict.is_object());
  EXPECT_EQ(conflict["code"], "PARENT_DEPENDENCY");
  settle(goal, "saveAsNew");
  const auto record = cloud_record(goal);
  ASSERT_TRUE(record);
  EXPECT_TRUE((*record)["parentId"].is_null());
  EXPECT_EQ(query_text("SELECT coalesce(parent_id, 'none') FROM entries WHERE id = " + sql_quote(goal)), "none");
  EXPECT_EQ(count("SELECT count(*) FROM cloud_conflicts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE local_id = " + sql_quote(goal)), 0);
}

// Another device purged a dream and then changed a goal under it: the goal the cloud still files under the gone
// dream is taken here without a parent, by itself.
TEST_F(ConflictExits, AChangedChildOfAParentPurgedElsewhereStandsOnItsOwn) {
  const std::string dream = create(R"({"kind":"dream","title":"sail","body":"b","status":"active"})");
  const std::string goal =
      create(R"({"kind":"goal","title":"learn knots","body":"b","status":"active","parentId":")" + dream + R"("})");
  sync();
  auto record = cloud_record(goal);
  ASSERT_TRUE(record);
  ASSERT_TRUE(fake.put_record(account, Json{{"recordType", "tombstone"},
                                            {"id", dream},
                                            {"kind", "dream"},
                                            {"deletedAt", fake.now_ms()},
                                            {"purgedAt", fake.now_ms()}}));
  (*record)["title"] = "learn splices";
  ASSERT_TRUE(fake.put_record(account, *record));
  sync();
  sync();
  EXPECT_EQ(listed_conflict(goal), nullptr);
  EXPECT_EQ(query_text("SELECT title || ' ' || coalesce(parent_id, 'none') FROM entries WHERE id = " + sql_quote(goal)),
            "learn splices none");
  expect_settled();
}

// A letter sealed until three seconds from now and first sent five seconds later reaches the cloud by itself:
// built then, or built before (its first send held back by a transient refusal) and sent again.
TEST_F(ConflictExits, ALetterWhoseUnlockPassedOfflineReachesTheCloud) {
  for (const bool frozen_before : {false, true}) {
    SCOPED_TRACE(frozen_before ? "frozen before" : "built late");
    const std::int64_t now = clock.now_unix_ms();
    const std::string letter = create(
        R"({"kind":"letter","title":"To me","body":"secret","status":"sealed","unlockAt":)" +
        std::to_string(now + 3000) + "}");
    if (frozen_before) {
      fake.fail_op(OpFault{letter, "error", "RETRY", "", ""});
      (void)call("cloud_sync_now", "{}");
      wait_for_runs();
      ASSERT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE request IS NOT NULL AND local_id = " +
                      sql_quote(letter)),
                1);
    }
    clock.set(now + 5000);
    fake.set_now_ms(now + 5000);
    // A refused late seal holds the pass back once; the next one sends the letter.
    (void)call("cloud_sync_now", "{}");
    sync();
    sync();
    const auto record = cloud_record(letter);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["status"], "sealed");
    EXPECT_EQ((*record)["payload"]["body"], "secret");
    EXPECT_EQ(listed_conflict(letter), nullptr);
    // Readable here all along, as its unlock time has passed.
    EXPECT_EQ(query_text("SELECT body FROM entries WHERE id = " + sql_quote(letter)), "secret");
    // And it keeps the unlock time the cloud took, so it reads the same on every device.
    EXPECT_EQ(count("SELECT unlock_at FROM entries WHERE id = " + sql_quote(letter)),
              (*record)["unlockAt"].get<std::int64_t>());
    expect_settled();
  }
}

}  // namespace
}  // namespace tw::test
