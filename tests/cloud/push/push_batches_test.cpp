// Push batches on a real journal: which queued operations go, the exact requests they freeze, that a frozen
// request is sent again unchanged and refused when it no longer matches its digest, the conflicts the device
// sees itself, and the limits of one batch.
#include "cloud/push/push_batches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cloud/sync_test_ids.hpp"
#include "commands/command_fixture.hpp"
#include "core/sha256.hpp"

namespace tw {
namespace {

const CloudError kIo{CloudErrorCode::Io, "无法读取或保存本机的云同步数据。"};
using namespace sync_test;
constexpr std::string_view kOtherLease = "0190f3a0-0000-7000-8000-00000000aa02";

class PushBatches : public test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // The journal pushes: every change is queued.
    exec("UPDATE cloud_checkpoint SET push_ready = 1");
  }

  // One build in its own transaction, committed when it succeeds and rolled back when it fails, as the push pass
  // does.
  CloudResult<std::vector<PushItem>> build(const PushHeldBack& held_back = {}, std::int64_t cutoff = kAll,
                                           std::string_view lease = kLease, std::int64_t now = 5'000) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto tx = sql::Transaction::begin(guard->conn(), sql::TxKind::Immediate);
    EXPECT_TRUE(tx);
    auto batch = build_push_batch(guard->conn(), lease, now, cutoff, held_back);
    if (batch) {
      EXPECT_TRUE(tx->commit());
    } else {
      tx->rollback();
    }
    return batch;
  }
  // The op ids of a batch that must build.
  std::vector<std::string> built(const PushHeldBack& held_back = {}, std::int64_t cutoff = kAll) {
    auto batch = build(held_back, cutoff);
    EXPECT_TRUE(batch) << (batch ? "" : cloud_error_code_name(batch.error().code));
    std::vector<std::string> ids;
    if (batch) {
      for (const PushItem& item : *batch) ids.push_back(item.request.value("opId", ""));
    }
    return ids;
  }

  std::string text(std::string_view sql) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto value = sql::query_opt_text(guard->conn(), sql);
    EXPECT_TRUE(value) << sql;
    return value && *value ? **value : "NULL";
  }
  std::string column(std::string_view name, std::string_view op_id) {
    return text("SELECT CAST(" + std::string(name) + " AS TEXT) FROM cloud_outbox WHERE op_id = " + sql_quote(op_id));
  }
  // The op ids of an entry's queued operations, oldest first.
  std::vector<std::string> ops_of(const std::string& local_id) { return op_ids("local_id = " + sql_quote(local_id)); }
  std::vector<std::string> op_ids(const std::string& where) {
    const std::string joined =
        text("SELECT group_concat(op_id, ' ') FROM (SELECT op_id FROM cloud_outbox WHERE " + where + " ORDER BY seq)");
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (joined != "NULL" && start <= joined.size()) {
      const std::size_t end = std::min(joined.find(' ', start), joined.size());
      ids.push_back(joined.substr(start, end - start));
      start = end + 1;
    }
    return ids;
  }
  std::int64_t seq_of(std::string_view op_id) {
    return count("SELECT seq FROM cloud_outbox WHERE op_id = " + sql_quote(op_id));
  }

  // A queued row written the way the journal writes one (its action digest over the exact text).
  void queue(std::string_view op_id, std::string_view local_id, std::string_view kind, std::string_view action,
             std::string_view extra_columns = "", std::string_view extra_values = "") {
    exec("INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest" + std::string(extra_columns) +
         ") VALUES (" + sql_quote(op_id) + ", " + sql_quote(local_id) + ", " + sql_quote(kind) + ", " + sql_quote(action) +
         ", " + sql_quote(sha256_hex(action)) + std::string(extra_values) + ")");
  }
  void map(std::string_view local_id, std::string_view remote_id, int revision, std::string_view sync_version) {
    exec("INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, sync_version, kind) VALUES (" +
         sql_quote(remote_id) + ", " + sql_quote(local_id) + ", " + std::to_string(revision) + ", " +
         sql_quote(sync_version) + ", 'thought')");
  }
  // What the push results do once the service confirmed an entry's create: the row goes, the entry is mapped.
  void acknowledge_create(const std::string& local_id, std::string_view remote_id) {
    exec("DELETE FROM cloud_outbox WHERE seq = (SELECT min(seq) FROM cloud_outbox WHERE local_id = " +
         sql_quote(local_id) + ")");
    map(local_id, remote_id, 1, "0190f3a0-0000-7000-8000-0000000000f1");
  }

  std::string new_entry(const std::string& input) { return ok("create_entry", R"({"input":)" + input + "}")["id"]; }
};

