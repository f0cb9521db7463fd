// Attachment edits finished by the service's answers, on a real journal: what each acknowledgement and each
// refusal does to the cloud row, the edit and the outbox, and the readers of the private action members.
#include "cloud/apply/attachment_results.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "cloud/attachments/local_attachment_row.hpp"
#include "core/clock.hpp"
#include "core/sha256.hpp"
#include "db/connection.hpp"
#include "journal/outbox.hpp"
#include "support/db_checks.hpp"
#include "support/temp_dir.hpp"

namespace tw::test {
namespace {

using enum CloudErrorCode;

constexpr std::int64_t kNow = 1'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::string kEntry = "0190f3a0-0000-7000-8000-0000000000e1";
const std::string kOtherEntry = "0190f3a0-0000-7000-8000-0000000000e2";
const std::string kAtt = "0190f3a0-0000-7000-8000-0000000000a1";

// The projection of the attachment that `add_local_row` writes locally.
Remote projection() {
  // Every field except the object key must agree with the row `add_local_row` inserts (name, mime,
  // size, digest, height, caption, position, creation time), because the matching test at the end
  // compares them one by one.
  Remote remote;
  remote.id = kAtt;
  remote.entry_id = "0190f3a0-0000-7000-8000-0000000000f1";  // the entry's remote id
  remote.blob_id = *parse_uuid("0190f3a0-0000-7000-8000-0000000000b1");
  remote.object_key = "u/" + std::string(64, 'a');
  remote.sha256 = std::string(64, 'a');
  remote.codec = "plain";
  remote.blob_state = "available";
  remote.kind = "image";
  remote.original_name = "cat.png";
  remote.mime = "image/png";
  remote.size_bytes = 12;
  remote.height = 4;
  remote.caption = "猫";
  remote.position = 1.5;
  remote.created_at = 5;
  return remote;
}

// Serialized once, so every expectation compares against the same text: a cloud row's stored
// projection and an edit's base projection are both expected to equal it byte for byte.
const std::string kProjectionText = serialize_remote(projection());

class AttachmentResults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test opens its own database in a fresh temporary directory, so no state carries over
    // between tests.
    auto opened = open_database(dir_ / "gen", false);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    // Two owning entries: kEntry holds the attachment, and kOtherEntry lets a case put a cloud
    // row, or look the attachment up, under a different entry.
    exec("INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) VALUES"
         " ('" + kEntry + "', 'present', 'thought', 1, 1, 1), ('" + kOtherEntry + "', 'present', 'thought', 1, 1, 1)");
  }

  sql::Connection& conn() { return db_->conn; }

  // Back to the two entries alone, between the cases of a table.
  void reset() {
    // The entries are kept, so every case of a table reuses the two rows inserted in SetUp.
    exec("DELETE FROM attachments; DELETE FROM attachment_deletes; DELETE FROM cloud_attachment_edits;"
         " DELETE FROM cloud_attachment_remote; DELETE FROM cloud_outbox");
  }

  void exec(const std::string& sql) {
    auto done = conn().exec(sql);
    ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
  }

  // The local attachment as the projection describes it; `caption` differs from it when given.
  void add_local_row(const std::string& caption = "猫") {
    // With the default caption every compared field equals projection(). Passing another caption
    // is how a case makes the local file not match.
    exec("INSERT INTO attachments (id, entry_id, kind, file_name, original_name, mime, size_bytes, sha256, height,"
         " caption, position, created_at) VALUES ('" + kAtt + "', '" + kEntry + "', 'image', '" + kAtt +
         ".png', 'cat.png', 'image/png', 12, '" + std::string(64, 'a') + "', 4, '" + caption + "', 1.5, 5)");
  }

