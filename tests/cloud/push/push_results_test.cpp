// Push results on a real journal: the operations are queued by the commands and frozen by the push batches, then
// each answer of the service is applied in one transaction the way the push pass does (committed when it
// succeeds, rolled back when it fails), and the outbox, map, entry and conflict rows are read back.
#include "cloud/push/push_results.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cloud/cloud_fixture.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/sync_test_ids.hpp"
#include "commands/command_fixture.hpp"
#include "core/sha256.hpp"

namespace tw {
namespace {

// The exact error that every unreadable answer must produce, message included, because the tests
// compare whole CloudError values. kReply wraps it as the unexpected value that apply() returns
// when apply_push_result rejects a reply.
const CloudError kReplyError{CloudErrorCode::CloudReplyUnreadable, "无法读取云端响应，请稍后重试。"};
const std::unexpected<CloudError> kReply{kReplyError};
using namespace sync_test;

// Parses fixture JSON. Unparseable text records a failure that names the text and returns a null
// Json, so the test goes on and fails at its later expectations instead of stopping here.
Json parsed(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Drives build_push_batch and apply_push_result directly on a command-built journal, with no
// transport. Commands queue operations, frozen() takes one out of a batch, apply() answers it, and
// the text helpers read the outbox, map, entry and conflict rows back for comparison.
class PushResults : public test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // The journal starts out ready to push, so each command below queues its change in
    // cloud_outbox. AnOpenedLetterTakesTheCloudsOpeningTime clears this flag for a while to create
    // an entry without a queued create.
    exec("UPDATE cloud_checkpoint SET push_ready = 1");
  }

 public:
  // For the arrangements of the table cases.
  using CommandFixture::count;
  using CommandFixture::exec;
  using CommandFixture::ok;

  // create_entry answers with the new entry's id. id_arg builds the one-member argument used by
  // the delete, restore, purge and open commands.
  std::string new_entry(const std::string& input) { return ok("create_entry", R"({"input":)" + input + "}")["id"]; }
  std::string id_arg(const std::string& id) { return R"({"id":")" + id + R"("})"; }

  // The frozen item of the entry's (or tag operation's) oldest queued operation.
  PushItem frozen(const std::string& local_id) {
    // The lock and the immediate transaction mirror the push pass. The batch build records the
    // request it sends, and the commit below keeps that request, so later code can read it back
    // from cloud_outbox.
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto tx = sql::Transaction::begin(guard->conn(), sql::TxKind::Immediate);
    EXPECT_TRUE(tx);
    PushHeldBack held_back;
    // Items of other entries go into held_back, so the next build skips them and can reach
    // operations queued behind them. The eight rounds bound the search: a journal whose batches
    // never contain local_id cannot loop forever.
    for (int round = 0; round < 8; ++round) {
      auto batch = build_push_batch(guard->conn(), kLease, kStart, kAll, held_back);
      EXPECT_TRUE(batch) << (batch ? "" : cloud_error_code_name(batch.error().code));
      if (!batch || batch->empty()) break;
      for (const PushItem& item : *batch) {
        if (item.local_id == local_id) {
          // The commit happens only once the wanted item is found, so a failed search never keeps
          // its batch writes.
          EXPECT_TRUE(tx->commit());
          return item;
        }
        held_back.insert(item.seq);
      }
    }
    ADD_FAILURE() << "no operation of " << local_id << " left";
    return {};
  }

  // One result applied as the push pass applies it.
  CloudResult<PushOutcome> apply(const PushItem& item, const Json& result, std::int64_t server_now = kStart) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto tx = sql::Transaction::begin(guard->conn(), sql::TxKind::Immediate);
    EXPECT_TRUE(tx);
    auto outcome = apply_push_result(guard->conn(), item, result, server_now, kStart + 1);
    if (outcome) {
      EXPECT_TRUE(tx->commit());
    } else {
      tx->rollback();
    }
    return outcome;
  }

  // The acknowledgement of `item` as "applied".
  static Json applied(const PushItem& item, bool changed, std::int64_t revision, const std::string& version) {
    Json result = {{"opId", item.request["opId"]},
                   {"status", "applied"},
                   {"changed", changed},
                   {"revision", revision},
                   {"syncVersion", version}};
    if (item.request.contains("entryId")) result["entryId"] = item.request["entryId"];
    return result;
  }
  // Carries no opId or entryId, only what a refusal needs. Callers add sqlstate, message or
  // current where a case depends on them.
  static Json refused(const std::string& status, const std::string& code) {
    return {{"status", status}, {"code", code}};
  }

  // An entry whose create the service confirmed (revision 1, `kVersion1`); its cloud id is its local id.
  std::string mapped_entry(const std::string& input) {
    const std::string id = new_entry(input);
    const PushItem create = frozen(id);
    auto outcome = apply(create, applied(create, true, 1, kVersion1));
    EXPECT_EQ(outcome, PushOutcome::Applied);
    return id;
  }