TEST_F(PushBatches, RequestsAreFrozenExactlyOnceWithTheirDigest) {
  const std::string parent_remote = "0190f3a0-0000-7000-8000-0000000000a1";
  const std::string update_remote = "0190f3a0-0000-7000-8000-0000000000a2";
  map("p-local", parent_remote, 3, "0190f3a0-0000-7000-8000-0000000000b1");
  map("u-local", update_remote, 7, "0190f3a0-0000-7000-8000-0000000000b2");
  queue("op-create", "c-local", "thought",
        R"({"_attachmentGeneration":"g1","_attachmentProjection":{"id":"a1"},"_attachmentVerification":"v",)"
        R"("opType":"entry_create","parentId":"p-local","title":"child"})");
  queue("op-update", "u-local", "goal", R"({"opType":"entry_update","title":"t"})");
  queue("op-step", "p-local", "goal",
        R"({"createdAt":5,"doneAt":null,"dueAt":null,"opType":"plan_step_upsert","position":1.0,"stepId":"s1",)"
        R"("title":"step"})",
        ", expected_revision, expected_sync_version", ", 4, '0190f3a0-0000-7000-8000-0000000000b9'");
  queue("op-tag", "op-tag", "tag", R"({"opType":"tag_rename","sourceTag":"old","targetTag":"new"})",
        ", expected_head", ", '0190f3a0-0000-7000-8000-0000000000c1'");

  struct Case {
    std::string op_id;
    std::string request;
    std::string digest;
    std::string expected_revision;
    std::string expected_sync_version;
  };
  const Case cases[] = {
      {"op-create",  // private members gone, the local id as entry id, the parent's cloud id, no token
       R"({"entryId":"c-local","opId":"op-create","opType":"entry_create",)"
       R"("parentId":"0190f3a0-0000-7000-8000-0000000000a1","title":"child"})",
       "288ca01fa62c879f6503b6611ecc8bae372c54033ddf0572b0d383e18ec3acde", "NULL", "NULL"},
      {"op-update",  // the token of the map row
       R"({"entryId":"0190f3a0-0000-7000-8000-0000000000a2","expectedRevision":7,)"
       R"("expectedSyncVersion":"0190f3a0-0000-7000-8000-0000000000b2","opId":"op-update",)"
       R"("opType":"entry_update","title":"t"})",
       "", "7", "0190f3a0-0000-7000-8000-0000000000b2"},
      {"op-step",  // the row's own token wins over the map's; a double stays a double
       R"({"createdAt":5,"doneAt":null,"dueAt":null,"entryId":"0190f3a0-0000-7000-8000-0000000000a1",)"
       R"("expectedRevision":4,"expectedSyncVersion":"0190f3a0-0000-7000-8000-0000000000b9","opId":"op-step",)"
       R"("opType":"plan_step_upsert","position":1.0,"stepId":"s1","title":"step"})",
       "57298b937688de709e36fd082f2bae51e0b6f1ffc416dc9780021aca741a4bcd", "4", "0190f3a0-0000-7000-8000-0000000000b9"},
      {"op-tag",  // no entry id, no token: the head cursor it expects
       R"({"expectedHeadCursor":"0190f3a0-0000-7000-8000-0000000000c1","opId":"op-tag","opType":"tag_rename",)"
       R"("sourceTag":"old","targetTag":"new"})",
       "", "NULL", "NULL"},
  };

  // The tag operation ends the first batch and travels alone in the next.
  auto first = build({}, kAll, kLease, 5'000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 3U);
  auto second = build({seq_of("op-create"), seq_of("op-update"), seq_of("op-step")}, kAll, kLease, 6'000);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1U);
  std::vector<PushItem> items = *first;
  items.push_back(second->front());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.op_id);
    EXPECT_EQ(column("request", c.op_id), c.request);
    EXPECT_EQ(column("digest", c.op_id), sha256_hex(c.request));
    if (!c.digest.empty()) {
      EXPECT_EQ(column("digest", c.op_id), c.digest);
    }
    EXPECT_EQ(column("lease_id", c.op_id), kLease);
    EXPECT_EQ(column("frozen_at", c.op_id), c.op_id == "op-tag" ? "6000" : "5000");
    EXPECT_EQ(column("expected_revision", c.op_id), c.expected_revision);
    EXPECT_EQ(column("expected_sync_version", c.op_id), c.expected_sync_version);
    EXPECT_EQ(json_text(items[i].request), c.request);  // written out again: the stored bytes
    EXPECT_EQ(items[i].seq, seq_of(c.op_id));
  }
  EXPECT_EQ(items[0].local_id, "c-local");
  EXPECT_EQ(items[0].kind, "thought");
  EXPECT_EQ(items[3].kind, "tag");
  // The stored action keeps what never leaves the device.
  EXPECT_NE(column("action", "op-create").find("_attachmentVerification"), std::string::npos);
}

