// The push end to end: `cloud_sync_now` through the dispatcher against the loopback fake's library.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "cloud/sync_test_ids.hpp"

namespace tw::test {
namespace {

using sync_test::sql_quote;

constexpr std::string_view kPushRoute = "/rest/v1/rpc/sync_push";
constexpr std::string_view kTagRoute = "/rest/v1/rpc/tag_ops";
constexpr std::string_view kPullRoute = "/rest/v1/rpc/sync_pull";
constexpr std::int64_t kDay = 86'400'000;

class PushPass : public SignedInCloudFixture {
 protected:
  PushPass() : SignedInCloudFixture({"a@example.com", "alice", "pw-alice-123"}) {}

  void SetUp() override {
    SignedInCloudFixture::SetUp();
    // The first pull of an empty journal makes it ready to push: from here on every change is queued.
    sync();
    fake.clear_requests();
  }

  static std::string error_of(CloudErrorCode code) { return json_text(serialize_cloud_error(cloud_error(code))); }

  std::string create(const std::string& input) {
    return ok("create_entry", R"({"input":)" + input + "}")["id"].get<std::string>();
  }
  std::string thought(const std::string& title) {
    return create(R"({"kind":"thought","title":")" + title + R"(","body":"b"})");
  }

  // The "p_ops" (or the one "p_op") of every request to `route`, in order.
  std::vector<Json> sent_ops(std::string_view route) {
    std::vector<Json> out;
    for (const auto& request : fake.requests_to(route)) {
      const Json params = request.json();
      out.push_back(params.contains("p_ops") ? params["p_ops"] : Json::array({params["p_op"]}));
    }
    return out;
  }
  // The sync procedures called, in order; a pull once, at its first page.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& request : fake.requests()) {
      const std::string path = request.path();
      if (path == kPullRoute && request.json()["p_page_no"] != 1) continue;
      if (path == kPushRoute || path == kTagRoute || path == kPullRoute) out.push_back(path.substr(13));
    }
    return out;
  }
  std::optional<Json> cloud_record(const std::string& id) {
    for (const Json& record : fake.records(account)) {
      if (record["id"] == id) return record;
    }
    return std::nullopt;
  }
  std::string outbox(const std::string& local_id, const std::string& columns = "blocked") {
    return row("SELECT " + columns + " FROM cloud_outbox WHERE local_id = " + sql_quote(local_id));
  }
};

TEST_F(PushPass, TwoHundredFiftyOperationsGoAsThreeBatchesThenOnePull) {
  std::vector<std::string> ids;
  for (int n = 0; n < 250; ++n) ids.push_back(thought("t" + std::to_string(n)));

  auto summary = sync();

  EXPECT_EQ(calls(), (std::vector<std::string>{"sync_pull", "sync_push", "sync_push", "sync_push", "sync_pull"}));
  const auto batches = sent_ops(kPushRoute);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[1].size(), 100u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[0][0]["entryId"], ids[0]);
  EXPECT_EQ(batches[2][49]["entryId"], ids[249]);
  // Applied by the push; the follow-up pull brings them back and finds them current.
  EXPECT_EQ(summary["applied"], 250);
  EXPECT_EQ(summary["pendingCount"], 0);
  EXPECT_EQ(summary["conflictCount"], 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_entry_map WHERE remote_revision = 1 AND dirty = 0"), 250);
  EXPECT_EQ(fake.records(account).size(), 250u);
  EXPECT_EQ((*cloud_record(ids[7]))["title"], "t7");

  // Nothing queued: the next run pulls and sends nothing.
  fake.clear_requests();
  summary = sync();
  EXPECT_EQ(calls(), std::vector<std::string>{"sync_pull"});
  EXPECT_EQ(summary["applied"], 0);
}