  std::string text(const std::string& sql) { return query_text(sql); }
  // The map row of an entry: "remote revision version deleted purged dirty".
  std::string map_row(const std::string& id) {
    // query_text gives "NULL" when no row matches, so an entry that was never mapped reads "NULL"
    // rather than an empty text. A missing member shows as "-", for example id + " 1 " + kVersion1
    // + " - - 1".
    return text(
        "SELECT remote_id || ' ' || coalesce(remote_revision, '-') || ' ' || coalesce(sync_version, '-') || ' ' || "
        "coalesce(remote_deleted_at, '-') || ' ' || coalesce(remote_purged_at, '-') || ' ' || dirty "
        "FROM cloud_entry_map WHERE local_id = " +
        sql_quote(id));
  }
  // The queued operations of an entry, oldest first: "opType[:blocked][:token]".
  std::string ops(const std::string& id) {
    // group_concat over no rows is NULL, so an entry with nothing queued reads "NULL". An
    // operation holding a reconcile token reads like "entry_create:1/" followed by the version.
    return text(
        "SELECT group_concat(json_extract(action, '$.opType') || iif(blocked, ':blocked', '') || "
        "iif(reconcile_version IS NULL, '', ':' || reconcile_revision || '/' || reconcile_version) || "
        "iif(tag_cursor IS NULL, '', ':' || tag_cursor), ' ') FROM (SELECT * FROM cloud_outbox WHERE local_id = " +
        sql_quote(id) + " ORDER BY seq)");
  }
  // Looks a conflict up by the cloud id it is filed under and reports the local entry, the stored
  // code and push_conflict.
  std::string conflict(const std::string& remote_id) {
    return text("SELECT local_id || ' ' || code || ' ' || push_conflict FROM cloud_conflicts WHERE remote_id = " +
                sql_quote(remote_id));
  }
  // count() returns the flag itself, because the query yields the single column value.
  std::int64_t needs_pull() { return count("SELECT push_needs_pull FROM cloud_checkpoint"); }
  // Everything a result may write, as one text.
  std::string everything() {
    // Concatenates every column that an answer may write across the outbox, map, conflicts,
    // entries, local tombstones and checkpoint. Equal texts before and after an apply show that
    // the answer changed nothing at all.
    return text(
               "SELECT group_concat(seq || op_id || kind || action || coalesce(request, '') || blocked || "
               "coalesce(reconcile_version, '') || coalesce(tag_cursor, '') || "
               "coalesce(expected_revision, '') || coalesce(expected_sync_version, ''), '|') FROM cloud_outbox") +
           text(
               "SELECT group_concat(remote_id || local_id || coalesce(remote_revision, '') || "
               "coalesce(sync_version, '') || coalesce(remote_deleted_at, '') || coalesce(remote_purged_at, '') || "
               "dirty || withheld, '|') FROM cloud_entry_map") +
           text("SELECT group_concat(remote_id || local_id || code, '|') FROM cloud_conflicts") +
           text(
               "SELECT group_concat(id || revision || coalesce(deleted_at, '') || coalesce(opened_at, ''), '|') "
               "FROM entries") +
           text("SELECT group_concat(id, '|') FROM cloud_local_tombstones") +
           text("SELECT push_needs_pull || coalesce(push_retry_at, '') FROM cloud_checkpoint");
  }

  // A cloud entry as the service lists it.
  static Json cloud_entry(const std::string& id, const std::string& kind, std::int64_t revision,
                          const std::string& body, const std::string& extra = "") {
    // syncVersion is always kVersion2 and occurredAt is always kStart. body and extra are spliced
    // in raw, so a body must need no JSON escaping, and extra must start with a comma because it
    // is appended inside the closing brace.
    return parsed(R"({"recordType":"entry","id":")" + id + R"(","kind":")" + kind +
                  R"(","dimension":"present","revision":)" + std::to_string(revision) + R"(,"syncVersion":")" +
                  kVersion2 + R"(","title":"","occurredAt":)" + std::to_string(kStart) +
                  R"(,"occurredPrecision":"minute","starred":false,"createdAt":1,"updatedAt":2,"sealedLocked":false,)"
                  R"("payload":{"mode":"plaintext","body":")" +
                  body + R"(","bodyFormat":"plain","meta":{}},"tags":[],"planSteps":[])" + extra + "}");
  }
};

TEST_F(PushResults, AcknowledgedEntryOperationsLeaveTheOutboxAndHandTheirTokenOn) {
  // A create, then an update queued behind it without a token: the update inherits the create's.
  const std::string id = new_entry(R"({"kind":"thought","body":"first"})");
  // Queued while the create is still unanswered, this update has no expected token of its own yet.
  ok("update_entry", R"({"id":")" + id + R"(","expectedRevision":1,"patch":{"body":"second"}})");
  const PushItem create = frozen(id);
  EXPECT_EQ(apply(create, applied(create, true, 1, kVersion1)), PushOutcome::Applied);
  // dirty stays 1 because the update is still queued behind the acknowledged create.
  EXPECT_EQ(map_row(id), id + " 1 " + kVersion1 + " - - 1");  // dirty: the update waits
  EXPECT_EQ(text("SELECT expected_revision || ' ' || expected_sync_version FROM cloud_outbox WHERE local_id = " +
                 sql_quote(id)),
            "1 " + kVersion1);

  // Acknowledged as replayed, the outcome members read from "detail".
  const PushItem update = frozen(id);
  // The update was frozen after the create's answer, so its request carries the inherited revision
  // 1.
  EXPECT_EQ(update.request["expectedRevision"], 1);
  // A replayed answer nests changed and entryId under "detail", while revision and syncVersion
  // stay at the top level.
  Json replayed = {{"status", "replayed"},
                   {"revision", 2},
                   {"syncVersion", kVersion2},
                   {"detail", {{"changed", true}, {"entryId", id}}}};
  EXPECT_EQ(apply(update, replayed), PushOutcome::Replayed);
  // With the outbox empty for the entry, the map takes revision 2 and kVersion2 and is no longer
  // dirty.
  EXPECT_EQ(map_row(id), id + " 2 " + kVersion2 + " - - 0");
  EXPECT_EQ(ops(id), "NULL");

  // A later operation already frozen keeps the token it went out with.
  ok("update_entry", R"({"id":")" + id + R"(","expectedRevision":2,"patch":{"body":"third"}})");
  ok("update_entry", R"({"id":")" + id + R"(","expectedRevision":3,"patch":{"body":"fourth"}})");
  const PushItem third = frozen(id);
  // Makes the newest row, the "fourth" update, look already frozen: it gets a request, a matching
  // digest and an older token of 2/old. Applying the third update must then leave that token alone
  // instead of passing on 3/kVersion1.
  exec("UPDATE cloud_outbox SET request = '{}', digest = '" + sha256_hex("{}") +
       "', expected_revision = 2, expected_sync_version = 'old' WHERE seq = "
       "(SELECT max(seq) FROM cloud_outbox)");
  EXPECT_EQ(apply(third, applied(third, true, 3, kVersion1)), PushOutcome::Applied);
  EXPECT_EQ(text("SELECT expected_revision || ' ' || expected_sync_version FROM cloud_outbox"), "2 old");

  // Nothing changed on the cloud, but it stands where the request expected it: acknowledged, same token.
  const std::string other = mapped_entry(R"({"kind":"thought","body":"same"})");
  ok("update_entry", R"({"id":")" + other + R"(","expectedRevision":1,"patch":{"body":"same again"}})");
  const PushItem unchanged = frozen(other);
  // changed=false still counts as Applied here, because the cloud's revision 1 and version match
  // what the request expected, so no pull is requested.
  EXPECT_EQ(apply(unchanged, applied(unchanged, false, 1, kVersion1)), PushOutcome::Applied);
  EXPECT_EQ(map_row(other), other + " 1 " + kVersion1 + " - - 0");
  EXPECT_EQ(needs_pull(), 0);
}