TEST_F(PushBatches, OnlyTheOperationsThatMayLeaveNowAreChosen) {
  const std::string head = new_entry(R"({"kind":"thought","body":"three operations"})");
  ok("update_entry", R"({"id":")" + head + R"(","expectedRevision":1,"patch":{"body":"two"}})");
  ok("update_entry", R"({"id":")" + head + R"(","expectedRevision":2,"patch":{"body":"three"}})");
  const std::string blocked = new_entry(R"({"kind":"thought","body":"blocked"})");
  ok("update_entry", R"({"id":")" + blocked + R"(","expectedRevision":1,"patch":{"body":"behind"}})");
  exec("UPDATE cloud_outbox SET blocked = 1 WHERE op_id = " + sql_quote(ops_of(blocked)[0]));
  const std::string conflicted = new_entry(R"({"kind":"thought","body":"in conflict"})");
  exec("INSERT INTO cloud_conflicts (remote_id, local_id, code, remote_projection) VALUES ('r', " +
       sql_quote(conflicted) + ", 'CONFLICT', 'null')");
  const std::string legacy = new_entry(R"({"kind":"thought","body":"legacy"})");
  acknowledge_create(legacy, "0190f3a0-0000-7000-8000-0000000000a3");
  exec("UPDATE cloud_entry_map SET legacy_dirty = 1 WHERE local_id = " + sql_quote(legacy));
  ok("update_entry", R"({"id":")" + legacy + R"(","expectedRevision":1,"patch":{"body":"changed"}})");
  const std::string cursor_held = new_entry(R"({"kind":"thought","body":"tag cursor"})");
  exec("UPDATE cloud_outbox SET tag_cursor = 'c' WHERE local_id = " + sql_quote(cursor_held));
  const std::string reconciling = new_entry(R"({"kind":"thought","body":"reconciling"})");
  exec("UPDATE cloud_outbox SET reconcile_version = 'v' WHERE local_id = " + sql_quote(reconciling));
  const std::string held = new_entry(R"({"kind":"thought","body":"held back"})");
  const std::string unmapped_update = new_entry(R"({"kind":"thought","body":"no token yet"})");
  ok("update_entry", R"({"id":")" + unmapped_update + R"(","expectedRevision":1,"patch":{"body":"edit"}})");
  exec("DELETE FROM cloud_outbox WHERE op_id = " + sql_quote(ops_of(unmapped_update)[0]));
  const std::string parent =
      ok("get_or_create_journal", R"({"input":{"localDate":"2023-11-14","tzOffsetMinutes":0}})")["id"];
  const std::string child = new_entry(R"({"kind":"mood","mood":3,"parentId":")" + parent + R"("})");
  const std::string late = new_entry(R"({"kind":"thought","body":"after the cut-off"})");
  const std::int64_t cutoff = seq_of(ops_of(late)[0]) - 1;

  const PushHeldBack held_back = {seq_of(ops_of(held)[0])};
  EXPECT_EQ(built(held_back, cutoff), (std::vector<std::string>{ops_of(head)[0], ops_of(parent)[0]}));
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE request IS NOT NULL"), 2);
  // However often the pass builds, the held-back row stays out and the rest stays as it was.
  EXPECT_EQ(built(held_back, cutoff), (std::vector<std::string>{ops_of(head)[0], ops_of(parent)[0]}));

  // The parent's create confirmed: the head's next operation and the child go, the child under the parent's
  // cloud id.
  const std::string parent_remote = "0190f3a0-0000-7000-8000-0000000000a4";
  acknowledge_create(parent, parent_remote);
  exec("DELETE FROM cloud_outbox WHERE op_id = " + sql_quote(ops_of(head)[0]));
  exec("UPDATE cloud_outbox SET expected_revision = 1, expected_sync_version = 'v1' WHERE op_id = " +
       sql_quote(ops_of(head)[0]));
  auto batch = build(held_back, cutoff);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2U);
  EXPECT_EQ(batch->at(0).request.value("opId", ""), ops_of(head)[0]);
  EXPECT_EQ(batch->at(1).local_id, child);
  EXPECT_EQ(batch->at(1).request.value("parentId", ""), parent_remote);
  EXPECT_EQ(batch->at(1).request.value("entryId", ""), child);
}