// The service applied the batch, but its answer never came: the same bytes go again, the service answers
// "replayed", and the cloud holds one entry. Lost once, the call's own retry does it; lost three times, the next
// run.
TEST_F(PushPass, ALostReplyIsReplayedWithoutASecondEntry) {
  struct Case {
    int lost;
    int runs;
  };
  for (const Case c : {Case{1, 1}, Case{3, 2}}) {
    SCOPED_TRACE(c.lost);
    fake.clear_requests();
    const std::string id = thought("lost " + std::to_string(c.lost));
    fake.lose_replies("POST " + std::string(kPushRoute), c.lost);
    if (c.runs == 2) {
      EXPECT_EQ(sync_failure(), error_of(CloudErrorCode::Network));
      EXPECT_EQ(outbox(id, "request IS NOT NULL"), "1");
    }
    auto summary = sync();
    // Nothing applied twice: the push's answer and the pull that follows both find it done.
    EXPECT_EQ(summary["applied"], 0);
    EXPECT_GE(summary["replayed"].get<int>(), 2);
    EXPECT_EQ(summary["pendingCount"], 0);

    const auto sent = fake.requests_to(kPushRoute);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(c.lost + 1));
    for (const auto& again : sent) EXPECT_EQ(again.body, sent.front().body);
    EXPECT_EQ(outbox(id), "none");
    EXPECT_EQ(row("SELECT remote_revision FROM cloud_entry_map WHERE local_id = " + sql_quote(id)), "1");
    EXPECT_EQ((*cloud_record(id))["revision"], 1);
  }
  EXPECT_EQ(fake.records(account).size(), 2u);
}

TEST_F(PushPass, AConflictBlocksTheOperationAndAsksForAFullPull) {
  const std::string id = thought("shared");
  sync();
  ok("update_entry", R"({"id":")" + id + R"(","expectedRevision":1,"patch":{"title":"mine"}})");
  // Another device changes the entry after this run pulled and before it pushes.
  fake.on_next("POST " + std::string(kPullRoute), [&] {
    Json theirs = *cloud_record(id);
    theirs["title"] = "theirs";
    fake.put_record(account, theirs);
  });
  fake.clear_requests();

  auto summary = sync();

  EXPECT_EQ(summary["conflictCount"], 1);
  EXPECT_EQ(row("SELECT code FROM cloud_conflicts WHERE local_id = " + sql_quote(id)), "CONFLICT");
  EXPECT_EQ(outbox(id), "1");
  Json projection = Json::parse(row("SELECT remote_projection FROM cloud_conflicts WHERE local_id = " + sql_quote(id)));
  EXPECT_EQ(projection["title"], "theirs");
  EXPECT_EQ(projection["revision"], 2);
  // The follow-up pull read the whole library again.
  EXPECT_EQ(calls(), (std::vector<std::string>{"sync_pull", "sync_push", "sync_pull"}));
  EXPECT_EQ(fake.requests_to(kPullRoute).back().json()["p_cursor"], nullptr);
  EXPECT_EQ(row("SELECT title FROM entries WHERE id = " + sql_quote(id)), "mine");

  // Blocked: later runs leave it alone.
  fake.clear_requests();
  sync();
  EXPECT_TRUE(fake.requests_to(kPushRoute).empty());
}