TEST_F(PushResults, EachOperationAppliesItsOwnSideEffect) {
  struct Case {
    std::string name;
    std::function<std::string(PushResults&)> arrange;  // the entry whose oldest operation is answered
    std::function<Json(const PushItem&)> result;
    PushOutcome outcome;
    std::string map_after;    // "revision version deleted purged dirty"
    std::string entry_after;  // "deleted_at opened_at", or NULL when the entry is gone
    std::string ops_after;
  };
  // Deliberately earlier than kStart, so a trash time taken from the cloud can be told apart from
  // the local one written at kStart.
  static constexpr std::int64_t kCloudTrash = kStart - 500;
  // The service's acknowledgement of a delete, with the time the entry went into the cloud's trash.
  const auto trashed_in_cloud = [](const PushItem& item) {
    Json r = applied(item, true, 2, kVersion2);
    r["deletedAt"] = kCloudTrash;
    return r;
  };
  const Case cases[] = {
      {"delete takes the cloud's trash time",
       [](PushResults& t) {
         const std::string id = t.mapped_entry(R"({"kind":"thought","body":"x"})");
         t.ok("delete_entry", t.id_arg(id));
         return id;
       },
       trashed_in_cloud,
       PushOutcome::Applied, "2 " + kVersion2 + " " + std::to_string(kCloudTrash) + " - 0",
       std::to_string(kCloudTrash) + " -", "NULL"},
      {"delete of an entry restored meanwhile only marks the map row",
       [](PushResults& t) {
         const std::string id = t.mapped_entry(R"({"kind":"thought","body":"x"})");
         t.ok("delete_entry", t.id_arg(id));
         // The restore makes the entry live again before the delete is answered. The acknowledged
         // delete may then only set remote_deleted_at, and the map stays dirty for the queued
         // restore.
         t.ok("restore_entry", t.id_arg(id));
         return id;
       },
       trashed_in_cloud,
       PushOutcome::Applied, "2 " + kVersion2 + " " + std::to_string(kCloudTrash) + " - 1", "- -", "entry_restore"},
      {"delete with a later restore still queued keeps the local trash time",
       [](PushResults& t) {
         const std::string id = t.mapped_entry(R"({"kind":"thought","body":"x"})");
         t.ok("delete_entry", t.id_arg(id));
         t.ok("restore_entry", t.id_arg(id));
         // With a second delete queued after the restore, the entry keeps the local trash time
         // kStart, not the cloud's kCloudTrash.
         t.ok("delete_entry", t.id_arg(id));
         return id;
       },
       trashed_in_cloud,
       PushOutcome::Applied, "2 " + kVersion2 + " " + std::to_string(kCloudTrash) + " - 1",
       std::to_string(kStart) + " -", "entry_restore entry_delete"},
      {"restore clears the map's trash time only",
       [](PushResults& t) {
         const std::string id = t.mapped_entry(R"({"kind":"thought","body":"x"})");
         t.ok("delete_entry", t.id_arg(id));
         // The delete is answered first, so the restore becomes the oldest operation. Its answer
         // at revision 3 must clear the map's remote_deleted_at.
         const PushItem del = t.frozen(id);
         Json r = applied(del, true, 2, kVersion2);
         r["deletedAt"] = kCloudTrash;
         EXPECT_EQ(t.apply(del, r), PushOutcome::Applied);
         t.ok("restore_entry", t.id_arg(id));
         return id;
       },
       [&](const PushItem& item) { return applied(item, true, 3, kVersion1); }, PushOutcome::Applied,
       "3 " + kVersion1 + " - - 0", "- -", "NULL"},
      {"purge marks the map row and drops the local tombstone",
       [](PushResults& t) {
         const std::string id = t.mapped_entry(R"({"kind":"thought","body":"x"})");
         t.ok("delete_entry", t.id_arg(id));
         const PushItem del = t.frozen(id);
         Json r = applied(del, true, 2, kVersion2);
         r["deletedAt"] = kStart;
         EXPECT_EQ(t.apply(del, r), PushOutcome::Applied);
         // The purge follows an acknowledged delete, so the map already holds deletedAt kStart.
         // The replayed answer carries purgedAt kStart + 9 in detail, and applying it removes the
         // entry row and its local tombstone.
         t.ok("purge_entry", t.id_arg(id));
         return id;
       },
       [](const PushItem& item) {
         Json r = {{"status", "replayed"},
                   {"detail", {{"changed", false}, {"entryId", item.request["entryId"]}, {"purgedAt", kStart + 9}}}};
         return r;
       },
       PushOutcome::Replayed, "2 " + kVersion2 + " " + std::to_string(kStart) + " " + std::to_string(kStart + 9) + " 0",
       "NULL", "NULL"},
      {"an unchanged create waits for the next pull with the cloud's token",
       [](PushResults& t) { return t.new_entry(R"({"kind":"thought","body":"x"})"); },
       [](const PushItem& item) { return applied(item, false, 1, kVersion1); }, PushOutcome::Replayed, "NULL", "- -",
       "entry_create:1/" + kVersion1},
      {"an unchanged letter create is a conflict",
       [](PushResults& t) { return t.new_entry(R"({"kind":"letter","body":"dear"})"); },
       [](const PushItem& item) { return applied(item, false, 1, kVersion1); }, PushOutcome::Conflict, "NULL", "- -",
       "entry_create:blocked"},
      {"an unchanged update that the cloud moved past is a conflict",
       [](PushResults& t) {
         // The answer reports revision 2, but the request expected 1. changed=false therefore
         // cannot mean "already there", and the update is blocked.
         const std::string id = t.mapped_entry(R"({"kind":"thought","body":"x"})");
         t.ok("update_entry", R"({"id":")" + id + R"(","expectedRevision":1,"patch":{"body":"y"}})");
         return id;
       },
       [](const PushItem& item) { return applied(item, false, 2, kVersion1); }, PushOutcome::Conflict,
       "1 " + kVersion1 + " - - 1", "- -", "entry_update:blocked"},
      {"an acknowledged add whose attachment id is not the one sent is a conflict",
       [](PushResults& t) {
         const std::string id = t.mapped_entry(R"({"kind":"thought","body":"x"})");
         const std::string action =
             R"({"_attachmentGeneration":"g","attachmentId":"0190f3a0-0000-7000-8000-0000000000d1",)"
             R"("opType":"attachment_add"})";
         // Hand-inserts an attachment operation with the digest of its action text, next to the
         // mapped entry.
         t.exec("INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest) VALUES ('op-add', " +
                sql_quote(id) + ", 'thought', " + sql_quote(action) + ", " + sql_quote(sha256_hex(action)) + ")");
         // Marks the map row dirty to go with the hand-inserted operation, as the commands do when
         // they queue one.
         t.exec("UPDATE cloud_entry_map SET dirty = 1");
         return id;
       },
       [](const PushItem& item) {
         Json r = applied(item, true, 2, kVersion2);
         // The acknowledgement names a different attachment id from the one sent, so the result
         // becomes a conflict.
         r["attachmentId"] = "0190f3a0-0000-7000-8000-0000000000d2";
         return r;
       },
       PushOutcome::Conflict, "1 " + kVersion1 + " - - 1", "- -", "attachment_add:blocked"},
      {"an update the service is too old for goes back to the upload queue",
       [](PushResults& t) {
         const std::string id = t.mapped_entry(R"({"kind":"thought","body":"x"})");
         const std::string action =
             R"({"_attachmentGeneration":"g","attachmentId":"0190f3a0-0000-7000-8000-0000000000d1",)"
             R"("opType":"attachment_update"})";
         t.exec("INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest) VALUES ('op-up', " +
                sql_quote(id) + ", 'thought', " + sql_quote(action) + ", " + sql_quote(sha256_hex(action)) + ")");
         t.exec("UPDATE cloud_entry_map SET dirty = 1");
         return id;
       },
       [](const PushItem&) {
         // The sqlstate and message name attachment_update as unsupported. The operation is then
         // released: it leaves the outbox and the map is no longer dirty.
         Json r = refused("error", "INVALID_INPUT");
         r["sqlstate"] = "22023";
         r["message"] = "INVALID_INPUT: unsupported opType attachment_update";
         return r;
       },
       PushOutcome::Released, "1 " + kVersion1 + " - - 0", "- -", "NULL"},
      {"the same refusal of an add is a conflict",
       [](PushResults& t) {
         const std::string id = t.mapped_entry(R"({"kind":"thought","body":"x"})");
         const std::string action =
             R"({"_attachmentGeneration":"g","attachmentId":"0190f3a0-0000-7000-8000-0000000000d1",)"
             R"("opType":"attachment_add"})";
         t.exec("INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest) VALUES ('op-add-2', " +
                sql_quote(id) + ", 'thought', " + sql_quote(action) + ", " + sql_quote(sha256_hex(action)) + ")");
         t.exec("UPDATE cloud_entry_map SET dirty = 1");
         return id;
       },
       [](const PushItem&) { return refused("error", "SERVER_TOO_OLD"); }, PushOutcome::Conflict,
       "1 " + kVersion1 + " - - 1", "- -", "attachment_add:blocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves at most one conflict row behind; clearing them keeps one case from
    // affecting the next.
    exec("DELETE FROM cloud_conflicts");
    const std::string id = c.arrange(*this);
    const PushItem item = frozen(id);
    const auto outcome = apply(item, c.result(item));
    ASSERT_TRUE(outcome) << cloud_error_code_name(outcome.error().code);
    EXPECT_EQ(*outcome, c.outcome);
    const std::string map = map_row(id);
    // Strips the "id " prefix so the table can state the rest of the map row. "NULL" (no map row)
    // is compared as is.
    EXPECT_EQ(map == "NULL" ? map : map.substr(id.size() + 1), c.map_after);
    EXPECT_EQ(text("SELECT coalesce(deleted_at, '-') || ' ' || coalesce(opened_at, '-') FROM entries WHERE id = " +
                   sql_quote(id)),
              c.entry_after);
    EXPECT_EQ(ops(id), c.ops_after);
    // A conflict sets push_needs_pull. The flag is reset so that the next conflict case proves it
    // again.
    if (c.outcome == PushOutcome::Conflict) {
      EXPECT_EQ(needs_pull(), 1);
      exec("UPDATE cloud_checkpoint SET push_needs_pull = 0");
    }
  }
  // Only the purge case makes a local tombstone, and its Replayed answer must have dropped it.
  EXPECT_EQ(count("SELECT count(*) FROM cloud_local_tombstones"), 0);
}

TEST_F(PushResults, AnOpenedLetterTakesTheCloudsOpeningTime) {
  // With push not ready, the sealed letter is created without a queued create. The map row is
  // inserted by hand below, as if the cloud already held the letter at revision 1.
  exec("UPDATE cloud_checkpoint SET push_ready = 0");
  const std::string letter = new_entry(R"({"kind":"letter","body":"dear me","status":"sealed","unlockAt":)" +
                                       std::to_string(kStart + 1000) + "}");
  exec("UPDATE cloud_checkpoint SET push_ready = 1");
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, sync_version, kind) VALUES (" +
       sql_quote(letter) + ", " + sql_quote(letter) + ", 1, " + sql_quote(kVersion1) + ", 'letter')");
  // The clock is past unlockAt (kStart + 1000), so open_letter can proceed and queues an open.
  clock.set(kStart + 2000);
  ok("open_letter", id_arg(letter));
  const PushItem open = frozen(letter);
  Json result = applied(open, true, 2, kVersion2);
  // An acknowledged open must carry openedAt. The rejection rolls back, so the same frozen item is
  // answered again below.
  EXPECT_EQ(apply(open, result), kReply);  // no opening time
  result["openedAt"] = kStart + 1500;
  // opened_at takes the cloud's kStart + 1500, not the local clock's kStart + 2000.
  EXPECT_EQ(apply(open, result), PushOutcome::Applied);
  EXPECT_EQ(text("SELECT CAST(opened_at AS TEXT) FROM entries WHERE id = " + sql_quote(letter)),
            std::to_string(kStart + 1500));
  EXPECT_EQ(map_row(letter), letter + " 2 " + kVersion2 + " - - 0");
}