TEST_F(PushBatches, TagOperationsTravelAloneAndOneAtATime) {
  exec("UPDATE cloud_checkpoint SET cursor = '0190f3a0-0000-7000-8000-0000000000c2'");
  const std::string first = new_entry(R"({"kind":"thought","body":"first"})");
  const std::string second = new_entry(R"({"kind":"thought","body":"second"})");
  const std::string tagged = new_entry(R"({"kind":"thought","body":"tagged","tags":["old"]})");
  acknowledge_create(tagged, "0190f3a0-0000-7000-8000-0000000000a5");
  ok("rename_tag", R"({"from":"old","to":"new"})");
  ok("rename_tag", R"({"from":"new","to":"newer"})");
  const std::vector<std::string> tags = op_ids("kind = 'tag'");
  ASSERT_EQ(tags.size(), 2U);
  ok("update_entry", R"({"id":")" + tagged + R"(","expectedRevision":)" +
                         std::to_string(count("SELECT revision FROM entries WHERE id = " + sql_quote(tagged))) +
                         R"(,"patch":{"body":"behind the tag operations"}})");

  // The entry operations fill the first batch; the tag operation ends it without being taken.
  EXPECT_EQ(built(), (std::vector<std::string>{ops_of(first)[0], ops_of(second)[0]}));
  const PushHeldBack sent = {seq_of(ops_of(first)[0]), seq_of(ops_of(second)[0])};
  // First among the candidates, it is a batch of exactly one, carrying the cursor it was queued against.
  auto alone = build(sent);
  ASSERT_TRUE(alone);
  ASSERT_EQ(alone->size(), 1U);
  EXPECT_EQ(alone->front().request.value("opId", ""), tags[0]);
  EXPECT_EQ(alone->front().request.value("expectedHeadCursor", ""), "0190f3a0-0000-7000-8000-0000000000c2");
  EXPECT_FALSE(alone->front().request.contains("entryId"));
  // While it waits, the later tag operation and the member's later operation wait behind it.
  PushHeldBack all = sent;
  all.insert(seq_of(tags[0]));
  EXPECT_EQ(built(all), std::vector<std::string>{});

  // Once the first has settled the next goes; without its head cursor it would wait for the tag preview,
  // skipped rather than reported.
  exec("DELETE FROM cloud_outbox WHERE op_id = " + sql_quote(tags[0]));
  EXPECT_EQ(built(all), std::vector<std::string>{tags[1]});
  exec("UPDATE cloud_outbox SET expected_head = NULL, request = NULL, digest = NULL WHERE op_id = " +
       sql_quote(tags[1]));
  EXPECT_EQ(built(all), std::vector<std::string>{});

  // A tag operation waits while one of its members still has an earlier operation queued.
  exec("DELETE FROM cloud_outbox WHERE op_id = " + sql_quote(tags[1]));
  const std::string fresh = new_entry(R"({"kind":"thought","body":"fresh","tags":["newer"]})");
  ok("rename_tag", R"({"from":"newer","to":"newest"})");
  ASSERT_EQ(op_ids("kind = 'tag'").size(), 1U);
  const std::vector<std::string> members_first = {ops_of(tagged)[0], ops_of(fresh)[0]};
  EXPECT_EQ(built(all), members_first);
  for (const std::string& op : members_first) all.insert(seq_of(op));
  EXPECT_EQ(built(all), std::vector<std::string>{});
}