TEST_F(PushPass, ARetryAfterOfTwoMinutesHoldsPushesBack) {
  const std::string id = thought("later");
  fake.script("POST " + std::string(kPushRoute), {503, {{"Retry-After", "120"}}, "{}"});

  EXPECT_EQ(sync_failure(), error_of(CloudErrorCode::CloudRequestFailed));
  // No retry inside the call: the service asked for more than ten seconds.
  EXPECT_EQ(fake.requests_to(kPushRoute).size(), 1u);
  EXPECT_TRUE(sleeper->waits().empty());
  EXPECT_EQ(row("SELECT push_retry_at FROM cloud_checkpoint"), std::to_string(kStart + 120'000));

  fake.clear_requests();
  clock.advance(119'000);
  EXPECT_EQ(sync_failure(), error_of(CloudErrorCode::TooManyAttempts));
  EXPECT_TRUE(fake.requests_to(kPushRoute).empty());
  // Held back without a follow-up pull: only the run's own.
  EXPECT_EQ(fake.requests_to(kPullRoute).size(), 1u);

  clock.advance(1'001);
  sync();
  EXPECT_EQ(fake.requests_to(kPushRoute).size(), 1u);
  EXPECT_EQ(outbox(id), "none");
}

// Three 503 replies with Retry-After 1 while the person goes on writing: the batch (two creates, an update, a
// trash) stays frozen, every operation that waits is counted, the gated sync says so, and the first sync after
// the gate sends the frozen requests unchanged and then what was written meanwhile.
TEST_F(PushPass, FrozenOperationsWaitOutTheAttemptGateAndAreCountedMeanwhile) {
  const std::string kept = thought("kept"), trashed = thought("trashed");
  sync();
  thought("new one");
  create(R"({"kind":"moment","title":"new two","body":"b"})");
  ok("update_entry", R"({"id":")" + kept + R"(","expectedRevision":1,"patch":{"title":"kept, edited"}})");
  ok("delete_entry", R"({"id":")" + trashed + R"("})");
  fake.clear_requests();
  for (int refusal = 0; refusal < 3; ++refusal) {
    fake.script("POST " + std::string(kPushRoute), {503, {{"Retry-After", "1"}}, "{}"});
  }

  const std::size_t waited = sleeper->waits().size();
  sleeper->hold();
  std::string failed;
  std::thread run([&] { failed = sync_failure(); });
  sleeper->await_waits(waited + 1);
  thought("written while the service refused");
  sleeper->release();
  sleeper->await_waits(waited + 2);
  sleeper->release();
  run.join();

  EXPECT_EQ(failed, error_of(CloudErrorCode::CloudRequestFailed));
  ASSERT_EQ(fake.requests_to(kPushRoute).size(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE request IS NOT NULL AND blocked = 0"), 4);
  EXPECT_EQ(ok("get_cloud_status", "{}")["pendingCount"], 5);
  EXPECT_EQ(sync_failure(), error_of(CloudErrorCode::TooManyAttempts));
  EXPECT_EQ(ok("get_cloud_status", "{}")["pendingCount"], 5);

  const std::string frozen = fake.requests_to(kPushRoute).front().json()["p_ops"].dump();
  clock.advance(1'000);
  auto summary = sync();
  EXPECT_EQ(summary["pendingCount"], 0);
  const auto sent = sent_ops(kPushRoute);
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_EQ(sent[3].size(), 5u);
  EXPECT_EQ(Json(std::vector<Json>(sent[3].begin(), sent[3].begin() + 4)).dump(), frozen);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 0);
  EXPECT_EQ(fake.records(account).size(), 5u);
}

TEST_F(PushPass, ARefusedCallMarksTheBatchForReconciliationWithASyncText) {
  const std::string id = thought("refused");
  fake.script("POST " + std::string(kPushRoute), {409, {}, R"({"code":"23505","message":"duplicate key"})"});

  const std::string failed = sync_failure();

  EXPECT_EQ(failed, json_text(serialize_cloud_error(CloudError{CloudErrorCode::Conflict, kSyncConflictMessage})));
  EXPECT_EQ(failed.find("账号资料"), std::string::npos);
  EXPECT_EQ(fake.requests_to(kPushRoute).size(), 1u);
  EXPECT_EQ(fake.requests_to(kPullRoute).back().json()["p_cursor"], nullptr);
  EXPECT_EQ(outbox(id, "reconcile_after_conflict"), "1");
}

TEST_F(PushPass, ATransientResultIsHeldBackForTheNextRun) {
  const std::string a = thought("a"), b = thought("b"), c = thought("c");
  fake.fail_op(OpFault{b, "error", "RETRY", "", ""});

  EXPECT_EQ(sync_failure(), error_of(CloudErrorCode::CloudRequestFailed));
  const auto first = sent_ops(kPushRoute);
  ASSERT_EQ(first.size(), 1u);  // b is not sent again in the same run
  EXPECT_EQ(first[0].size(), 3u);
  EXPECT_EQ(outbox(a), "none");
  EXPECT_EQ(outbox(c), "none");
  EXPECT_EQ(outbox(b, "blocked, request IS NOT NULL"), "0|1");

  fake.clear_requests();
  auto summary = sync();
  EXPECT_EQ(summary["applied"], 1);
  const auto again = sent_ops(kPushRoute);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(again[0].size(), 1u);
  EXPECT_EQ(json_text(again[0][0]), json_text(first[0][1]));
  EXPECT_EQ(fake.records(account).size(), 3u);
}

TEST_F(PushPass, AChildGoesOnceItsParentsCreateHasLanded) {
  const std::string dream = create(R"({"kind":"dream","title":"Marathon","status":"active"})");
  const std::string goal =
      create(R"({"kind":"goal","title":"Run","status":"active","parentId":")" + dream + R"("})");

  sync();

  const auto batches = sent_ops(kPushRoute);
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0]["entryId"], dream);
  ASSERT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1][0]["entryId"], goal);
  const std::string parent_remote =
      row("SELECT remote_id FROM cloud_entry_map WHERE local_id = " + sql_quote(dream));
  EXPECT_EQ(batches[1][0]["parentId"], parent_remote);
  EXPECT_EQ((*cloud_record(goal))["parentId"], parent_remote);
}

// Each conflict carries the whole cloud record: a batch of long entries answers far more than the general reply
// limit, and is still read and applied.
TEST_F(PushPass, AFiveMebibyteReplyOfConflictsIsApplied) {
  std::vector<std::string> ids;
  for (int n = 0; n < 100; ++n) ids.push_back(thought("long " + std::to_string(n)));
  sync();
  for (const auto& id : ids) {
    ok("update_entry", R"({"id":")" + id + R"(","expectedRevision":1,"patch":{"title":"mine"}})");
  }
  const std::string body(53'000, 'x');
  fake.on_next("POST " + std::string(kPullRoute), [&] {
    for (Json theirs : fake.records(account)) {
      theirs["payload"]["body"] = body;
      fake.put_record(account, std::move(theirs));
    }
  });

  auto summary = sync();

  EXPECT_EQ(summary["conflictCount"], 100);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_conflicts WHERE length(remote_projection) > 53000"), 100);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE blocked = 1"), 100);
}

// A tag operation travels alone through tag_ops and ends the pass; the follow-up pull confirms it.
TEST_F(PushPass, ATagRenameGoesAloneAndThePullFinishesIt) {
  const std::string a = create(R"({"kind":"thought","title":"a","tags":["work"]})");
  const std::string b = create(R"({"kind":"moment","title":"b","tags":["work","home"]})");
  sync();
  ok("rename_tag", R"({"from":"work","to":"job"})");
  const std::string later = thought("later");
  fake.clear_requests();

  auto summary = sync();

  EXPECT_EQ(calls(), (std::vector<std::string>{"sync_pull", "tag_ops", "sync_pull"}));
  const Json op = sent_ops(kTagRoute).at(0).at(0);
  EXPECT_EQ(op["opType"], "tag_rename");
  EXPECT_TRUE(op["expectedHeadCursor"].is_string());
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE kind = 'tag'"), 0);
  EXPECT_EQ(summary["pendingCount"], 1);
  EXPECT_EQ((*cloud_record(a))["tags"][0]["displayName"], "job");
  EXPECT_EQ((*cloud_record(b))["tags"].size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_conflicts"), 0);

  fake.clear_requests();
  sync();
  EXPECT_EQ(sent_ops(kPushRoute).at(0).at(0)["entryId"], later);
}

// A draft letter sealed while its batch waits to be sent again never leaves the device: the check runs before
// every attempt.
TEST_F(PushPass, ALetterSealedBeforeTheRetryIsNotSent) {
  const std::string letter = create(R"({"kind":"letter","title":"To me","body":"secret","status":"draft"})");
  fake.script("POST " + std::string(kPushRoute), {503, {}, "{}"});
  sleeper->hold();
  std::string failed;
  std::thread run([&] { failed = sync_failure(); });
  sleeper->await_waits(1);
  ok("update_entry", R"({"id":")" + letter + R"(","expectedRevision":1,"patch":{"status":"sealed","unlockAt":)" +
                         std::to_string(kStart + 30 * kDay) + "}}");
  sleeper->release();
  run.join();

  EXPECT_EQ(failed, json_text(serialize_cloud_error(CloudError{CloudErrorCode::Conflict, kSyncConflictMessage})));
  EXPECT_EQ(fake.requests_to(kPushRoute).size(), 1u);
  EXPECT_FALSE(cloud_record(letter));
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE local_id = " + sql_quote(letter) +
                  " AND reconcile_after_conflict = 1"),
            1);
}