TEST_F(PushResults, TransientErrorsHoldTheOperationBackAndWriteNothing) {
  const std::string id = mapped_entry(R"({"kind":"thought","body":"x"})");
  ok("update_entry", R"({"id":")" + id + R"(","expectedRevision":1,"patch":{"body":"y"}})");
  const PushItem item = frozen(id);
  // One snapshot serves every case. Each held-back answer must leave all rows exactly as they
  // were, and the same frozen item is reused.
  const std::string before = everything();
  const std::pair<std::string, std::string> cases[] = {
      {"NETWORK", ""},
      {"RETRY", ""},
      {"ERROR", ""},
      {"TOO_MANY_ATTEMPTS", ""},
      {"CLOUD_REQUEST_FAILED", ""},
      {"CONFLICT", "40P01"},
      {"NOT_FOUND", "40001"},
      {"X", "55P03"},
      {"X", "57014"},
  };
  for (const auto& [code, state] : cases) {
    SCOPED_TRACE(code + " " + state);
    Json result = refused("error", code);
    // A listed sqlstate makes the answer transient even when its code, such as CONFLICT or
    // NOT_FOUND, would block on its own.
    if (!state.empty()) result["sqlstate"] = state;
    EXPECT_EQ(apply(item, result), PushOutcome::HeldBack);
    EXPECT_EQ(everything(), before);
  }
}

