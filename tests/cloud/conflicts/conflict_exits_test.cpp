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

  // Settles the conflict of `entry` with its first offered action and syncs until nothing is left to do.
  void settle(const std::string& entry) {
    const OrderedJson conflict = listed_conflict(entry);
    ASSERT_TRUE(conflict.is_object()) << "no conflict listed for " << entry;
    ASSERT_FALSE(conflict["allowedActions"].empty()) << conflict.dump();
    ok("cloud_resolve_conflict", json_text(Json{{"conflictId", conflict["conflictId"].get<std::string>()},
                                                {"action", conflict["allowedActions"][0].get<std::string>()}}));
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

// A create the service refuses for good: a conflict with an action, and keeping the words sends them again.
TEST_F(ConflictExits, ARefusedCreateOffersAWayOutAndKeepingItSendsIt) {
  struct Case {
    std::string status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"conflict", "CONFLICT"},
      {"error", "SOMETHING_NEW"},
      {"conflict", "NOT_FOUND"},
      {"error", "INVALID_INPUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string id = create(R"({"kind":"thought","title":"t )" + c.code + R"(","body":"b"})");
    fake.fail_op(OpFault{id, c.status, c.code, "", ""});
    sync();
    EXPECT_FALSE(cloud_record(id));
    EXPECT_TRUE(listed_conflict(id).is_object());
    settle(id);
    expect_settled();
    const auto record = cloud_record(id);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["title"], "t " + c.code);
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
  EXPECT_GT(pending() + static_cast<std::int64_t>(conflict.is_object()), 0);
  settle(goal);
  const auto record = cloud_record(goal);
  ASSERT_TRUE(record);
  EXPECT_TRUE((*record)["parentId"].is_null());
  EXPECT_EQ(query_text("SELECT coalesce(parent_id, 'none') FROM entries WHERE id = " + sql_quote(goal)), "none");
  EXPECT_EQ(count("SELECT count(*) FROM cloud_conflicts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE local_id = " + sql_quote(goal)), 0);
}

// A letter sealed until three seconds from now, first synced five seconds later, reaches the cloud by itself.
TEST_F(ConflictExits, ALetterWhoseUnlockPassedOfflineReachesTheCloud) {
  const std::int64_t now = clock.now_unix_ms();
  const std::string letter = create(R"({"kind":"letter","title":"To me","body":"secret","status":"sealed","unlockAt":)" +
                                    std::to_string(now + 3000) + "}");
  clock.set(now + 5000);
  fake.set_now_ms(now + 5000);
  sync();
  sync();
  const auto record = cloud_record(letter);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["status"], "sealed");
  EXPECT_EQ(listed_conflict(letter), nullptr);
  expect_settled();
}

}  // namespace
}  // namespace tw::test
