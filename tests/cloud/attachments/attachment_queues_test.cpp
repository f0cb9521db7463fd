// The attachment queues on a real journal with a signed-in cloud: which edits a run takes and in what order, the
// re-check before a network attempt, the back-off a failure leaves, and the guarded step's refusals.
#include "cloud/attachments/attachment_queues.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_fixture.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/session_checkpoint.hpp"

namespace tw::test {
namespace {

using enum CloudErrorCode;

// Upload-queue tests cover the edits in cloud_attachment_edits and the failure bookkeeping for
// both edits and downloads. The fixture maps two thought entries and loads a bound checkpoint. The
// plain reads (select_due_attachment_edits, is_attachment_edit_due, edit_base_is_current,
// read_remote_projection, read_entry_remote_id) run under on_conn with the connection locked. The
// guarded calls take the CloudGuard, the database and the snapshot, and refuse with LibraryChanged
// when the checkpoint moved or a directory move waits. Case tables wrap each arrangement in a
// savepoint so that one edit row serves every case. attachment_retry_delay_ms is checked on its
// own, then through record_attachment_failure against guard.now().
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::string kEntry = "0190f3a0-0000-7000-8000-0000000000e1";
const std::string kOther = "0190f3a0-0000-7000-8000-0000000000e2";
const std::string kAtt = "0190f3a0-0000-7000-8000-0000000000a1";

// The caption is the only thing that varies, giving two distinct projection texts for the base
// comparisons.
Remote projection(std::string caption) {
  Remote remote;
  remote.id = kAtt;
  remote.entry_id = "0190f3a0-0000-7000-8000-0000000000f1";
  remote.blob_id = *parse_uuid("0190f3a0-0000-7000-8000-0000000000b1");
  remote.object_key = "u/" + std::string(64, 'a');
  remote.sha256 = std::string(64, 'a');
  remote.codec = "plain";
  remote.blob_state = "available";
  remote.kind = "image";
  remote.original_name = "cat.png";
  remote.mime = "image/png";
  remote.size_bytes = 12;
  remote.caption = std::move(caption);
  remote.position = 1.5;
  remote.created_at = 5;
  return remote;
}

class AttachmentQueues : public SignedInCloudFixture {
 protected:
  // Runs `body` on the journal's connection (no guarded step may run meanwhile: it takes the same mutex).
  template <class Body>
  auto on_conn(Body body) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    return body(guard->conn());
  }

  // Both entries are thoughts with a remote id and sync version v1, which the due rules require;
  // cases then break one condition at a time.
  void SetUp() override {
    SignedInCloudFixture::SetUp();
    exec("INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) VALUES ('" + kEntry +
         "', 'present', 'thought', 1, 1, 1), ('" + kOther + "', 'present', 'thought', 1, 1, 1)");
    exec("INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, sync_version, kind) VALUES"
         " ('r1', '" + kEntry + "', 1, 'v1', 'thought'), ('r2', '" + kOther + "', 1, 'v1', 'thought')");
    CloudGuard guard(app.cloud(), nullptr);
    // The library id is read under the lock and returned, so load_bound_checkpoint runs after the
    // lock is released.
    auto library = on_conn([](sql::Connection& cn) { return sql::query_opt_text(cn, "SELECT library_id FROM cloud_checkpoint"); });
    ASSERT_TRUE(library && *library);
    auto loaded = load_bound_checkpoint(guard, db(), **library);
    ASSERT_TRUE(loaded) << cloud_error_code_name(loaded.error().code);
    snapshot = *loaded;
  }