TEST_F(PushResults, RefusalsBecomeBlockingConflictsWithTheirStoredCode) {
  const std::pair<std::string, std::string> cases[] = {
      {"CONFLICT", "CONFLICT"},
      {"JOURNAL_DATE_CONFLICT", "JOURNAL_DATE_CONFLICT"},
      {"IDEMPOTENCY_KEY_REUSED", "IDEMPOTENCY_KEY_REUSED"},
      {"SOMETHING_NEW", "CLOUD_REQUEST_FAILED"},
      {"PARENT_DEPENDENCY", "CLOUD_REQUEST_FAILED"},  // a code of this device, never the service's
      {"BLOB_UNAVAILABLE", "CLOUD_REQUEST_FAILED"},
      {"SERVER_TOO_OLD", "CLOUD_REQUEST_FAILED"},
  };
  for (const auto& [code, stored] : cases) {
    SCOPED_TRACE(code);
    // Resets the flag so that each refusal is seen setting it.
    exec("UPDATE cloud_checkpoint SET push_needs_pull = 0");
    const std::string id = mapped_entry(R"({"kind":"thought","body":"x"})");
    ok("update_entry", R"({"id":")" + id + R"(","expectedRevision":1,"patch":{"body":"y"}})");
    const PushItem item = frozen(id);
    EXPECT_EQ(apply(item, refused("conflict", code)), PushOutcome::Conflict);
    // The stored code depends on the case. Codes outside the known set are stored as
    // CLOUD_REQUEST_FAILED, and push_conflict 1 marks the conflict as coming from a push.
    EXPECT_EQ(conflict(id), id + " " + stored + " 1");
    EXPECT_EQ(ops(id), "entry_update:blocked");
    EXPECT_EQ(needs_pull(), 1);
    // The frozen request stays as it went.
    EXPECT_EQ(text("SELECT request FROM cloud_outbox WHERE local_id = " + sql_quote(id)), json_text(item.request));
  }
  // Each known service code maps to a ConflictCode whose text is the code itself.
  for (const std::string_view code : {"SEALED", "TRASHED", "CONFLICT", "NOT_FOUND", "TOMBSTONED", "INVALID_INPUT",
                                      "E2EE_REQUIRED", "ALREADY_EXISTS", "DUPLICATE_REQUEST_ID", "HEAD_CURSOR_MISMATCH",
                                      "JOURNAL_DATE_CONFLICT", "LETTER_UNLOCK_IN_PAST", "IDEMPOTENCY_KEY_REUSED"}) {
    EXPECT_EQ(conflict_code_text(push_result_code(code)), code);
  }
  // An empty code, a lowercase status word and the name of a transport error all fall back to
  // CloudRequestFailed.
  for (const std::string_view code : {"", "TOMBSTONE_VS_LIVE_ENTRY", "conflict", "NETWORK"}) {
    EXPECT_EQ(push_result_code(code), ConflictCode::CloudRequestFailed) << code;
  }
}

TEST_F(PushResults, TheCloudsCurrentVersionSettlesOrRedirectsARefusal) {
  struct Case {
    std::string name;
    std::string kind;
    std::function<Json(const std::string& id)> current;
    std::string code;
    PushOutcome outcome;
    // For a JOURNAL_DATE_CONFLICT the current record is another cloud entry, so the conflict is
    // filed under that entry's id.
    bool filed_under_current;  // the conflict's remote id is the current record's, not the request's
  };
  const std::string elsewhere = "0190f3a0-0000-7000-8000-0000000000e1";
  const Case cases[] = {
      {"the cloud already holds this very create", "thought",
       [](const std::string& id) { return cloud_entry(id, "thought", 1, "same body"); }, "ALREADY_EXISTS",
       PushOutcome::Replayed, false},
      {"a later revision is another change", "thought",
       [](const std::string& id) { return cloud_entry(id, "thought", 2, "same body"); }, "ALREADY_EXISTS",
       PushOutcome::Conflict, false},
      {"other content", "thought", [](const std::string& id) { return cloud_entry(id, "thought", 1, "other body"); },
       "ALREADY_EXISTS", PushOutcome::Conflict, false},
      {"attachments on the cloud", "thought",
       [](const std::string& id) {
         return cloud_entry(id, "thought", 1, "same body",
                            R"(,"attachments":[{"id":"0190f3a0-0000-7000-8000-0000000000d1","entryId":")" + id +
                                R"(","blobId":"0190f3a0-0000-7000-8000-0000000000d2","objectKey":"u/a",)"
                                R"("sha256":"ab","codec":"plain","blobState":"available","kind":"image",)"
                                R"("originalName":"a.png","mime":"image/png","sizeBytes":12,"caption":"",)"
                                R"("position":3,"createdAt":5}])");
       },
       "ALREADY_EXISTS", PushOutcome::Conflict, false},
      {"a letter is never settled this way", "letter",
       [](const std::string& id) { return cloud_entry(id, "letter", 1, "same body", R"(,"status":"draft")"); },
       "ALREADY_EXISTS", PushOutcome::Conflict, false},
      {"another cloud entry holds the date", "thought",
       [&](const std::string&) { return cloud_entry(elsewhere, "thought", 3, "other"); }, "JOURNAL_DATE_CONFLICT",
       PushOutcome::Conflict, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears earlier cases' conflicts so the lookup by remote id finds only this case's row.
    exec("DELETE FROM cloud_conflicts");
    const std::string id = new_entry(R"({"kind":")" + c.kind + R"(","body":"same body"})");
    const PushItem item = frozen(id);
    Json result = refused("conflict", c.code);
    result["current"] = c.current(id);
    const auto outcome = apply(item, result);
    ASSERT_TRUE(outcome) << cloud_error_code_name(outcome.error().code);
    EXPECT_EQ(*outcome, c.outcome);
    if (c.outcome == PushOutcome::Replayed) {
      // The settled create takes the cloud record's revision 1 and kVersion2, and its
      // conflict-free outcome leaves nothing queued.
      EXPECT_EQ(map_row(id), id + " 1 " + kVersion2 + " - - 0");
      EXPECT_EQ(ops(id), "NULL");
      EXPECT_EQ(count("SELECT count(*) FROM cloud_conflicts"), 0);
    } else {
      EXPECT_EQ(conflict(c.filed_under_current ? elsewhere : id), id + " " + c.code + " 1");
      EXPECT_EQ(ops(id), "entry_create:blocked");
      // A conflicting create gets no map row; the blocked create keeps the entry's whole state.
      EXPECT_EQ(map_row(id), "NULL");
    }
  }

  // A different local entry already holds a conflict on the cloud entry named: filed under the request's id.
  exec("DELETE FROM cloud_conflicts");
  // Another local entry already holds the conflict on elsewhere. The new refusal must not take
  // over that row.
  exec("INSERT INTO cloud_conflicts (remote_id, local_id, code, remote_projection) VALUES (" + sql_quote(elsewhere) +
       ", 'someone-else', 'CONFLICT', 'null')");
  const std::string id = new_entry(R"({"kind":"thought","body":"dated"})");
  const PushItem item = frozen(id);
  Json result = refused("conflict", "JOURNAL_DATE_CONFLICT");
  result["current"] = cloud_entry(elsewhere, "thought", 3, "other");
  EXPECT_EQ(apply(item, result), PushOutcome::Conflict);
  EXPECT_EQ(conflict(id), id + " JOURNAL_DATE_CONFLICT 1");
  // The existing row is untouched: it keeps its local id and code and its push_conflict of 0.
  EXPECT_EQ(conflict(elsewhere), "someone-else CONFLICT 0");
}

