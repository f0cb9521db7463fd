// The fake service's library on its own: what the client tests would not show when it goes wrong (a replay that
// appends a second change, a stale token that is taken, a refusal without the record that caused it, a tag
// operation that writes one cursor per entry).
#include "support/cloud_library.hpp"

#include <gtest/gtest.h>

#include "cloud/wire/wire_records.hpp"
#include "support/cloud_fake_blobs.hpp"

namespace tw::test {
namespace {

// A fixed clock value passed to every push so that outcomes such as deletedAt and purgedAt can be
// compared exactly; the offsets added to it are in milliseconds, like kDay.
constexpr std::int64_t kNow = 1'700'000'000'000;
// One day in milliseconds (24 × 60 × 60 × 1000), used to date entries a day back and to put unlock
// times a day ahead of kNow.
constexpr std::int64_t kDay = 86'400'000;

// Fixed entry ids, so a test can push the same id again to reach the duplicate, replay and
// tombstone paths.
const std::string kA = "0190c0de-0000-7000-8000-00000000000a";
const std::string kB = "0190c0de-0000-7000-8000-00000000000b";
const std::string kC = "0190c0de-0000-7000-8000-00000000000c";
// kStep and kPhoto identify a plan step and an attachment inside an entry, not entries of their
// own.
const std::string kStep = "0190c0de-0000-7000-8000-0000000000f1";
const std::string kPhoto = "0190c0de-0000-7000-8000-0000000000f2";

// Builds a complete entry_create for a plaintext thought dated a day before kNow; `members`
// replaces or adds top-level fields, so each case spells out only what it tests (kind, status,
// unlockAt, tags, clientRequestId).
Json create(const std::string& op_id, const std::string& id, Json members = Json::object()) {
  Json op{{"opType", "entry_create"},
          {"opId", op_id},
          {"entryId", id},
          {"kind", "thought"},
          {"title", "t"},
          {"occurredAt", kNow - kDay},
          {"occurredPrecision", "minute"},
          {"endedAt", nullptr},
          {"localDate", nullptr},
          {"mood", nullptr},
          {"status", nullptr},
          {"unlockAt", nullptr},
          {"starred", false},
          {"parentId", nullptr},
          {"clientRequestId", nullptr},
          {"createdAt", kNow - kDay},
          {"payload", Json{{"mode", "plaintext"}, {"body", "b"}, {"bodyFormat", "plain"}, {"meta", Json::object()}}},
          {"tags", Json::array()}};
  // Members given by the caller override the defaults above, so passing {"kind", "letter"} turns
  // the same skeleton into a letter.
  op.update(members);
  return op;
}

// An operation on a stored entry, with the entry's current token.
Json change(const CloudLibrary& library, const std::string& op_id, const std::string& id, const std::string& type,
            Json members = Json::object()) {
  // The entry must already be stored, since the looked-up record is dereferenced; its revision and
  // syncVersion become the token the library checks before applying.
  const Json stored = *library.record(id);
  // The token is taken when the operation is built, not when it is pushed, so an operation built
  // before another change lands carries a stale token; the conflict test builds `stale` this way.
  Json op{{"opType", type}, {"opId", op_id}, {"entryId", id}, {"expectedRevision", stored["revision"]},
          {"expectedSyncVersion", stored["syncVersion"]}};
  op.update(members);
  return op;
}

// Returns the ids of records logged after `cursor`, in the library's order; the cursor must be one
// the library knows, because index_of's result is dereferenced.
std::vector<std::string> ids_changed_since(const CloudLibrary& library, const std::string& cursor) {
  std::vector<std::string> ids;
  for (const auto& text : library.changed_after(*library.index_of(cursor))) ids.push_back(Json::parse(*text)["id"]);
  return ids;
}

// Every record the library holds reads as the client reads a pulled record.
void expect_readable(const CloudLibrary& library, std::int64_t now) {
  // Index 0 reads the whole log; each stored text is passed through served_record at `now` and
  // then the client's wire parser, and a failure prints the text that failed.
  for (const auto& text : library.changed_after(0)) {
    EXPECT_TRUE(wire::parse_record(served_record(*text, now), now).has_value()) << *text;
  }
}

// One opId gives one change: a repeat answers the stored first outcome as "replayed" and appends
// nothing, while the same opId carrying a different request is refused.
TEST(CloudLibrary, ReplaysAnAppliedOperationWithItsFirstOutcomeAndNoSecondChange) {
  CloudLibrary library;
  // Head before any push, used below as the cursor to show that exactly one record was logged.
  const std::string start = library.head();
  const Json first = library.push_op(create("op-1", kA), kNow);
  EXPECT_EQ(first["status"], "applied");
  EXPECT_EQ(first["changed"], true);
  EXPECT_EQ(first["revision"], 1);
  const std::string after_create = library.head();

  // Pushed at a later time (kNow + 5): the replay ignores the new time and keeps revision 1 and
  // the first syncVersion.
  const Json again = library.push_op(create("op-1", kA), kNow + 5);
  EXPECT_EQ(again["status"], "replayed");
  EXPECT_EQ(again["detail"], (Json{{"changed", true}, {"entryId", kA}}));
  EXPECT_EQ(again["revision"], 1);
  EXPECT_EQ(again["syncVersion"], first["syncVersion"]);
  // An unchanged head proves no second change was appended.
  EXPECT_EQ(library.head(), after_create);
  EXPECT_EQ(ids_changed_since(library, start), std::vector<std::string>{kA});

  // The same opId with another request is not this operation.
  const Json reused = library.push_op(create("op-1", kA, {{"title", "other"}}), kNow);
  // Only the title differs, yet the opId is refused instead of being applied or replayed.
  EXPECT_EQ(reused["status"], "error");
  EXPECT_EQ(reused["code"], "IDEMPOTENCY_KEY_REUSED");
}

// An update whose revision and syncVersion no longer match is refused with the whole stored
// record, and an update that changes nothing keeps the stored token and writes no log entry.
TEST(CloudLibrary, ChecksTheTokenAndAnswersTheWholeRecordOnConflict) {
  CloudLibrary library;
  library.push_op(create("op-1", kA), kNow);
  const Json first = *library.record(kA);
  // Built but never pushed before op-3: it carries revision 1, which is stale once op-3 applies.
  const Json stale = change(library, "op-2", kA, "entry_update", {{"title", "mine"}});
  // Here change() reads the token after op-1, so op-3 applies and moves the entry from revision 1
  // to 2 with a new syncVersion.
  const Json theirs = library.push_op(change(library, "op-3", kA, "entry_update", {{"title", "theirs"}}), kNow);
  EXPECT_EQ(theirs["revision"], 2);
  EXPECT_NE(theirs["syncVersion"], first["syncVersion"]);

  // Head snapshot, to show that the refusal logs nothing.
  const std::string head = library.head();
  const Json refused = library.push_op(stale, kNow);
  EXPECT_EQ(refused["status"], "conflict");
  EXPECT_EQ(refused["code"], "CONFLICT");
  EXPECT_EQ(refused["current"]["title"], "theirs");
  EXPECT_EQ(refused["current"]["revision"], 2);
  // The body is checked as well, showing that "current" is the full stored record with its
  // payload.
  EXPECT_EQ(refused["current"]["payload"]["body"], "b");
  EXPECT_EQ(library.head(), head);

  // Nothing to change: the stored token comes back and the log stays.
  const Json same = library.push_op(change(library, "op-4", kA, "entry_update", {{"title", "theirs"}}), kNow);
  // The title is already "theirs", so the update is accepted with changed false and the token of
  // op-3 comes back unchanged.
  EXPECT_EQ(same["status"], "applied");
  EXPECT_EQ(same["changed"], false);
  EXPECT_EQ(same["revision"], 2);
  EXPECT_EQ(same["syncVersion"], theirs["syncVersion"]);
  EXPECT_EQ(library.head(), head);
}

// Each refusal carries its code and, when a stored record is what stands in the way, that record
// in "current"; a refusal with nothing in the way carries a null "current".
TEST(CloudLibrary, RefusesWithTheCodeAndTheRecordInTheWay) {
  // `page` is a journal for one local date, so two of them collide; `sealed` is a letter locked
  // until a day after kNow.
  const Json page{{"kind", "journal"}, {"localDate", "2024-05-01"}};
  const Json sealed{{"kind", "letter"}, {"status", "sealed"}, {"unlockAt", kNow + kDay}};
  struct Case {
    const char* name;
    std::vector<Json> before;  // applied first, in order
    Json op;
    const char* code;
    std::optional<std::string> current;  // id of `current`, none for null
  };
  // In "sealed in the past", unlockAt equals kNow and is already refused, so the boundary is
  // inclusive; "unknown entry" is written by hand because change() needs a stored record.
  const std::vector<Case> cases = {
      {"create of a known id", {create("o1", kA)}, create("o2", kA), "ALREADY_EXISTS", kA},
      {"second page of a day", {create("o1", kA, page)}, create("o2", kB, page), "JOURNAL_DATE_CONFLICT", kA},
      {"request id taken",
       {create("o1", kA, {{"clientRequestId", "req-12345"}})},
       create("o2", kB, {{"clientRequestId", "req-12345"}}),
       "DUPLICATE_REQUEST_ID",
       kA},
      {"sealed in the past",
       {},
       create("o1", kA, {{"kind", "letter"}, {"status", "sealed"}, {"unlockAt", kNow}}),
       "LETTER_UNLOCK_IN_PAST",
       std::nullopt},
      {"unknown entry",
       {},
       Json{{"opType", "entry_delete"}, {"opId", "o1"}, {"entryId", kA}, {"expectedRevision", 1},
            {"expectedSyncVersion", kB}},
       "NOT_FOUND",
       std::nullopt},
  };
  // A fresh library for each case, so entries left by earlier cases cannot cause the refusal.
  for (const auto& c : cases) {
    CloudLibrary library;
    // ASSERT stops a case whose setup was refused, rather than letting it report a misleading
    // code.
    for (const auto& op : c.before) ASSERT_EQ(library.push_op(op, kNow)["status"], "applied") << c.name;
    const Json result = library.push_op(c.op, kNow);
    EXPECT_EQ(result["code"], c.code) << c.name;
    // A null "current" maps to nullopt and otherwise to its id, so the comparison checks which
    // record was in the way as well as whether any was.
    EXPECT_EQ(result["current"].is_null() ? std::nullopt : std::optional<std::string>(result["current"]["id"]),
              c.current)
        << c.name;
  }

  // A locked letter keeps its content, and its record comes back withheld; a purged id answers its tombstone.
  CloudLibrary library;
  // A letter sealed until kNow + kDay, still locked at kNow.
  library.push_op(create("o1", kA, sealed), kNow);
  // A content change to a locked letter is refused with SEALED, and "current" is the withheld
  // form: sealedLocked true and a null payload.
  const Json edit = library.push_op(change(library, "o2", kA, "entry_update", {{"title", "peek"}}), kNow);
  EXPECT_EQ(edit["code"], "SEALED");
  EXPECT_EQ(edit["current"]["sealedLocked"], true);
  EXPECT_EQ(edit["current"]["payload"], nullptr);
  // Opening before unlockAt is refused the same way.
  EXPECT_EQ(library.push_op(change(library, "o3", kA, "letter_open"), kNow)["code"], "SEALED");
  // Starring touches no content, so it is applied even while the letter is locked.
  EXPECT_EQ(library.push_op(change(library, "o4", kA, "entry_update", {{"starred", true}}), kNow)["status"],
            "applied");
  // After the purge only a tombstone remains for kA, which the next create runs into.
  library.push_op(change(library, "o5", kA, "entry_purge"), kNow);
  // Creating a purged id again is refused with TOMBSTONED, and the tombstone is returned as the
  // record in the way.
  const Json gone = library.push_op(create("o6", kA), kNow);
  EXPECT_EQ(gone["code"], "TOMBSTONED");
  EXPECT_EQ(gone["current"]["recordType"], "tombstone");
}

// Each operation type answers its own extra field: stepId, deletedAt, openedAt, attachmentId and
// purgedAt; attachment_add also needs an AttachmentSource to resolve its blob.
TEST(CloudLibrary, AnswersTheSideOutcomesOfEachOperation) {
  CloudLibrary library;
  // A goal for the plan step, a sealed letter to open after a day, and a moment to hold the
  // attachment.
  library.push_op(create("o1", kA, {{"kind", "goal"}, {"status", "active"}}), kNow);
  library.push_op(create("o2", kB, {{"kind", "letter"}, {"status", "sealed"}, {"unlockAt", kNow + kDay}}), kNow);
  library.push_op(create("o2c", kC, {{"kind", "moment"}}), kNow);

  const Json step = library.push_op(change(library, "o3", kA, "plan_step_upsert",
                                           {{"stepId", kStep}, {"title", "s"}, {"dueAt", nullptr},
                                            {"doneAt", nullptr}, {"position", 1.0}, {"createdAt", kNow}}),
                                    kNow);
  EXPECT_EQ(step["stepId"], kStep);
  // The stored step is tied to its entry through entryId.
  EXPECT_EQ(library.record(kA)->at("planSteps").at(0).at("entryId"), kA);

  // Revision 3 because the create gave 1 and the step upsert 2; deletedAt is the push time, kNow +
  // 1.
  const Json deleted = library.push_op(change(library, "o4", kA, "entry_delete"), kNow + 1);
  EXPECT_EQ(deleted["deletedAt"], kNow + 1);
  EXPECT_EQ(deleted["revision"], 3);
  // A second delete at kNow + 2 is a no-op: changed is false and deletedAt stays kNow + 1.
  const Json twice = library.push_op(change(library, "o5", kA, "entry_delete"), kNow + 2);
  EXPECT_EQ(twice["changed"], false);
  EXPECT_EQ(twice["deletedAt"], kNow + 1);

  // kNow + kDay + 1 is one millisecond after the letter's unlockAt, so the open is accepted and
  // openedAt is the push time.
  const Json opened = library.push_op(change(library, "o6", kB, "letter_open"), kNow + kDay + 1);
  EXPECT_EQ(opened["openedAt"], kNow + kDay + 1);

  // An attachment comes from its blob, takes a new caption, and goes; an unknown blob is BLOB_UNAVAILABLE.
  FakeBlobStore blobs;
  // A 64-byte blob owned by "user"; the add operation below declares the same sizeBytes.
  const FakeBlob blob = blobs.put_blob("user", std::string(64, 'x'));
  // The library calls this for attachment_add, passing the operation and the entry's id; the fake
  // store answers the attachment's projection from the blob it holds, if any.
  const CloudLibrary::AttachmentSource source = [&](const Json& op, const std::string& entry_id) {
    return blobs.projection_for_add("user", entry_id, op);
  };
  Json add{{"attachmentId", kPhoto}, {"blobId", blob.blob_id}, {"caption", ""}, {"clientRequestId", nullptr},
           {"createdAt", kNow}, {"height", 2}, {"kind", "image"}, {"mime", "image/png"}, {"originalName", "a.png"},
           {"position", 0.0}, {"sizeBytes", 64}, {"width", 2}};
  // kB is an entry id that the blob store never received as a blob, so the add cannot be resolved.
  Json no_blob = add;
  no_blob["blobId"] = kB;
  const Json unknown = library.push_op(change(library, "o8", kC, "attachment_add", no_blob), kNow + 4, source);
  EXPECT_EQ(unknown["code"], "BLOB_UNAVAILABLE");
  const Json added = library.push_op(change(library, "o9", kC, "attachment_add", add), kNow + 4, source);
  EXPECT_EQ(added["attachmentId"], kPhoto);
  // The stored attachment takes sha256 from the blob store, since the operation sends none.
  EXPECT_EQ(library.record(kC)->at("attachments").at(0).at("sha256"), blob.sha256);
  library.push_op(change(library, "o10", kC, "attachment_update",
                         {{"attachmentId", kPhoto}, {"caption", "sea"}, {"position", 1.0}}),
                  kNow + 4);
  EXPECT_EQ(library.record(kC)->at("attachments").at(0).at("caption"), "sea");
  // Checked while the attachment exists, so its stored form must also read as a pulled record.
  expect_readable(library, kNow);
  library.push_op(change(library, "o11", kC, "attachment_delete", {{"attachmentId", kPhoto}}), kNow + 4);
  // Deleting the only attachment leaves an empty array rather than removing the member.
  EXPECT_EQ(library.record(kC)->at("attachments"), Json::array());

  // Pushed last although its opId is o7, so opIds carry no order; kA was deleted at kNow + 1 and
  // is purged at kNow + 3.
  const Json purged = library.push_op(change(library, "o7", kA, "entry_purge"), kNow + 3);
  EXPECT_EQ(purged["purgedAt"], kNow + 3);
  // The tombstone keeps only id, kind and both times; the title, payload and plan step are gone.
  EXPECT_EQ(*library.record(kA), (Json{{"recordType", "tombstone"}, {"id", kA}, {"kind", "goal"},
                                       {"deletedAt", kNow + 1}, {"purgedAt", kNow + 3}}));
  expect_readable(library, kNow);
}

// A tag operation rewrites every entry holding the tag, logs all of them under one batch cursor,
// and checks its expected head cursor only against changes to those holders.
TEST(CloudLibrary, TagOperationsChangeEveryHolderUnderOneCursor) {
  CloudLibrary library;
  // kA holds "Work" in other case, and the merge of "work" still reaches it; kC already holds the
  // target "job".
  library.push_op(create("o1", kA, {{"tags", {"Work", "home"}}}), kNow);
  library.push_op(create("o2", kB, {{"tags", {"work"}}}), kNow);
  library.push_op(create("o3", kC, {{"tags", {"job", "work"}}}), kNow);
  const std::string cursor = library.head();
  const Json before = *library.record(kA);

  // Merge "work" into "job", expecting nothing relevant to have changed since `cursor`.
  const Json rename{{"opType", "tag_merge"}, {"opId", "t1"}, {"sourceTag", "work"}, {"targetTag", "job"},
                    {"expectedHeadCursor", cursor}};
  // A change of a holder after the expected cursor refuses the operation; a change of another entry does not.
  CloudLibrary moved = library;
  // kB holds "work", so its change after `cursor` makes the merge refuse.
  moved.push_op(change(moved, "o4", kB, "entry_update", {{"starred", true}}), kNow);
  EXPECT_EQ(moved.tag_op(rename, kNow)["code"], "HEAD_CURSOR_MISMATCH");

  // An entry with no tags moves the head but holds no source tag, so the expected cursor still
  // passes.
  library.push_op(create("o5", "0190c0de-0000-7000-8000-0000000000dd"), kNow);
  const Json applied = library.tag_op(rename, kNow);
  ASSERT_EQ(applied["status"], "applied");
  EXPECT_EQ(applied["changed"], true);
  // Both cursors are the new head: the three holder writes end the log, and nothing follows the
  // batch.
  EXPECT_EQ(applied["batchCursor"], library.head());
  EXPECT_EQ(applied["headCursor"], library.head());
  EXPECT_EQ(ids_changed_since(library, applied["batchCursor"]), std::vector<std::string>{});
  auto changed = ids_changed_since(library, cursor);
  EXPECT_EQ(changed.size(), 4u);  // the other create, then the three holders
  const Json after = *library.record(kA);
  // "Work" becomes "job" under the target's own display name, and "home" is kept.
  EXPECT_EQ(after["tags"], (Json{{{"displayName", "home"}, {"tagKey", "home"}},
                                 {{"displayName", "job"}, {"tagKey", "job"}}}));
  // The revision is unchanged but the syncVersion is new, so the tag rewrite counts as a sync
  // change and not as an edit.
  EXPECT_EQ(after["revision"], before["revision"]);
  EXPECT_NE(after["syncVersion"], before["syncVersion"]);
  // kC held both "job" and "work" and ends up with a single "job".
  EXPECT_EQ(library.record(kC)->at("tags"), (Json{{{"displayName", "job"}, {"tagKey", "job"}}}));

  const Json replayed = library.tag_op(rename, kNow);
  EXPECT_EQ(replayed["status"], "replayed");
  EXPECT_EQ(replayed["detail"], (Json{{"changed", true}, {"opType", "tag_merge"}}));
  // The replay answers the first outcome's batch cursor as "cursor".
  EXPECT_EQ(replayed["cursor"], applied["batchCursor"]);

  // No holder left: nothing changes, and the expected cursor still holds for the tag.
  const std::string head = library.head();
  const Json none = library.tag_op(
      {{"opType", "tag_delete"}, {"opId", "t2"}, {"sourceTag", "work"}, {"expectedHeadCursor", cursor}}, kNow);
  EXPECT_EQ(none["changed"], false);
  EXPECT_EQ(none["batchCursor"], nullptr);
  // With no holder left, nothing is written and headCursor echoes the expected cursor, not the
  // head moved by the o5 create.
  EXPECT_EQ(none["headCursor"], cursor);
  EXPECT_EQ(library.head(), head);
  expect_readable(library, kNow);
}

}  // namespace
}  // namespace tw::test