  // error is spliced in as raw SQL, so callers pass "NULL" or a quoted code; attempts keeps its
  // column default, which the failure test reads as 0.
  void add_edit(const std::string& id, const std::string& entry, std::int64_t retry_at,
                const std::string& error = "NULL", const std::string& generation = "g1") {
    exec("INSERT INTO cloud_attachment_edits (id, entry_id, generation, retry_at, error) VALUES ('" + id + "', '" +
         entry + "', '" + generation + "', " + std::to_string(retry_at) + ", " + error + ")");
  }
  void add_outbox(const std::string& entry, const std::string& action, const std::string& request = "NULL",
                  int blocked = 0) {
    // The static counter keeps growing across calls and tests, so op_ids are never reused.
    static int op = 0;
    exec("INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest, request, blocked) VALUES ('op" +
         std::to_string(++op) + "', '" + entry + "', 'thought', '" + action + "', 'd', " + request + ", " +
         std::to_string(blocked) + ")");
  }

  std::vector<std::string> ids(const std::vector<AttachmentEditTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.id);
    return out;
  }

  // Runs `body` against an arrangement and undoes both afterwards.
  void within_savepoint(const std::string& arrange, const std::function<void()>& body) {
    exec("SAVEPOINT arrangement");
    if (!arrange.empty()) exec(arrange);
    body();
    exec("ROLLBACK TO arrangement; RELEASE arrangement");
  }

  // Reads any single integer through count, not only counts.
  std::int64_t int_of(const std::string& sql) { return count(sql); }

  Checkpoint snapshot;
};

// The tests treat this action as an attachment operation and kEntryOp as any other operation.
const std::string kAttachOp = R"({"_attachmentGeneration":"g0","opType":"attachment_add"})";
const std::string kEntryOp = R"({"op":"upsert"})";

// A letter sealed until `unlock_at` holding the edit.
std::string sealed_letter(std::int64_t unlock_at) {
  // Moves the edit onto a new sealed letter, l1, mapped as r3, so only the letter's unlock time
  // decides.
  return "INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at, status, unlock_at)"
         " VALUES ('l1', 'future', 'letter', 1, 1, 1, 'sealed', " + std::to_string(unlock_at) + ");"
         " INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, sync_version, kind)"
         " VALUES ('r3', 'l1', 1, 'v1', 'letter');"
         " UPDATE cloud_attachment_edits SET entry_id = 'l1'";
}

// An attachment seal of the edit's entry.
std::string seal(std::int64_t unlock_at, int locked) {
  return "INSERT INTO cloud_attachment_seals (entry_id, remote_id, revision, unlock_at, locked) VALUES ('" + kEntry +
         "', 'r1', 1, " + std::to_string(unlock_at) + ", " + std::to_string(locked) + ")";
}