TEST_F(PushResults, APurgeRefusedWhileTheCloudShowsItsTombstoneIsReplayed) {
  const std::string id = mapped_entry(R"({"kind":"thought","body":"x"})");
  ok("delete_entry", id_arg(id));
  const PushItem del = frozen(id);
  Json deleted = applied(del, true, 2, kVersion2);
  deleted["deletedAt"] = kStart;
  ASSERT_EQ(apply(del, deleted), PushOutcome::Applied);
  ok("purge_entry", id_arg(id));
  // Purging an entry the cloud knows leaves a local tombstone until the purge is acknowledged.
  ASSERT_EQ(count("SELECT count(*) FROM cloud_local_tombstones WHERE id = " + sql_quote(id)), 1);
  const PushItem purge = frozen(id);

  // A tombstone of another kind is not this entry's purge.
  Json result = refused("conflict", "NOT_FOUND");
  // The tombstone names the same id but another kind, so it does not show this entry's purge and
  // the refusal blocks it.
  result["current"] =
      parsed(R"({"recordType":"tombstone","id":")" + id + R"(","kind":"dream","deletedAt":5,"purgedAt":7})");
  EXPECT_EQ(apply(purge, result), PushOutcome::Conflict);
  EXPECT_EQ(conflict(id), id + " NOT_FOUND 1");
  EXPECT_EQ(ops(id), "entry_purge:blocked");
  // The same answer once the user let the purge go again.
  exec("DELETE FROM cloud_conflicts");
  // Clearing the conflict and the block stands for the user letting the purge go again. The same
  // frozen item is then answered once more.
  exec("UPDATE cloud_outbox SET blocked = 0");
  result["current"]["kind"] = "thought";
  EXPECT_EQ(apply(purge, result), PushOutcome::Replayed);
  // The map keeps the delete's trash time kStart and takes purgedAt 7 from the tombstone, not its
  // deletedAt 5.
  EXPECT_EQ(map_row(id), id + " 2 " + kVersion2 + " " + std::to_string(kStart) + " 7 0");
  EXPECT_EQ(count("SELECT count(*) FROM cloud_local_tombstones"), 0);
  EXPECT_EQ(ops(id), "NULL");
}