// Tag operations that meet entries the cloud does not hold yet, or a cloud that moved on, settle by themselves:
// the device and the cloud end with the same tags, nothing waits and no conflict is left.
class TagSync : public PushPass {
 protected:
  std::vector<std::string> local_tags(const std::string& id) {
    std::vector<std::string> names;
    const auto entry = ok("get_entry", R"({"id":")" + id + R"("})");
    for (const auto& tag : entry["tags"]) names.push_back(tag.get<std::string>());
    std::ranges::sort(names);
    return names;
  }
  std::vector<std::string> cloud_tags(const std::string& id) {
    std::vector<std::string> names;
    const Json record = cloud_record(id).value_or(Json::object());
    for (const Json& tag : record.value("tags", Json::array())) {
      names.push_back(tag["displayName"].get<std::string>());
    }
    std::ranges::sort(names);
    return names;
  }
  // What another device's change makes of an entry's tags on the cloud.
  void put_cloud_tags(const std::string& id, const std::vector<std::string>& names) {
    Json record = *cloud_record(id);
    Json tags = Json::array();
    for (const std::string& name : names) tags.push_back(Json{{"displayName", name}, {"tagKey", name}});
    record["tags"] = std::move(tags);
    ASSERT_TRUE(fake.put_record(account, std::move(record)));
  }
  void expect_settled(const OrderedJson& summary, const std::vector<std::string>& ids) {
    EXPECT_EQ(summary["conflictCount"], 0);
    EXPECT_EQ(summary["pendingCount"], 0);
    EXPECT_EQ(count("SELECT count(*) FROM cloud_conflicts"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 0);
    for (const std::string& id : ids) EXPECT_EQ(local_tags(id), cloud_tags(id)) << id;
  }
};

struct UnpushedTagCase {
  const char* name;
  int entries;
  const char* command;
  const char* args;
  std::vector<std::string> tags_after;
};

class TagOpOnUnpushedEntries : public TagSync, public ::testing::WithParamInterface<UnpushedTagCase> {};

// A rename, merge or delete of a tag that entries not yet pushed carry waits for their creates and then goes on
// the snapshot that shows them.
TEST_P(TagOpOnUnpushedEntries, WaitsForTheCreatesAndReachesTheCloud) {
  const UnpushedTagCase& c = GetParam();
  // A pushed entry carries "kin", so that a rename to it is a merge.
  const std::string pushed = create(R"({"kind":"thought","title":"pushed","tags":["kin"]})");
  sync();
  std::vector<std::string> ids{pushed};
  for (int n = 0; n < c.entries; ++n) {
    ids.push_back(create(R"({"kind":"thought","title":"t)" + std::to_string(n) + R"(","tags":["family","work"]})"));
  }
  ok(c.command, c.args);

  sync();
  const auto summary = sync();

  expect_settled(summary, ids);
  EXPECT_EQ(cloud_tags(ids.back()), c.tags_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagOpOnUnpushedEntries,
    ::testing::Values(
        UnpushedTagCase{"Rename", 1, "rename_tag", R"({"from":"family","to":"clan"})", {"clan", "work"}},
        UnpushedTagCase{"Merge", 1, "rename_tag", R"({"from":"family","to":"kin"})", {"kin", "work"}},
        UnpushedTagCase{"Delete", 1, "delete_tag", R"({"name":"family"})", {"work"}},
        UnpushedTagCase{"RenameOf120", 120, "rename_tag", R"({"from":"family","to":"clan"})", {"clan", "work"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Tag operations queued one after another, each on what the one before left: every one is sent or found to have
// nothing to do, and the cloud ends with what this device shows. The entry's tags name the case's own tags.
TEST_F(TagSync, OperationsQueuedOneAfterAnotherAllSettle) {
  struct Case {
    const char* name;
    bool pushed_first;
    std::vector<std::pair<const char*, const char*>> commands;  // "{n}" stands for the case's number
    std::vector<const char*> tags_after;
  };
  const Case cases[] = {
      {"rename, then delete the new name, before the first push", false,
       {{"rename_tag", R"({"from":"kin{n}","to":"Home{n}"})"}, {"delete_tag", R"({"name":"Home{n}"})"}},
       {"travel{n}"}},
      {"rename, then rename back, before the first push", false,
       {{"rename_tag", R"({"from":"kin{n}","to":"Home{n}"})"}, {"rename_tag", R"({"from":"Home{n}","to":"kin{n}"})"}},
       {"kin{n}", "travel{n}"}},
      {"rename, then delete the new name, on a pushed entry", true,
       {{"rename_tag", R"({"from":"kin{n}","to":"Home{n}"})"}, {"delete_tag", R"({"name":"Home{n}"})"}},
       {"travel{n}"}},
      {"rename to a capitalised name, delete it, rename the rest", false,
       {{"rename_tag", R"({"from":"kin{n}","to":"Home{n}"})"},
        {"delete_tag", R"({"name":"Home{n}"})"},
        {"rename_tag", R"({"from":"travel{n}","to":"Away{n}"})"}},
       {"Away{n}"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(round++);
    const auto numbered = [&](std::string text) {
      for (auto at = text.find("{n}"); at != std::string::npos; at = text.find("{n}")) text.replace(at, 3, n);
      return text;
    };
    const std::string id = create(numbered(R"({"kind":"thought","title":"t","tags":["travel{n}","kin{n}"]})"));
    if (c.pushed_first) sync();
    for (const auto& [command, args] : c.commands) ok(command, numbered(args));

    // Each operation goes once the one before it is confirmed: a few syncs, never an endless wait.
    auto summary = sync();
    for (int more = 0; more < 6 && summary["pendingCount"] != 0; ++more) summary = sync();

    expect_settled(summary, {id});
    std::vector<std::string> expected;
    for (const char* name : c.tags_after) expected.push_back(numbered(name));
    EXPECT_EQ(cloud_tags(id), expected);
  }
}

// Another device renamed the tag first and gave it to one more entry: this device's rename goes again on the
// cloud's holders, and both sides end with the same tags.
TEST_F(TagSync, ARenameMetByAnotherDevicesRenameEndsWithTheCloudsTags) {
  const std::string a = create(R"({"kind":"thought","title":"a","tags":["family","work"]})");
  const std::string b = create(R"({"kind":"thought","title":"b","tags":["family"]})");
  const std::string c = create(R"({"kind":"thought","title":"c","tags":["x"]})");
  sync();
  put_cloud_tags(a, {"kin", "work"});
  put_cloud_tags(b, {"kin"});
  put_cloud_tags(c, {"family", "x"});
  ok("rename_tag", R"({"from":"family","to":"clan"})");

  sync();
  sync();
  const auto summary = sync();

  expect_settled(summary, {a, b, c});
  EXPECT_EQ(local_tags(a), (std::vector<std::string>{"kin", "work"}));
  EXPECT_EQ(local_tags(c), (std::vector<std::string>{"clan", "x"}));
}

// The service refuses the operation (a holder changed after its head cursor) or applies it while another device
// changes a member: the next syncs settle it without a conflict.
TEST_F(TagSync, ARefusedOrOvertakenOperationSettlesOnTheNextSyncs) {
  const std::string a = create(R"({"kind":"thought","title":"a","tags":["family"]})");
  const std::string b = create(R"({"kind":"thought","title":"b","tags":["family","work"]})");
  sync();
  ok("rename_tag", R"({"from":"family","to":"kin"})");
  fake.fail_op(OpFault{"", "conflict", "HEAD_CURSOR_MISMATCH", "", ""});
  sync();
  sync();
  auto summary = sync();
  expect_settled(summary, {a, b});
  EXPECT_EQ(cloud_tags(a), (std::vector<std::string>{"kin"}));

  ok("rename_tag", R"({"from":"kin","to":"clan"})");
  fake.on_next("POST " + std::string(kTagRoute), [&] { put_cloud_tags(b, {"clan", "later"}); });
  sync();
  summary = sync();
  expect_settled(summary, {a, b});
  EXPECT_EQ(local_tags(b), (std::vector<std::string>{"clan", "later"}));
}

}  // namespace
}  // namespace tw::test