TEST_F(PushBatches, AFrozenRequestIsSentAgainUnchangedAfterTheEntryChanged) {
  const std::string entry = new_entry(R"({"kind":"thought","body":"v1"})");
  acknowledge_create(entry, "0190f3a0-0000-7000-8000-0000000000a6");
  ok("update_entry", R"({"id":")" + entry + R"(","expectedRevision":1,"patch":{"body":"v2"}})");
  auto first = build({}, kAll, kLease, 5'000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1U);
  const std::string op = ops_of(entry)[0];
  const std::string frozen = column("request", op);
  EXPECT_NE(frozen.find(R"("expectedRevision":1,"expectedSyncVersion":"0190f3a0-0000-7000-8000-0000000000f1")"),
            std::string::npos)
      << frozen;

  // The entry changes again and a pull moves its cloud token; the lease is renewed.
  ok("update_entry", R"({"id":")" + entry + R"(","expectedRevision":2,"patch":{"body":"v3"}})");
  exec("UPDATE cloud_entry_map SET remote_revision = 2, sync_version = '0190f3a0-0000-7000-8000-0000000000f2'");
  auto again = build({}, kAll, kOtherLease, 9'000);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1U);
  EXPECT_EQ(json_text(again->front().request), frozen);
  EXPECT_EQ(column("request", op), frozen);
  EXPECT_EQ(column("digest", op), sha256_hex(frozen));
  EXPECT_EQ(column("lease_id", op), kLease);
  EXPECT_EQ(column("frozen_at", op), "5000");
  EXPECT_EQ(column("expected_revision", op), "1");
  EXPECT_EQ(column("expected_sync_version", op), "0190f3a0-0000-7000-8000-0000000000f1");
}

TEST_F(PushBatches, UnreadableLocalDataFailsTheWholeBuild) {
  struct Case {
    std::string name;
    bool frozen;         // whether the damaged row was sent before
    std::string damage;  // SQL run on that row
  };
  const Case cases[] = {
      {"frozen request changed", true,
       "UPDATE cloud_outbox SET request = json_set(request, '$.title', 'x') WHERE seq = ?"},
      {"frozen request without digest", true, "UPDATE cloud_outbox SET digest = NULL WHERE seq = ?"},
      {"action changed under its digest", false,
       "UPDATE cloud_outbox SET action = json_set(action, '$.x', 1) WHERE seq = ?"},
      {"a sync version but no revision", false,
       "UPDATE cloud_outbox SET action = '{\"opType\":\"entry_update\"}', action_digest = '" +
           sha256_hex(R"({"opType":"entry_update"})") + "', expected_sync_version = 'v', expected_revision = NULL "
           "WHERE seq = ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM cloud_outbox");
    const std::string fine = new_entry(R"({"kind":"thought","body":"fine"})");
    const std::string damaged = new_entry(R"({"kind":"thought","body":"damaged"})");
    const std::int64_t seq = seq_of(ops_of(damaged)[0]);
    ASSERT_EQ(built({seq_of(ops_of(fine)[0])}).size(), 1U);  // the damaged row is frozen now
    if (!c.frozen) exec("UPDATE cloud_outbox SET request = NULL, digest = NULL WHERE seq = " + std::to_string(seq));
    std::string damage = c.damage;
    damage.replace(damage.find('?'), 1, std::to_string(seq));
    exec(damage);
    const std::string frozen_before = text("SELECT group_concat(seq) FROM cloud_outbox WHERE request IS NOT NULL");

    auto batch = build();
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), kIo);
    // The fine row froze earlier in the same build; the rollback keeps nothing of it.
    EXPECT_EQ(text("SELECT group_concat(seq) FROM cloud_outbox WHERE request IS NOT NULL"), frozen_before);
  }
}