TEST_F(PushResults, TagOperationsKeepTheirCursorOrFinish) {
  struct Case {
    std::string name;
    bool with_member;
    std::function<Json(const PushItem&)> result;
    PushOutcome outcome;
    std::string ops_after;
    std::int64_t needs_pull;
  };
  const Case cases[] = {
      {"changed: kept with the batch cursor until the next pull", true,
       [&](const PushItem&) {
         return Json{
             {"status", "applied"}, {"changed", true}, {"headCursor", kOtherCursor}, {"batchCursor", kOtherCursor}};
       },
       PushOutcome::Applied, "tag_rename:" + kOtherCursor, 1},
      {"replayed change: the reply's cursor", true,
       [&](const PushItem& item) {
         return Json{{"status", "replayed"},
                     {"headCursor", kCursor},
                     {"cursor", kOtherCursor},
                     {"detail", {{"changed", true}, {"opType", item.request["opType"]}}}};
       },
       PushOutcome::Replayed, "tag_rename:" + kOtherCursor, 1},
      {"unchanged without members: finished", false,
       [&](const PushItem&) {
         return Json{{"status", "applied"}, {"changed", false}, {"headCursor", kCursor}, {"batchCursor", nullptr}};
       },
       PushOutcome::Applied, "NULL", 0},
      {"unchanged with members: the service changed none of them", true,
       [&](const PushItem&) {
         return Json{{"status", "applied"}, {"changed", false}, {"headCursor", kCursor}, {"batchCursor", nullptr}};
       },
       PushOutcome::Released, "requeued", 1},
      {"unchanged at another head", false,
       [&](const PushItem&) {
         return Json{{"status", "applied"}, {"changed", false}, {"headCursor", kOtherCursor}, {"batchCursor", nullptr}};
       },
       PushOutcome::Released, "requeued", 1},
      {"refused at its head cursor", true,
       [&](const PushItem& item) {
         return Json{{"opId", item.request["opId"]}, {"status", "conflict"}, {"code", "HEAD_CURSOR_MISMATCH"},
                     {"message", "moved on"}, {"current", nullptr}};
       },
       PushOutcome::Released, "requeued", 1},
  };
  // Numbering the tag names gives each case its own tag, so no case renames one that an earlier
  // case left on an entry.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE cloud_checkpoint SET push_needs_pull = 0");
    const std::string from = "old" + std::to_string(round);
    const std::string to = "new" + std::to_string(round++);
    const std::string member = mapped_entry(R"({"kind":"thought","body":"tagged","tags":[")" + from + R"("]})");
    ok("rename_tag", R"({"from":")" + from + R"(","to":")" + to + R"("})");
    // The rename is queued as a tag operation whose local_id identifies it in the outbox.
    const std::string op = text("SELECT local_id FROM cloud_outbox WHERE kind = 'tag' AND blocked = 0");
    if (!c.with_member) {
      // Without members the rename refers to no entry. The member rows are dropped, and the tagged
      // entry's map row is cleaned so it no longer waits on the operation.
      exec("DELETE FROM cloud_outbox_tag_members");
      exec("UPDATE cloud_entry_map SET dirty = 0");
    }
    // Fixes the head cursor the operation expects at kCursor, so answers carrying kCursor match it
    // and answers carrying kOtherCursor do not.
    exec("UPDATE cloud_outbox SET expected_head = " + sql_quote(kCursor) + " WHERE local_id = " + sql_quote(op));
    const PushItem item = frozen(op);
    ASSERT_EQ(item.kind, "tag");
    const auto outcome = apply(item, c.result(item));
    ASSERT_TRUE(outcome) << cloud_error_code_name(outcome.error().code);
    EXPECT_EQ(*outcome, c.outcome);
    // Reading "0 - - 11" means: not blocked, no frozen request, no expected head, op_id equal to
    // local_id, and a local_id other than the old one.
    if (c.ops_after == "requeued") {
      // Back in the queue as never sent, under a new id, for the next full snapshot to preview again; no conflict.
      EXPECT_EQ(text("SELECT blocked || ' ' || coalesce(request, '-') || ' ' || coalesce(expected_head, '-') || ' ' ||"
                     " (local_id = op_id) || (local_id <> " + sql_quote(op) + ") FROM cloud_outbox WHERE kind = 'tag'"),
                "0 - - 11");
      EXPECT_EQ(count("SELECT count(*) FROM cloud_conflicts"), 0);
    } else {
      EXPECT_EQ(ops(op), c.ops_after);
    }
    EXPECT_EQ(needs_pull(), c.needs_pull);
    // The last character of map_row is the dirty flag.
    if (c.with_member) {
      // The member stays dirty while the operation waits.
      EXPECT_EQ(map_row(member).back(), c.ops_after == "NULL" ? '0' : '1');
    }
    // Removes this case's operation and any conflict, so the next case's query finds only its own
    // tag operation.
    exec("DELETE FROM cloud_outbox WHERE kind = 'tag'");
    exec("DELETE FROM cloud_conflicts");
  }
}

TEST_F(PushResults, AMissingOrMalformedMemberIsCloudReplyAndNothingIsApplied) {
  const std::string id = mapped_entry(R"({"kind":"goal","body":"x","status":"active"})");
  ok("update_entry", R"({"id":")" + id + R"(","expectedRevision":1,"patch":{"body":"y"}})");
  const PushItem update = frozen(id);
  const std::string before = everything();
  // Starts from a valid acknowledgement of revision 2 and changes one member, so each case fails
  // for a single reason.
  const auto with = [&](std::function<void(Json&)> change) {
    Json result = applied(update, true, 2, kVersion2);
    change(result);
    return result;
  };
  const std::pair<std::string, Json> cases[] = {
      {"no status", with([](Json& r) { r.erase("status"); })},
      {"unknown status", with([](Json& r) { r["status"] = "done"; })},
      {"conflict without code", Json{{"status", "conflict"}}},
      {"error with a numeric code", Json{{"status", "error"}, {"code", 40}}},
      {"no boolean changed", with([](Json& r) { r["changed"] = 1; })},
      {"another entry", with([](Json& r) { r["entryId"] = "0190f3a0-0000-7000-8000-0000000000e9"; })},
      {"replayed without detail", with([](Json& r) { r["status"] = "replayed"; })},
      {"revision 0", with([](Json& r) { r["revision"] = 0; })},
      {"revision 2.0", with([](Json& r) { r["revision"] = 2.0; })},
      {"sync version not a UUID", with([](Json& r) { r["syncVersion"] = "v2"; })},
      {"sync version nil", with([](Json& r) { r["syncVersion"] = "00000000-0000-0000-0000-000000000000"; })},
      {"current unreadable", Json{{"status", "conflict"}, {"code", "CONFLICT"}, {"current", {{"recordType", "x"}}}}},
  };
  for (const auto& [name, result] : cases) {
    SCOPED_TRACE(name);
    // Each rejection rolls back inside apply(), which everything() confirms.
    EXPECT_EQ(apply(update, result), kReply);
    EXPECT_EQ(everything(), before);
  }

  // The UUID forms a reply may use are kept as received.
  for (const std::string form : {"0190F3A0-0000-7000-8000-0000000000F2", "{0190f3a0-0000-7000-8000-0000000000f2}",
                                 "urn:uuid:0190f3a0-0000-7000-8000-0000000000f2", "0190f3a000007000800000000000f2f2"}) {
    // Upper case, braces, the urn prefix and the unhyphenated form are all accepted and returned
    // unchanged, not normalised.
    EXPECT_EQ(reply_text_value(Json(form)), form);
  }
  for (const Json& bad : {Json(""), Json(5), Json(nullptr), Json("0190f3a0-0000-7000-8000-0000000000f")}) {
    // An empty text, a number, null and a UUID one digit short are all rejected.
    EXPECT_EQ(reply_text_value(bad), kReply) << bad.dump();
  }

  // Outcome members that the operation needs.
  const std::string goal = mapped_entry(R"({"kind":"goal","body":"g","status":"active"})");
  // Adding a plan step to the mapped goal queues a plan_step_upsert.
  ok("add_plan_step", R"({"input":{"goalId":")" + goal + R"(","title":"step"}})");
  const PushItem step = frozen(goal);
  ASSERT_EQ(step.request["opType"], "plan_step_upsert");
  Json step_result = applied(step, true, 2, kVersion2);
  // Its acknowledgement must echo stepId; copying the request's stepId makes the same answer
  // valid.
  EXPECT_EQ(apply(step, step_result), kReply);  // no step id
  step_result["stepId"] = step.request["stepId"];
  EXPECT_EQ(apply(step, step_result), PushOutcome::Applied);

  const std::string trashed = mapped_entry(R"({"kind":"thought","body":"t"})");
  ok("delete_entry", id_arg(trashed));
  const PushItem del = frozen(trashed);
  // An acknowledged delete without deletedAt is rejected as unreadable.
  EXPECT_EQ(apply(del, applied(del, true, 2, kVersion2)), kReply);  // no deletedAt

  // Tag answers.
  mapped_entry(R"({"kind":"thought","body":"tagged","tags":["lonely"]})");
  ok("rename_tag", R"({"from":"lonely","to":"alone"})");
  const std::string op = text("SELECT local_id FROM cloud_outbox WHERE kind = 'tag'");
  // As in TagOperationsKeepTheirCursorOrFinish, the expected head is fixed at kCursor so the
  // cursor checks have a value to compare against.
  exec("UPDATE cloud_outbox SET expected_head = " + sql_quote(kCursor) + " WHERE local_id = " + sql_quote(op));
  const PushItem tag = frozen(op);
  const std::pair<std::string, Json> tag_cases[] = {
      {"no head cursor", Json{{"status", "applied"}, {"changed", false}, {"batchCursor", nullptr}}},
      {"batch cursor other than the head",
       Json{{"status", "applied"}, {"changed", true}, {"headCursor", kCursor}, {"batchCursor", kOtherCursor}}},
      {"unchanged without batch cursor", Json{{"status", "applied"}, {"changed", false}, {"headCursor", kCursor}}},
      {"replayed of another op type", Json{{"status", "replayed"},
                                           {"headCursor", kCursor},
                                           {"cursor", kCursor},
                                           {"detail", {{"changed", false}, {"opType", "tag_delete"}}}}},
      {"replayed without cursor", Json{{"status", "replayed"},
                                       {"headCursor", kCursor},
                                       {"detail", {{"changed", false}, {"opType", "tag_rename"}}}}},
  };
  // A new snapshot is needed because freezing the tag operation wrote its request.
  const std::string tag_before = everything();
  for (const auto& [name, result] : tag_cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(apply(tag, result), kReply);
    EXPECT_EQ(everything(), tag_before);
  }
}