  // The user's edit of the attachment, recorded the way the journal's attachment commands do; a second call is
  // a later change (a new generation). Answers the generation.
  std::string edit() {
    // Advancing the clock first gives each recorded edit a later time than the one before it.
    clock_.advance(1);
    auto done = record_attachment_edit(conn(), clock_, kAtt, kEntry);
    EXPECT_TRUE(done);
    // The generation is read back from the edits table, so a second call answers the newer
    // generation that replaced the first.
    return value("SELECT generation FROM cloud_attachment_edits WHERE id = '" + kAtt + "'");
  }

  // Queues the attachment operation with its private members as the transfer stores them; answers its seq.
  std::int64_t queue(const std::string& op_type, const std::string& generation, const Json& verification,
                     const Json& projection_value = Json::parse(kProjectionText)) {
    // The result functions read these private members back. The request they are given later
    // carries only opType and attachmentId.
    Json action = {{"opType", op_type}, {"attachmentId", kAtt}, {"_attachmentGeneration", generation},
                   {"_attachmentVerification", verification}};
    // A delete carries no projection, and the delete test queues it with a null verification.
    if (op_type != "attachment_delete") action["_attachmentProjection"] = projection_value;
    const std::string text = json_text(action);
    auto stmt = conn().prepare(
        "INSERT INTO cloud_outbox(op_id, local_id, kind, action, action_digest) VALUES (?1, ?2, 'thought', ?3, ?4)");
    EXPECT_TRUE(stmt);
    // Each operation gets a distinct op_id from the ops_ counter. Its digest is the SHA-256 of the
    // exact stored text.
    EXPECT_TRUE(stmt->bind_all("0190f3a0-0000-7000-8000-0000000000c" + std::to_string(++ops_), kEntry, text,
                               sha256_hex(text)));
    EXPECT_TRUE(stmt->run());
    // The outbox rowid is the seq that the result functions are given.
    return conn().last_insert_rowid();
  }

  static Json request(const std::string& op_type) { return {{"opType", op_type}, {"attachmentId", kAtt}}; }

  // Runs `step` in one transaction that commits only when it succeeds, as the push's results transaction does.
  template <class Step>
  CloudStatusResult in_tx(Step step) {
    // An immediate transaction, like the one the push's results step runs in.
    auto tx = sql::Transaction::begin(conn(), sql::TxKind::Immediate);
    EXPECT_TRUE(tx);
    CloudStatusResult result = step();
    // A failed step is never committed, so nothing it wrote remains. The unreadable-input test
    // relies on this when it checks that nothing changed.
    if (result) {
      EXPECT_TRUE(tx->commit());
    }
    return result;
  }

  CloudStatusResult apply(std::int64_t seq, const Json& req, std::int64_t now = kNow) {
    // Every case passes an empty reply object; what each case expects follows from the stored
    // action, the request and the tables.
    return in_tx([&] { return apply_attachment_op_result(conn(), seq, kEntry, req, Json::object(), now); });
  }

  // The first row of a query as "a|b|…", NULL for null, "(none)" without a row.
  std::string value(const std::string& sql) {
    auto stmt = conn().prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    // The EXPECT above has already failed; an empty string then matches no expected value either.
    if (!stmt) return "";
    auto row = stmt->step();
    EXPECT_TRUE(row) << sql;
    // A missing row answers "(none)", which keeps it distinct from a row whose columns are empty
    // text.
    if (!row || !*row) return "(none)";
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c > 0) line += '|';
      // NULL columns print as "NULL". For example, an acknowledged add without a verification
      // reads kEntry|0|1|0|NULL|0|NULL.
      line += stmt->is_null(c) ? "NULL" : stmt->text(c);
    }
    return line;
  }

  // entry_id|cached|visible|attempts|verification_source|retry_at|error
  std::string remote_row() {
    return value(
        "SELECT entry_id, cached, visible, attempts, verification_source, retry_at, error FROM"
        " cloud_attachment_remote WHERE id = '" + kAtt + "'");
  }
  std::string remote_projection() {
    return value("SELECT projection FROM cloud_attachment_remote WHERE id = '" + kAtt + "'");
  }
  // generation|base_projection|upload_lease_id|upload_expires_at|upload_versioned|upload_written|upload_repair|
  // promoted_blob|promoted_rejected|attempts|retry_at|error
  std::string edit_row() {
    return value(
        "SELECT generation, base_projection, upload_lease_id, upload_expires_at, upload_versioned, upload_written,"
        " upload_repair, promoted_blob, promoted_rejected, attempts, retry_at, error FROM cloud_attachment_edits"
        " WHERE id = '" + kAtt + "'");
  }
  // Answers "1" or "0": whether the operation is still queued, as text.
  std::string outbox_has(std::int64_t seq) {
    return value("SELECT count(*) FROM cloud_outbox WHERE seq = " + std::to_string(seq));
  }

  TempDir dir_;
  std::optional<OpenDatabase> db_;
  ManualClock clock_{1'700'000'000'000};
  // Counter behind the distinct op ids that queue() makes.
  int ops_ = 0;
};