TEST_F(PushBatches, RefusalsSeenLocallyBecomeConflictsAndTheBatchGoesOn) {
  // A draft letter's content frozen for sending, then the letter sealed before it left.
  const std::string letter = new_entry(R"({"kind":"letter","body":"dear me"})");
  ASSERT_EQ(column("draft_content", ops_of(letter)[0]), "1");
  ASSERT_EQ(built().size(), 1U);
  ok("update_entry", R"({"id":")" + letter + R"(","expectedRevision":1,"patch":{"status":"sealed","unlockAt":)" +
                         std::to_string(kStart + 86'400'000) + "}}");
  // A create of an entry that the cloud holds meanwhile.
  const std::string known = new_entry(R"({"kind":"thought","body":"known"})");
  const std::string known_remote = "0190f3a0-0000-7000-8000-0000000000a7";
  map(known, known_remote, 1, "0190f3a0-0000-7000-8000-0000000000f1");
  const std::string other = new_entry(R"({"kind":"thought","body":"other"})");

  EXPECT_EQ(built(), std::vector<std::string>{ops_of(other)[0]});
  struct Case {
    std::string local_id;
    std::string remote_id;
    std::string code;
  };
  const Case cases[] = {
      {letter, letter, "SEALED"},  // never mapped: filed under the local id
      {known, known_remote, "ALREADY_EXISTS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(text("SELECT code || ' ' || local_id || ' ' || push_conflict FROM cloud_conflicts WHERE remote_id = " +
                   sql_quote(c.remote_id)),
              c.code + " " + c.local_id + " 1");
    EXPECT_EQ(column("blocked", ops_of(c.local_id)[0]), "1");
  }
  EXPECT_EQ(count("SELECT push_needs_pull FROM cloud_checkpoint"), 1);
  // Blocked and in conflict, neither entry sends anything more.
  EXPECT_EQ(built(), std::vector<std::string>{ops_of(other)[0]});
}

TEST_F(PushBatches, ABatchHoldsAtMostAHundredOperationsAndAMegabyteOfRequests) {
  // An unmapped entry's create: its request is the action plus "entryId" and "opId", so its length is known.
  const auto queue_sized = [&](const std::string& op_id, std::size_t length) {
    const std::size_t overhead =
        std::string(R"({"entryId":"","opId":"","opType":"entry_create","pad":""})").size() + 2 * op_id.size();
    queue(op_id, op_id, "thought",
          R"({"opType":"entry_create","pad":")" + std::string(length - overhead, 'x') + R"("})");
  };
  const auto small = [&](int n) {
    for (int i = 0; i < n; ++i) queue_sized("op-" + std::to_string(1000 + i), 80);
  };
  struct Case {
    std::string name;
    std::function<void()> queue_ops;
    std::vector<std::size_t> batch_sizes;
  };
  const Case cases[] = {
      {"100 fill one batch", [&] { small(100); }, {100}},
      {"101: one over the count", [&] { small(101); }, {100, 1}},
      {"exactly the byte limit together",
       [&] {
         queue_sized("op-a", 600'000);
         queue_sized("op-b", kPushBatchMaxBytes - 600'000);
       },
       {2}},
      {"one byte over the limit: the second waits, unfrozen",
       [&] {
         queue_sized("op-a", 600'000);
         queue_sized("op-b", kPushBatchMaxBytes - 600'000 + 1);
       },
       {1, 1}},
      {"a first request larger than the limit goes alone",
       [&] {
         queue_sized("op-a", 2'000'000);
         queue_sized("op-b", 100);
       },
       {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM cloud_outbox");
    c.queue_ops();
    PushHeldBack sent;
    std::vector<std::size_t> sizes;
    for (;;) {
      auto batch = build(sent);
      ASSERT_TRUE(batch);
      if (batch->empty()) break;
      std::size_t bytes = 0;
      for (const PushItem& item : *batch) {
        sent.insert(item.seq);
        bytes += json_text(item.request).size();
      }
      EXPECT_TRUE(batch->size() == 1 || bytes <= kPushBatchMaxBytes) << bytes;
      sizes.push_back(batch->size());
      if (sizes.size() == 1 && c.batch_sizes.size() > 1) {
        // What the size or count turned away stays fresh for the next batch.
        EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE request IS NULL"), 1);
      }
    }
    EXPECT_EQ(sizes, c.batch_sizes);
  }
}

}  // namespace
}  // namespace tw