// The two writes of the push pass after a failed call, against a signed-in client.
class PushPassWrites : public test::SignedInCloudFixture {
 protected:
  // Clears every flag the two writes can set, so written() starts out as "- 0 000" once three
  // entries are queued.
  void SetUp() override {
    SignedInCloudFixture::SetUp();
    exec("UPDATE cloud_checkpoint SET push_ready = 1, push_needs_pull = 0, push_retry_at = NULL");
  }

  // Loads the checkpoint as the run would see it, through the signed-in session. The two writes
  // compare against this value.
  Checkpoint stored_checkpoint() {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto checkpoint = load_checkpoint(guard->conn(), *app.cloud().state_unlocked().session());
    EXPECT_TRUE(checkpoint);
    return checkpoint ? *checkpoint : Checkpoint{};
  }

  // Reads push_retry_at, push_needs_pull and each outbox row's reconcile_after_conflict flag in
  // seq order. For example, "42 1 110" means retry at 42, a pull needed, and the first two rows
  // marked.
  std::string written() {
    auto guard = lock_connection(db());
    auto value =
        sql::query_opt_text(guard->conn(),
                            "SELECT coalesce(push_retry_at, '-') || ' ' || push_needs_pull || ' ' || "
                            "(SELECT coalesce(group_concat(reconcile_after_conflict, ''), '') FROM "
                            "(SELECT reconcile_after_conflict FROM cloud_outbox ORDER BY seq)) FROM cloud_checkpoint");
    EXPECT_TRUE(value);
    return value && *value ? **value : "NULL";
  }
};

TEST_F(PushPassWrites, EachWriteChecksTheRunsCheckpointFirst) {
  for (const std::string body : {"a", "b", "c"})
    ok("create_entry", R"({"input":{"kind":"thought","body":")" + body + R"("}})");
  std::vector<PushItem> items;
  {
    auto guard = lock_connection(db());
    auto seqs = sql::query(guard->conn(), "SELECT seq FROM cloud_outbox ORDER BY seq");
    ASSERT_TRUE(seqs);
    while (*seqs->step()) items.push_back(PushItem{"", "thought", Json::object(), *seqs->get_int(0)});
  }
  ASSERT_EQ(items.size(), 3U);
  // The first two items are marked and the third is not, so an unmarked row shows in written().
  const std::span<const PushItem> first_two(items.data(), 2);

  // Against a checkpoint that moved behind the run's back nothing is written.
  const Checkpoint snapshot = stored_checkpoint();
  // Moving the stored cursor makes the snapshot stale. Each write compares the run's checkpoint
  // first and must refuse with LibraryChanged.
  exec("UPDATE cloud_checkpoint SET cursor = '0190f3a0-0000-7000-8000-0000000000c9'");
  {
    CloudGuard guard(app.cloud(), nullptr);
    EXPECT_EQ(set_push_retry_at(guard, db(), snapshot, 42),
              std::unexpected(cloud_error(CloudErrorCode::LibraryChanged)));
    EXPECT_EQ(mark_reconcile_after_conflict(guard, db(), snapshot, first_two),
              std::unexpected(cloud_error(CloudErrorCode::LibraryChanged)));
  }
  // Neither refused write changed the retry time, the pull flag or any outbox row.
  EXPECT_EQ(written(), "- 0 000");

  const Checkpoint current = stored_checkpoint();
  {
    CloudGuard guard(app.cloud(), nullptr);
    // Against the current checkpoint both writes succeed. Marking the items also sets
    // push_needs_pull, as written() shows.
    EXPECT_TRUE(set_push_retry_at(guard, db(), current, 42));
    EXPECT_TRUE(mark_reconcile_after_conflict(guard, db(), current, first_two));
  }
  EXPECT_EQ(written(), "42 1 110");

  // After sign-out the session check fails before the checkpoint comparison, so the same write is
  // refused with SignInRequired.
  ok("cloud_sign_out", "{}");
  {
    CloudGuard guard(app.cloud(), nullptr);
    EXPECT_EQ(set_push_retry_at(guard, db(), current, 43),
              std::unexpected(cloud_error(CloudErrorCode::SignInRequired)));
  }
  // The earlier values stay as they were: the refused write did not touch the retry time.
  EXPECT_EQ(written(), "42 1 110");
}

}  // namespace
}  // namespace tw