TEST_F(AttachmentResults, AnAcknowledgedUploadWritesTheCloudRowAndFinishesTheEdit) {
  struct Case {
    std::string name;
    std::string op_type;
    Json verification;
    bool local_row;
    std::string local_caption;
    bool edited_again;
    std::int64_t now;
    std::string remote;  // remote_row() afterwards
  };
  // In these cases cached is 1 exactly where the local row matches the projection, so the
  // differing caption and the missing local row give 0. A server_etag or server_edge_sha256 source
  // schedules a retry at now + 1000 = 1001000, while client_sha256 or no source leaves 0. In the
  // last case kMax - 10 plus 1000 would overflow, and the expected value stops at kMax.
  const Case cases[] = {
      {"add, own check, local file matches", "attachment_add", "client_sha256", true, "猫", false, kNow,
       kEntry + "|1|1|0|client_sha256|0|NULL"},
      {"add, service ETag: checked here a second later", "attachment_add", "server_etag", true, "猫", false, kNow,
       kEntry + "|1|1|0|server_etag|1001000|NULL"},
      {"update, service digest, local caption differs", "attachment_update", "server_edge_sha256", true, "狗", false,
       kNow, kEntry + "|0|1|0|server_edge_sha256|1001000|NULL"},
      {"update, changed again meanwhile", "attachment_update", "client_sha256", true, "猫", true, kNow,
       kEntry + "|1|1|0|client_sha256|0|NULL"},
      {"add without a verification, no local row", "attachment_add", nullptr, false, "", false, kNow,
       kEntry + "|0|1|0|NULL|0|NULL"},
      {"retry time saturates", "attachment_add", "server_etag", true, "猫", false, kMax - 10,
       kEntry + "|1|1|0|server_etag|" + std::to_string(kMax) + "|NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.local_row) add_local_row(c.local_caption);
    const std::string queued = edit();
    // The operation is queued with the first generation. In the edited-again case a second edit()
    // records a newer generation before the answer arrives.
    const std::int64_t seq = queue(c.op_type, queued, c.verification);
    const std::string latest = c.edited_again ? edit() : queued;

    // Each case must succeed, whatever the verification or the local state.
    ASSERT_TRUE(apply(seq, request(c.op_type), c.now));

    EXPECT_EQ(remote_row(), c.remote);
    EXPECT_EQ(remote_projection(), kProjectionText);
    // The edit is done, unless the user changed the attachment after the operation was queued: that newer edit
    // stays, on top of the acknowledged projection, and is uploaded again.
    if (c.edited_again) {
      // The newer edit remains with its upload columns at their initial values, and its base
      // projection now equals the acknowledged projection.
      EXPECT_EQ(edit_row(), latest + "|" + kProjectionText + "|NULL|NULL|0|0|0|NULL|0|0|0|NULL");
    } else {
      EXPECT_EQ(edit_row(), "(none)");
    }
    // Taking the operation out of the outbox is the caller's step.
    EXPECT_EQ(outbox_has(seq), "1");
  }
  // The checks on the whole database must still pass after all six cases have run on it.
  expect_database_healthy(conn());
}

// The entry was purged here after its upload went out: the acknowledgement still goes through (a failure would
// hold the sync on it for good), with no cloud row for an entry that is gone.
TEST_F(AttachmentResults, AnAcknowledgedUploadOfAnEntryPurgedSinceWritesNoCloudRow) {
  // The local row matches, so the acknowledgement would cache the attachment if the entry still
  // existed.
  add_local_row();
  const std::int64_t seq = queue("attachment_add", edit(), "client_sha256");
  // Deleting the entry after the operation is queued stands for the purge.
  exec("DELETE FROM entries WHERE id = '" + kEntry + "'");

  ASSERT_TRUE(apply(seq, request("attachment_add")));

  EXPECT_EQ(remote_row(), "(none)");
  EXPECT_EQ(edit_row(), "(none)");
  expect_database_healthy(conn());
}

// The existing row starts with cached 0, visible 0, attempts 3, a stored source, retry time 77 and
// an error. In the cases of its own entry, an acknowledgement sets cached and visible to 1 and
// attempts to 0 in both cases. Source, retry time and error are replaced only when a verification
// came with the operation.
TEST_F(AttachmentResults, AnExistingCloudRowKeepsAStoredVerificationUnlessANewOneCame) {
  struct Case {
    std::string name;
    std::string owner;  // the entry the existing cloud row belongs to
    Json verification;
    std::string remote;
    bool projection_replaced;
  };
  const Case cases[] = {
      {"no verification: source, retry time and error stay", kEntry, nullptr,
       kEntry + "|1|1|0|server_etag|77|BLOB_INTEGRITY_FAILED", true},
      {"a verification replaces them and clears the error", kEntry, "client_sha256",
       kEntry + "|1|1|0|client_sha256|0|NULL", true},
      {"a row of this id under another entry is left alone", kOtherEntry, "client_sha256",
       kOtherEntry + "|0|0|3|server_etag|77|BLOB_INTEGRITY_FAILED", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Inserted after reset(), so it is the only cloud row in each case; only its owning entry
    // varies.
    exec("INSERT INTO cloud_attachment_remote (id, entry_id, projection, cached, visible, attempts,"
         " verification_source, retry_at, error) VALUES ('" + kAtt + "', '" + c.owner +
         "', '{\"old\":1}', 0, 0, 3, 'server_etag', 77, 'BLOB_INTEGRITY_FAILED')");
    add_local_row();
    const std::int64_t seq = queue("attachment_update", edit(), c.verification);

    ASSERT_TRUE(apply(seq, request("attachment_update")));

    EXPECT_EQ(remote_row(), c.remote);
    // Only the row under another entry keeps its old projection text.
    EXPECT_EQ(remote_projection(), c.projection_replaced ? kProjectionText : R"({"old":1})");
    // The edit is finished in every case, even when the cloud row of that id belonged to another
    // entry.
    EXPECT_EQ(edit_row(), "(none)");
  }
}

TEST_F(AttachmentResults, AnAcknowledgedDeleteRemovesTheCloudRowAndFinishesTheEditUnlessTheAttachmentIsBack) {
  for (const bool back_locally : {false, true}) {
    SCOPED_TRACE(back_locally ? "attachment exists locally again" : "attachment gone locally");
    reset();
    // This is the cloud row the delete will remove. Inserting it first makes edit() base the edit
    // on its projection, as the assertion below checks.
    exec("INSERT INTO cloud_attachment_remote (id, entry_id, projection) VALUES ('" + kAtt + "', '" + kEntry +
         "', '" + kProjectionText + "')");
    const std::string generation = edit();  // starts from the cloud's projection
    ASSERT_EQ(edit_row(), generation + "|" + kProjectionText + "|NULL|NULL|0|0|0|NULL|0|0|0|NULL");
    const std::int64_t seq = queue("attachment_delete", generation, nullptr);
    // Adding the local row after queueing stands for the attachment coming back locally before the
    // acknowledgement arrives.
    if (back_locally) add_local_row();

    ASSERT_TRUE(apply(seq, request("attachment_delete")));

    EXPECT_EQ(remote_row(), "(none)");
    // When the attachment is back, the edit stays with the same generation. Its base projection
    // becomes NULL because the cloud row it was based on is gone; otherwise the edit is finished.
    EXPECT_EQ(edit_row(), back_locally ? generation + "|NULL|NULL|NULL|0|0|0|NULL|0|0|0|NULL" : "(none)");
    EXPECT_EQ(outbox_has(seq), "1");
  }
}

TEST_F(AttachmentResults, RefusedOperationsSendTheEditBackToTheUploadQueue) {
  struct Case {
    std::string name;
    bool too_old;  // else: the blob is unavailable
    std::int64_t now;
    std::string edit_tail;  // upload state … error of edit_row() afterwards
  };
  const std::string max = std::to_string(kMax);
  // A refusal for a service that is too old keeps the lease, expiry, flags, promoted blob,
  // rejection and attempts, and retries at now + 300000 = 1300000. An unavailable blob clears the
  // upload and promoted state, keeps attempts at 2, and retries at now + 1000 = 1001000. Near kMax
  // both retry times stop at kMax.
  const Case cases[] = {
      {"service too old: upload state kept, five minutes", true, kNow,
       "lease-1|99|1|1|1|{\"b\":1}|1|2|1300000|SERVER_TOO_OLD"},
      {"blob unavailable: upload starts over in a second", false, kNow, "NULL|NULL|0|0|0|NULL|0|2|1001000|BLOB_UNAVAILABLE"},
      {"too old near the largest time", true, kMax - 5, "lease-1|99|1|1|1|{\"b\":1}|1|2|" + max + "|SERVER_TOO_OLD"},
      {"unavailable near the largest time", false, kMax, "NULL|NULL|0|0|0|NULL|0|2|" + max + "|BLOB_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // A cached cloud row exists so the test can show that neither refusal touches it.
    exec("INSERT INTO cloud_attachment_remote (id, entry_id, projection, cached) VALUES ('" + kAtt + "', '" + kEntry +
         "', '" + kProjectionText + "', 1)");
    add_local_row("狗");
    const std::string generation = edit();
    // The UPDATE needs no WHERE clause, since after reset() this is the only edit row. It sets
    // every upload column to a non-initial value, so the expectations can tell which columns are
    // kept and which are cleared.
    exec("UPDATE cloud_attachment_edits SET upload_lease_id = 'lease-1', upload_expires_at = 99, upload_versioned = 1,"
         " upload_written = 1, upload_repair = 1, promoted_blob = '{\"b\":1}', promoted_rejected = 1, attempts = 2");
    const std::string op_type = c.too_old ? "attachment_update" : "attachment_add";
    const std::int64_t seq = queue(op_type, generation, "client_sha256");
    // A second operation with the same generation: only the refused seq may leave the outbox.
    const std::int64_t other = queue(op_type, generation, "client_sha256");

    ASSERT_TRUE(in_tx([&] {
      return c.too_old ? defer_attachment_server_too_old(conn(), seq, request(op_type), c.now)
                       : release_unavailable_blob(conn(), seq, request(op_type), c.now);
    }));

    // The base projection stays the cloud row's projection under both refusals.
    EXPECT_EQ(edit_row(), generation + "|" + kProjectionText + "|" + c.edit_tail);
    EXPECT_EQ(outbox_has(seq), "0");
    EXPECT_EQ(outbox_has(other), "1");
    // The cloud row reads as inserted, with its other columns at their defaults.
    EXPECT_EQ(remote_row(), kEntry + "|1|1|0|NULL|0|NULL");
  }

  // An edit that no longer exists is no error; the operation still leaves the outbox.
  exec("DELETE FROM cloud_attachment_edits");
  for (const bool too_old : {true, false}) {
    // Its generation "g" names no edit, and no edit rows are left anyway.
    const std::int64_t seq = queue("attachment_add", "g", nullptr);
    EXPECT_TRUE(in_tx([&] {
      return too_old ? defer_attachment_server_too_old(conn(), seq, request("attachment_add"), kNow)
                     : release_unavailable_blob(conn(), seq, request("attachment_add"), kNow);
    }));
    EXPECT_EQ(outbox_has(seq), "0");
  }
}

TEST_F(AttachmentResults, UnreadableRequestsAndStoredActionsAreIoAndChangeNothing) {
  add_local_row();
  const std::string generation = edit();
  struct Case {
    std::string name;
    std::string action;  // stored action text; empty: no outbox row
    Json request;
  };
  const Json add = request("attachment_add");
  // The stored action with `changes` merged in (a null member removes it).
  const auto action = [&](const Json& changes) {
    Json value = {{"opType", "attachment_add"}, {"attachmentId", kAtt}, {"_attachmentGeneration", generation},
                  {"_attachmentVerification", "client_sha256"}, {"_attachmentProjection", Json::parse(kProjectionText)}};
    // merge_patch follows JSON Merge Patch: a null member deletes, and nested objects merge. So
    // {"_attachmentProjection": {"sha256": null}} removes only the projection's digest.
    value.merge_patch(changes);
    return json_text(value);
  };
  // Each case breaks one thing: the request's attachment id, the outbox row, the stored action's
  // shape, one of its private members, or the operation type.
  const Case cases[] = {
      {"attachment id not a text", action({}), {{"opType", "attachment_add"}, {"attachmentId", 7}}},
      {"attachment id missing", action({}), {{"opType", "attachment_add"}}},
      {"no outbox row", "", add},
      {"stored action not an object", "[1]", add},
      {"no generation", action({{"_attachmentGeneration", nullptr}}), add},
      {"generation not a text", action({{"_attachmentGeneration", 3}}), add},
      {"projection missing", action({{"_attachmentProjection", nullptr}}), add},
      {"projection without its digest", action({{"_attachmentProjection", {{"sha256", nullptr}}}}), add},
      {"unknown verification", action({{"_attachmentVerification", "server_md5"}}), add},
      {"verification not a text", action({{"_attachmentVerification", {{"client_sha256", true}}}}), add},
      {"not an attachment operation", action({}), {{"opType", "entry_update"}, {"attachmentId", kAtt}}},
  };
  // Captured once before the cases; every failing call must leave the edit exactly as this.
  const std::string edit_before = edit_row();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM cloud_outbox");
    // When no action is inserted, 12345 names no outbox row.
    std::int64_t seq = 12345;
    if (!c.action.empty()) {
      exec("INSERT INTO cloud_outbox(op_id, local_id, kind, action, action_digest) VALUES ('op', '" + kEntry +
           "', 'thought', '" + c.action + "', 'd')");
      seq = conn().last_insert_rowid();
    }
    const auto applied = apply(seq, c.request);
    ASSERT_FALSE(applied);
    // Every unreadable input is reported as Io, whichever part of it is at fault.
    EXPECT_EQ(applied.error(), cloud_error(Io));
    EXPECT_EQ(remote_row(), "(none)");
    EXPECT_EQ(edit_row(), edit_before);
  }
  // The refusals need the attachment id too.
  const Json no_id = {{"opType", "attachment_add"}};
  // Seq 1 with a request that lacks attachmentId: both refusals fail with Io before anything is
  // written.
  EXPECT_EQ(in_tx([&] { return defer_attachment_server_too_old(conn(), 1, no_id, kNow); }).error(), cloud_error(Io));
  EXPECT_EQ(in_tx([&] { return release_unavailable_blob(conn(), 1, no_id, kNow); }).error(), cloud_error(Io));
}

TEST(AttachmentProjection, ReadsAndWritesTheStoredForms) {
  // Verification sources: null or a known text; anything else is unreadable.
  const auto none = parse_verification_source(Json());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  const auto edge = parse_verification_source(Json("server_edge_sha256"));
  ASSERT_TRUE(edge);
  EXPECT_EQ(*edge, VerificationSource::ServerEdgeSha256);
  // Matching is exact: upper case, empty text, a number and an object all give Io.
  for (const Json& bad : {Json("CLIENT_SHA256"), Json(""), Json(1), Json::object({{"server_etag", true}})}) {
    EXPECT_EQ(parse_verification_source(bad).error(), cloud_error(Io)) << bad.dump();
  }
  for (const auto source :
       {VerificationSource::ClientSha256, VerificationSource::ServerEtag, VerificationSource::ServerEdgeSha256}) {
    // The text of each of the three enumerators reads back as the same enumerator.
    EXPECT_EQ(verification_source_from_text(verification_source_text(source)), source);
  }

  // A projection's text reads back as the same projection; one whose position is not finite cannot be stored.
  auto text = attachment_projection_text(projection());
  ASSERT_TRUE(text);
  // The text equals the fixture-wide kProjectionText, so that constant and this function produce
  // the same form.
  EXPECT_EQ(*text, kProjectionText);
  EXPECT_EQ(parse_attachment_projection(Json::parse(*text)), projection());
  Remote nan = projection();
  // JSON cannot hold a NaN. That failure is CloudReplyUnreadable, while reading a projection that
  // is not an object is Io.
  nan.position = std::nan("");
  EXPECT_EQ(attachment_projection_text(nan).error(), cloud_error(CloudReplyUnreadable));
  EXPECT_EQ(parse_attachment_projection(Json::array()).error(), cloud_error(Io));
}

TEST_F(AttachmentResults, TheLocalRowMatchesAProjectionOnlyWithTheSameBytesAndFields) {
  add_local_row();
  // The answer is a result that holds an optional. An error means a failed read; an empty optional
  // means this entry has no row of this id.
  auto row = read_entry_attachment_row(conn(), kAtt, kEntry);
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->has_value());
  EXPECT_TRUE(attachment_matches_projection(projection(), **row));
  // Under another entry, the attachment is not this entry's.
  const auto elsewhere = read_entry_attachment_row(conn(), kAtt, kOtherEntry);
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->has_value());

  struct Case {
    std::string name;
    void (*change)(Remote&);
  };
  // Each change breaks exactly one compared field. Neither projection() nor the local insert sets
  // a width or a request id, so setting either on one side is enough to differ, and a NaN position
  // never equals the stored 1.5.
  const Case differing[] = {
      {"other bytes", [](Remote& r) { r.sha256 = std::string(64, 'b'); }},
      {"other caption", [](Remote& r) { r.caption = "狗"; }},
      {"width only on one side", [](Remote& r) { r.width = 3; }},
      {"request id only on one side", [](Remote& r) { r.client_request_id = "req-12345"; }},
      {"position NaN", [](Remote& r) { r.position = std::nan(""); }},
  };
  for (const Case& c : differing) {
    Remote remote = projection();
    c.change(remote);
    EXPECT_FALSE(attachment_matches_projection(remote, **row)) << c.name;
  }
  // The blob's location is not a field of the attachment.
  Remote moved = projection();
  moved.object_key = "u/elsewhere";
  // Changing only the object key still matches.
  EXPECT_TRUE(attachment_matches_projection(moved, **row));
}

}  // namespace
}  // namespace tw::test