// Now is 50,000, and each case is checked in both automatic and manual mode.
TEST_F(AttachmentQueues, DueRuleOfTheUploadQueue) {
  const std::int64_t now = 50'000;
  const std::string entry_is = "'" + kEntry + "'";
  struct Case {
    std::string name;
    std::string arrange;
    bool automatic;
    bool manual;
  };
  // Bounds are inclusive: retry_at 50000 is due and 50001 is not, and an unlock time of 50000 is
  // due. Manual mode unparks only the two kMax codes, never a NETWORK back-off. A locked seal
  // blocks even with a past unlock time, while a cloud deletion or a local trash does not block.
  const std::vector<Case> cases{
      {"plain", "", true, true},
      {"due right now", "UPDATE cloud_attachment_edits SET retry_at = 50000", true, true},
      {"backing off", "UPDATE cloud_attachment_edits SET retry_at = 50001, error = 'NETWORK'", false, false},
      {"policy refusal", "UPDATE cloud_attachment_edits SET retry_at = " + std::to_string(kMax) +
                             ", error = 'ATTACHMENT_STORAGE_POLICY'", false, true},
      {"digest mismatch", "UPDATE cloud_attachment_edits SET retry_at = " + std::to_string(kMax) +
                              ", error = 'STORAGE_DIGEST_MISMATCH'", false, true},
      {"outbox row", "INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest) VALUES ('o', " +
                         entry_is + ", 'thought', '{}', 'd')", false, false},
      {"tag member", "INSERT INTO cloud_outbox (seq, op_id, local_id, kind, action, action_digest) VALUES (900, 'o', '" +
                         kOther + "', 'tag', '{}', 'd'); INSERT INTO cloud_outbox_tag_members (seq, local_id,"
                         " expected_tags, before_tags, was_dirty, local_revision, local_updated_at) VALUES (900, " +
                         entry_is + ", '[]', '[]', 0, 1, 1)", false, false},
      {"conflict", "INSERT INTO cloud_conflicts (remote_id, local_id, code, remote_projection) VALUES ('r1', " +
                       entry_is + ", 'X', 'null')", false, false},
      {"dirty map", "UPDATE cloud_entry_map SET dirty = 1", false, false},
      {"no sync version", "UPDATE cloud_entry_map SET sync_version = NULL", false, false},
      {"withheld", "UPDATE cloud_entry_map SET withheld = 1", false, false},
      {"deleted on the cloud", "UPDATE cloud_entry_map SET remote_deleted_at = 1", true, true},
      {"purged on the cloud", "UPDATE cloud_entry_map SET remote_purged_at = 1", false, false},
      // A photo added before the trash still reaches the cloud's copy of the trashed entry.
      {"trashed", "UPDATE entries SET deleted_at = 2", true, true},
      // A letter's photos wait while the service would refuse them: until its unlock time.
      {"sealed letter", sealed_letter(60'000), false, false},
      {"sealed letter past its unlock time", sealed_letter(50'000), true, true},
      {"attachment seal", seal(60'000, 0), false, false},
      {"locked attachment seal", seal(99, 1), false, false},
      {"attachment seal past its unlock time", seal(99, 0), true, true},
      {"no map row", "DELETE FROM cloud_entry_map", false, false},
  };
  // One edit row, due at 0, serves every case because each arrangement is rolled back.
  add_edit(kAtt, kEntry, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    within_savepoint(c.arrange, [&] {
      for (bool manual : {false, true}) {
        auto due = on_conn([&](sql::Connection& cn) { return select_due_attachment_edits(cn, now, manual); });
        ASSERT_TRUE(due);
        EXPECT_EQ(due->size(), (manual ? c.manual : c.automatic) ? 1U : 0U) << "manual " << manual;
      }
    });
  }
}

TEST_F(AttachmentQueues, RunTakesTheFirst32ByRetryTimeThenIdAndManualRetriesToo) {
  // 40 due edits with retry times that repeat, so both sort keys count; one parked edit; one not yet due.
  std::vector<std::pair<std::int64_t, std::string>> expected;
  for (int i = 0; i < 40; ++i) {
    // (39 - i) % 5 cycles through 4, 3, 2, 1, 0, giving eight edits for each retry time from 0 to
    // 4.
    const std::int64_t retry_at = (39 - i) % 5;
    // Zero-padded ids (a00 to a39), so string order matches index order.
    const std::string id = "a" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    add_edit(id, i % 2 ? kEntry : kOther, retry_at);
    expected.emplace_back(retry_at, id);
  }
  add_edit("parked", kEntry, kMax, "'STORAGE_DIGEST_MISMATCH'");
  // One past kStart, so it is not due yet and must not appear in either queue.
  add_edit("later", kEntry, kStart + 1);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> first32;
  // The 32 edits with retry times 0 to 3, eight each, in id order within each time; the eight at
  // retry time 4 are cut by the limit.
  for (std::size_t i = 0; i < 32; ++i) first32.push_back(expected[i].second);

  CloudGuard guard(app.cloud(), nullptr);
  auto automatic = load_attachment_upload_queue(guard, db(), snapshot, false);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(ids(*automatic), first32);
  // first32[0] is a04 (retry time 0, lowest id); its even index put it on kOther, with generation
  // g1 and attempts 0 from add_edit.
  const AttachmentEditTask first{first32[0], first32[0] == "a39" ? kEntry : kOther, "g1", 0};
  EXPECT_EQ(automatic->front(), first);

  // With room in the queue, a manual run takes the parked edit last (it sorts by its retry time); the automatic
  // one never does.
  exec("DELETE FROM cloud_attachment_edits WHERE id > 'a09' AND id LIKE 'a%'");
  auto manual = load_attachment_upload_queue(guard, db(), snapshot, true);
  auto plain = load_attachment_upload_queue(guard, db(), snapshot, false);
  ASSERT_TRUE(manual && plain);
  EXPECT_EQ(manual->size(), 11U);
  EXPECT_EQ(manual->back().id, "parked");
  EXPECT_EQ(plain->size(), 10U);
}

TEST_F(AttachmentQueues, RecheckIgnoresOnlyUnsentAttachmentOperations) {
  const std::string entry_is = "'" + kEntry + "'";
  // Parked with a NETWORK error and kMax, which the re-check must ignore.
  add_edit(kAtt, kEntry, kMax, "'NETWORK'");
  const AttachmentEditTask task{kAtt, kEntry, "g1", 3};
  struct Case {
    std::string name;
    std::string arrange;
    bool due;
  };
  // The request column comes last, so NULL is an unsent operation and '{}' a frozen one.
  const std::string outbox = "INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest, request) VALUES"
                             " ('o', " + entry_is + ", 'thought', ";
  // Unlike the queue rule, the re-check ignores back-off, a dirty map without a version and an
  // unsent attachment operation. A frozen attachment operation, any other operation, a conflict, a
  // newer generation or a missing edit still make it not due.
  const std::vector<Case> cases{
      {"backing off is no matter", "", true},
      {"dirty map without a version", "UPDATE cloud_entry_map SET dirty = 1, sync_version = NULL", true},
      {"unsent attachment operation", outbox + "'" + kAttachOp + "', 'd', NULL)", true},
      {"frozen attachment operation", outbox + "'" + kAttachOp + "', 'd', '{}')", false},
      {"other operation", outbox + "'" + kEntryOp + "', 'd', NULL)", false},
      {"conflict", "INSERT INTO cloud_conflicts (remote_id, local_id, code, remote_projection) VALUES ('r1', " +
                       entry_is + ", 'X', 'null')", false},
      {"newer generation", "UPDATE cloud_attachment_edits SET generation = 'g2'", false},
      {"edit gone", "DELETE FROM cloud_attachment_edits", false},
      {"withheld", "UPDATE cloud_entry_map SET withheld = 1", false},
      {"trashed", "UPDATE entries SET deleted_at = 2", true},
      {"attachment seal", seal(60'000, 0), false},
      {"attachment seal past its unlock time", seal(99, 0), true},
      {"sealed letter", sealed_letter(60'000), false},
      {"sealed letter past its unlock time", sealed_letter(50'000), true},
  };
  const std::int64_t now = 50'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    within_savepoint(c.arrange, [&] {
      auto due = on_conn([&](sql::Connection& cn) { return is_attachment_edit_due(cn, task, now); });
      ASSERT_TRUE(due);
      EXPECT_EQ(*due, c.due);
    });
  }
  // In a step of its own: not due is CONFLICT.
  EXPECT_TRUE(is_attachment_edit_still_due(db(), task, now));
  exec("UPDATE cloud_attachment_edits SET generation = 'g2'");
  EXPECT_EQ(is_attachment_edit_still_due(db(), task, now).error(), cloud_error(Conflict));
}

TEST_F(AttachmentQueues, BackoffByCodeAndAttempt) {
  struct Case {
    CloudErrorCode code;
    std::uint32_t attempts;
    std::optional<std::uint64_t> retry_after_s;
    std::int64_t delay;
  };
  // The Network rows fit 1000 ms doubled per attempt, capped at 256,000: attempts 0, 1 and 3 give
  // 1000, 2000 and 8000, and the cap holds even at the uint32 maximum. Retry-After in seconds
  // becomes milliseconds (600 gives 600,000) and saturates at kMax. An upgrade waits 300,000
  // whatever the attempt count, and the two parking codes give kMax.
  for (const Case& c : std::vector<Case>{
           {Network, 0, std::nullopt, 1000},
           {Network, 1, std::nullopt, 2000},
           {Network, 3, std::nullopt, 8000},
           {Network, 8, std::nullopt, 256000},
           {Network, 12, std::nullopt, 256000},
           {Network, std::numeric_limits<std::uint32_t>::max(), std::nullopt, 256000},
           {TooManyAttempts, 0, 600, 600000},
           {Network, 8, 10, 256000},  // a shorter Retry-After never shortens the back-off
           {Network, 0, std::numeric_limits<std::uint64_t>::max(), kMax},
           {AttachmentServerUpgrade, 5, std::nullopt, 300000},
           {AttachmentStoragePolicy, 0, std::nullopt, kMax},
           {StorageDigestMismatch, 2, std::nullopt, kMax},
       }) {
    SCOPED_TRACE(std::string(cloud_error_code_name(c.code)) + " " + std::to_string(c.attempts));
    EXPECT_EQ(attachment_retry_delay_ms(c.code, c.attempts, c.retry_after_s), c.delay);
  }
}

TEST_F(AttachmentQueues, FailureIsRecordedOnTheRowOfItsGenerationOnly) {
  CloudGuard guard(app.cloud(), nullptr);
  // Delays below are added to this same clock value, except a parked one, which stays kMax instead
  // of now plus kMax.
  const std::int64_t now = guard.now();
  struct Case {
    CloudErrorCode code;
    std::uint32_t attempts;
    std::optional<std::uint64_t> retry_after_s;
    std::int64_t retry_at;
  };
  for (const Case& c : std::vector<Case>{
           {Network, 0, std::nullopt, now + 1000},
           {Network, 3, std::nullopt, now + 8000},
           {Network, 12, std::nullopt, now + 256000},
           {TooManyAttempts, 0, 600, now + 600000},
           {AttachmentServerUpgrade, 0, std::nullopt, now + 300000},
           {StorageDigestMismatch, 0, std::nullopt, kMax},  // saturates whatever the clock
       }) {
    SCOPED_TRACE(cloud_error_code_name(c.code));
    exec("DELETE FROM cloud_attachment_edits");
    add_edit(kAtt, kEntry, 0);
    exec("UPDATE cloud_attachment_edits SET attempts = " + std::to_string(c.attempts));
    const AttachmentEditTask task{kAtt, kEntry, "g1", c.attempts};
    ASSERT_TRUE(record_attachment_failure(guard, db(), snapshot, task, cloud_error(c.code), c.retry_after_s));
    EXPECT_EQ(int_of("SELECT retry_at FROM cloud_attachment_edits"), c.retry_at);
    // Each recorded failure adds one to attempts, and the error column gets the code's name.
    EXPECT_EQ(int_of("SELECT attempts FROM cloud_attachment_edits"), c.attempts + 1);
    EXPECT_EQ(int_of("SELECT error = '" + std::string(cloud_error_code_name(c.code)) + "' FROM cloud_attachment_edits"),
              1);
  }

  // A newer local change meanwhile: no row changes and the run goes on.
  exec("DELETE FROM cloud_attachment_edits");
  // The row is now at generation g2 while the task is still at g1.
  add_edit(kAtt, kEntry, 0, "NULL", "g2");
  EXPECT_TRUE(record_attachment_failure(guard, db(), snapshot, AttachmentEditTask{kAtt, kEntry, "g1", 0},
                                        cloud_error(Network)));
  // Attempts, retry_at and a non-null error add up to zero, so none of the three was written.
  EXPECT_EQ(int_of("SELECT attempts + retry_at + (error IS NOT NULL) FROM cloud_attachment_edits"), 0);

  // The run-ending codes write nothing and come back.
  for (CloudErrorCode code : {SignInRequired, LeaseInvalid, LeaseExpired, DeviceRevoked, LibraryChanged}) {
    SCOPED_TRACE(cloud_error_code_name(code));
    auto recorded = record_attachment_failure(guard, db(), snapshot, AttachmentEditTask{kAtt, kEntry, "g2", 0},
                                              cloud_error(code));
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), cloud_error(code));
    // The row is at g2 and the task matches it, yet attempts stays 0, so these codes return before
    // any write.
    EXPECT_EQ(int_of("SELECT attempts FROM cloud_attachment_edits"), 0);
  }

  // A download is keyed by its projection text.
  const std::string text = serialize_remote(projection("猫"));
  exec("INSERT INTO cloud_attachment_remote (id, entry_id, projection, attempts) VALUES ('" + kAtt + "', '" + kEntry +
       "', '" + text + "', 2)");
  // The task's projection text "{}" differs from the stored text, so the failure is ignored and
  // attempts stays 2.
  ASSERT_TRUE(record_attachment_failure(guard, db(), snapshot, RemoteAttachmentTask{kAtt, kEntry, "{}", 2},
                                        cloud_error(Network)));
  EXPECT_EQ(int_of("SELECT attempts FROM cloud_attachment_remote"), 2);
  ASSERT_TRUE(record_attachment_failure(guard, db(), snapshot, RemoteAttachmentTask{kAtt, kEntry, text, 2},
                                        cloud_error(BlobIntegrityFailed)));
  // Matching text: attempts goes from 2 to 3, and the delay for attempt 2 is 4,000 ms, as with the
  // Network doubling.
  EXPECT_EQ(int_of("SELECT attempts FROM cloud_attachment_remote"), 3);
  EXPECT_EQ(int_of("SELECT retry_at FROM cloud_attachment_remote"), now + 4000);
}

TEST_F(AttachmentQueues, GuardedStepRefusesAfterTheCheckpointMovedAndRollsBackAFailedStep) {
  add_edit(kAtt, kEntry, 0);
  // This unsent attachment operation is what has_unsent_attachment_ops reports after the refusal
  // cases.
  add_outbox(kEntry, kAttachOp);
  CloudGuard guard(app.cloud(), nullptr);

  // The step's own failure undoes its writes.
  auto failed = run_guarded_step(guard, db(), snapshot, [](sql::Connection& c) -> CloudStatusResult {
    if (!c.exec("DELETE FROM cloud_attachment_edits")) return cloud_fail(Io);
    return cloud_fail(Io);
  });
  EXPECT_EQ(failed.error(), cloud_error(Io));
  EXPECT_EQ(int_of("SELECT count(*) FROM cloud_attachment_edits"), 1);

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> undo;
    CloudErrorCode expected;
  };
  const std::vector<Case> cases{
      {"cursor moved", [&] { exec("UPDATE cloud_checkpoint SET cursor = '0190b6c2-7a1e-7c3d-8e4f-5a6b7c8d9e0f'"); },
       [&] { exec("UPDATE cloud_checkpoint SET cursor = NULL"); }, LibraryChanged},
      {"directory move waits", [&] { (void)db().set_migrating(); }, [&] { db().clear_migrating(); }, LibraryChanged},
  };
  // The snapshot has no cursor, so undo restores the match by setting the cursor back to NULL.
  ASSERT_FALSE(snapshot.cursor);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(load_attachment_upload_queue(guard, db(), snapshot, true).error(), cloud_error(c.expected));
    EXPECT_EQ(has_unsent_attachment_ops(guard, db(), snapshot).error(), cloud_error(c.expected));
    EXPECT_EQ(record_attachment_failure(guard, db(), snapshot, AttachmentEditTask{kAtt, kEntry, "g1", 0},
                                        cloud_error(Network))
                  .error(),
              cloud_error(c.expected));
    c.undo();
    // Still 0 after the refused record_attachment_failure and the undo, so the refusal wrote
    // nothing.
    EXPECT_EQ(int_of("SELECT attempts FROM cloud_attachment_edits"), 0);
  }
  // With the checkpoint matching again, the same call succeeds and finds the operation added
  // above.
  auto unsent = has_unsent_attachment_ops(guard, db(), snapshot);
  ASSERT_TRUE(unsent);
  EXPECT_TRUE(*unsent);
}

TEST_F(AttachmentQueues, UnsentAttachmentOperations) {
  struct Case {
    std::string name;
    std::string action;
    std::string request;
    int blocked;
    bool unsent;
  };
  CloudGuard guard(app.cloud(), nullptr);
  // Only an attachment operation that is neither blocked nor frozen (request NULL) counts as
  // unsent.
  for (const Case& c : std::vector<Case>{{"unsent", kAttachOp, "NULL", 0, true},
                                         {"blocked", kAttachOp, "NULL", 1, false},
                                         {"frozen", kAttachOp, "'{}'", 0, false},
                                         {"entry operation", kEntryOp, "NULL", 0, false}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM cloud_outbox");
    add_outbox(kEntry, c.action, c.request, c.blocked);
    auto unsent = has_unsent_attachment_ops(guard, db(), snapshot);
    ASSERT_TRUE(unsent);
    EXPECT_EQ(*unsent, c.unsent);
  }
}

TEST_F(AttachmentQueues, LocalReadsForTheUploadDecision) {
  const std::string cat = serialize_remote(projection("猫"));
  const std::string dog = serialize_remote(projection("狗"));
  struct Case {
    std::string base;    // SQL value
    std::string remote;  // projection text, empty for no row
    bool current;
  };
  // Current only when the edit's base matches the remote row's text, or when both are missing; a
  // NULL base with a remote row, a base with no remote row, or a different text are all not
  // current.
  for (const Case& c : std::vector<Case>{{"NULL", "", true},
                                         {"'" + cat + "'", cat, true},
                                         {"NULL", cat, false},
                                         {"'" + cat + "'", "", false},
                                         {"'" + cat + "'", dog, false}}) {
    SCOPED_TRACE(c.base + " / " + c.remote);
    exec("DELETE FROM cloud_attachment_edits; DELETE FROM cloud_attachment_remote");
    exec("INSERT INTO cloud_attachment_edits (id, entry_id, generation, base_projection) VALUES ('" + kAtt + "', '" +
         kEntry + "', 'g1', " + c.base + ")");
    if (!c.remote.empty()) {
      exec("INSERT INTO cloud_attachment_remote (id, entry_id, projection) VALUES ('" + kAtt + "', '" + kEntry +
           "', '" + c.remote + "')");
    }
    auto current = on_conn([&](sql::Connection& cn) { return edit_base_is_current(cn, kAtt); });
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, c.current);
  }
  // An id with no edit row gives an error rather than false.
  EXPECT_FALSE(on_conn([&](sql::Connection& cn) { return edit_base_is_current(cn, "missing"); }));

  // The projection of the edit's own entry only; unreadable stored text is IO.
  auto read = on_conn([&](sql::Connection& cn) { return read_remote_projection(cn, kAtt, kEntry); });
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, projection("狗"));
  auto elsewhere = on_conn([&](sql::Connection& cn) { return read_remote_projection(cn, kAtt, kOther); });
  ASSERT_TRUE(elsewhere);
  // Another entry's lookup succeeds with no value; it is not an error.
  EXPECT_FALSE(*elsewhere);
  // Valid JSON but not a projection, so reading it is an Io error.
  exec("UPDATE cloud_attachment_remote SET projection = '{\"id\":1}'");
  EXPECT_EQ(on_conn([&](sql::Connection& cn) { return read_remote_projection(cn, kAtt, kEntry); }).error(), cloud_error(Io));

  auto remote_id = on_conn([&](sql::Connection& cn) { return read_entry_remote_id(cn, kEntry); });
  ASSERT_TRUE(remote_id);
  EXPECT_EQ(*remote_id, "r1");
  // An entry with no map row gives no remote id.
  EXPECT_FALSE(on_conn([&](sql::Connection& cn) { return read_entry_remote_id(cn, "unmapped"); }));
}

}  // namespace
}  // namespace tw::test
