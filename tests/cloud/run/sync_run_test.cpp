// The sync run against the loopback fake: its preconditions, the one run shared by every caller, the order of
// its stages with hard and deferred failures (stages recorded through `Cloud::sync_stages`), the closing counts,
// and the checkpoint reading and comparison it relies on.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "cloud/run/schedule.hpp"
#include "cloud/run/sync_run.hpp"
#include "cloud/session/checkpoint.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/session_checkpoint.hpp"

namespace tw::test {
namespace {

using enum CloudErrorCode;

// Cursor text that no UUID parser accepts, so loading the checkpoint fails with Io. The
// precondition cases apply it after their real cause to show that the run stops before the journal
// is read.
constexpr std::string_view kBadCursor = "UPDATE cloud_checkpoint SET cursor = 'not-a-uuid'";
// A well-formed account UUID that differs from the signed-in session's, used to bind the
// checkpoint row to someone else.
constexpr std::string_view kOtherAccount = "0b9f7c1e-3a4d-4c2b-9e8f-1a2b3c4d5e6f";

// What the recorded stages answer, and what happens while the pull runs.
struct StageScript {
  // When true, needs_first_import answers yes, so the run calls first_import instead of pull; both
  // stages then return `pulled`.
  bool first_import = false;
  // Shared by the pull and the first import; an error here ends the run before any push, as the
  // ordering cases show.
  CloudResult<SyncSummary> pulled = SyncSummary{};
  // Indexed by the pass number from note(). For example, pushes = {{}, deferred(X)} makes the
  // first pass clean and the second defer X.
  std::vector<CloudResult<std::optional<CloudErrorCode>>> pushes{};  // one per push pass; clean when missing
  // True reports operations still queued after the upload, which the ordering cases show brings a
  // second push pass.
  CloudResult<bool> unsent = false;
  CloudStatusResult downloaded = {};
  // Runs inside the pull after the library id is recorded and before `pulled` is returned, so a
  // case can change the database or hold the run mid-stage.
  std::function<void()> during_pull{};
};

// Records the stages a run went through, in order, and what they were given.
class StageRecorder {
 public:
  explicit StageRecorder(StageScript script) : script_(std::move(script)) {}

  // Every lambda captures this, so the recorder must outlive any run using these stages. The tests
  // keep it on the stack until the command has answered or wait_for_runs has returned.
  std::shared_ptr<const SyncStages> stages() {
    auto stages = std::make_shared<SyncStages>();
    stages->needs_first_import = [this](CloudGuard&, Db&) -> CloudResult<bool> {
      note("needs_first_import");
      return script_.first_import;
    };
    stages->first_import = [this](CloudGuard&, Db&, const Checkpoint&, std::string_view) {
      note("first_import");
      return script_.pulled;
    };
    // The checkpoint is taken by value and its library id saved, so a case can check which library
    // the pull was given.
    stages->pull = [this](CloudGuard&, Db&, Checkpoint checkpoint) {
      note("pull");
      {
        std::lock_guard lock(mutex_);
        pull_library_ = checkpoint.library_id;
      }
      if (script_.during_pull) script_.during_pull();
      return script_.pulled;
    };
    stages->push = [this](CloudGuard&, Db&, const Checkpoint&, SyncSummary& summary)
        -> CloudResult<std::optional<CloudErrorCode>> {
      // note() returns the count before this call: the first push is pass 0, the second is pass 1.
      const std::size_t pass = note("push");
      // Each pass adds one to applied. This is why a single clean push turns a pulled summary with
      // applied 0 into "applied":1.
      summary.applied += 1;  // what the pass sent
      if (pass < script_.pushes.size()) return script_.pushes[pass];
      // A pass with no scripted entry is clean: it succeeds with no deferred failure.
      return std::optional<CloudErrorCode>();
    };
    // Records the manual flag so the concurrency test can see which start the shared run kept.
    stages->upload = [this](CloudGuard&, Db&, const Checkpoint&, bool manual) {
      note("upload");
      std::lock_guard lock(mutex_);
      manual_ = manual;
      return script_.unsent;
    };
    stages->download = [this](CloudGuard&, Db&, std::string_view) {
      note("download");
      return script_.downloaded;
    };
    return stages;
  }

  // The stages run on the run's thread while the test thread reads, so every accessor takes the
  // same mutex as note().
  std::string calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<bool> manual() {
    std::lock_guard lock(mutex_);
    return manual_;
  }
  std::string pull_library() {
    std::lock_guard lock(mutex_);
    return pull_library_;
  }

 private:
  // Appends the stage's name; answers how often it ran before.
  std::size_t note(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (!calls_.empty()) calls_ += ' ';
    calls_ += name;
    // Post-increment answers the prior count and leaves the map one higher for the next call of
    // the same stage.
    return counts_[std::string(name)]++;
  }

  StageScript script_;
  std::mutex mutex_;
  std::string calls_;
  std::map<std::string, std::size_t> counts_;
  std::optional<bool> manual_;
  std::string pull_library_;
};

class SyncRun : public SignedInCloudFixture {
 public:
  // For the arrangements of the parameterised cases.
  using CloudFixture::app;
  using CloudFixture::db;
  using CloudFixture::exec;
  using CloudFixture::ok;

 protected:
  void SetUp() override {
    SignedInCloudFixture::SetUp();
    // Remembers the library id as it stood after sign-in. Cases that change it restore it from
    // here, and the pull's recorded library is compared against it.
    library_id = text("SELECT library_id FROM cloud_checkpoint");
  }

  void use(StageRecorder& recorder) {
    // Installs the stages under the slot mutex, the lock the tests also hold when they read the
    // running slot.
    std::lock_guard lock(app.cloud().slot_mutex());
    app.cloud().sync_stages() = recorder.stages();
  }

  // Reads one text value. A failed lock, failed query, or absent or NULL value records a test
  // failure and answers an empty string.
  std::string text(std::string_view sql) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    if (!guard) return {};
    auto value = sql::query_opt_text(guard->conn(), sql);
    EXPECT_TRUE(value && *value) << sql;
    return value && *value ? **value : std::string();
  }

  // Reads the state without the cloud guard; the tests call it only once the command has answered.
  CloudState& cloud_state() { return app.cloud().state_unlocked(); }

  std::string library_id;
};

struct PreconditionCase {
  std::string name;
  std::function<void(SyncRun&)> arrange;
  CloudErrorCode expected;
};

// Each PreconditionCase arranges one cause, and the test expects the run to fail with that case's
// code before any stage.
class SyncRunPreconditions : public SyncRun, public ::testing::WithParamInterface<PreconditionCase> {};

TEST_P(SyncRunPreconditions, EachStopsTheRunWithItsCodeBeforeAnyStage) {
  StageRecorder recorder({});
  use(recorder);
  GetParam().arrange(*this);
  {
    CloudGuard guard(app.cloud(), nullptr);
    // Plants a maintenance reason first. The run must clear it and record its own code as
    // sync_reason instead.
    guard.state().maintenance_reason = Network;
  }
  EXPECT_EQ(failure("cloud_sync_now", "{}"), cloud_error_json(GetParam().expected));
  // No stage names recorded: the run failed before needs_first_import.
  EXPECT_EQ(recorder.calls(), "");
  EXPECT_EQ(cloud_state().sync_reason, GetParam().expected);
  EXPECT_FALSE(cloud_state().maintenance_reason);
  // Clears the pending move that DirectoryMoveWaits sets, so the suite's later cases see no
  // waiting move.
  db().clear_migrating();
}

std::vector<PreconditionCase> precondition_cases() {
  return {

        // The first three stop before the journal is read: its unreadable checkpoint is never seen.
        PreconditionCase{"SwitchedOff",
                         [](SyncRun& t) {
                           t.ok("set_cloud_enabled", R"({"enabled":false})");
                           t.exec(kBadCursor);
                         },
                         CloudPaused},
        PreconditionCase{"SignedOut",
                         [](SyncRun& t) {
                           t.ok("cloud_sign_out", "{}");
                           t.exec(kBadCursor);
                         },
                         SignInRequired},
        PreconditionCase{"RevokedForThisProject",
                         [](SyncRun& t) {
                           {
                             CloudGuard guard(t.app.cloud(), nullptr);
                             // Marks the loaded state revoked. DeviceRevoked must win even though
                             // the cursor set just after is unreadable.
                             ASSERT_TRUE(set_account_revoked(*guard.state().loaded(), true));
                           }
                           t.exec(kBadCursor);
                         },
                         DeviceRevoked},
        PreconditionCase{"NoProfile", [](SyncRun& t) { t.app.cloud().state_unlocked().session()->profile.reset(); },
                         ProfileRequired},
        PreconditionCase{"BoundToAnotherAccount",
                         [](SyncRun& t) {
                           t.exec("UPDATE cloud_checkpoint SET account_id = '" + std::string(kOtherAccount) +
                                      "'");
                         },
                         AccountMismatch},
        PreconditionCase{"SameAccountInUpperCase",
                         [](SyncRun& t) {
                           // The same account in upper case still fails as AccountMismatch. The
                           // same rule holds for the leading-space form in the binding test below.
                           std::string upper = uuid_text(t.app.cloud().state_unlocked().session()->account_id);
                           for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                           t.exec("UPDATE cloud_checkpoint SET account_id = '" + upper + "'");
                         },
                         AccountMismatch},
        PreconditionCase{"BoundToAnotherProject",
                         [](SyncRun& t) { t.exec("UPDATE cloud_checkpoint SET project = 'https://other.example'"); },
                         AccountMismatch},
        PreconditionCase{"UnreadableCursor", [](SyncRun& t) { t.exec(kBadCursor); }, Io},
        PreconditionCase{"DirectoryMoveWaits", [](SyncRun& t) { (void)t.db().set_migrating(); }, LibraryChanged},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncRunPreconditions, ::testing::ValuesIn(precondition_cases()),
                         [](const ::testing::TestParamInfo<PreconditionCase>& param_info) {
                           // Each instance is named after its case, so a failure names the cause.
                           return param_info.param.name;
                         });

TEST_F(SyncRun, StagesRunInOrderAndThePushDefersItsFailurePastTheDownload) {
  // Replaces the library id mid-pull to stand for a restore; the run must then refuse to push.
  const std::string changed_library = "UPDATE cloud_checkpoint SET library_id = 'restored'";
  struct Case {
    std::string name;
    StageScript script;
    std::string calls;
    std::optional<CloudErrorCode> failure;
  };
  // Builds a push that succeeds but carries a failure code. The run goes on to the download and
  // reports the code at the end, unlike cloud_fail, which stops the run at the push.
  auto deferred = [](CloudErrorCode code) { return CloudResult<std::optional<CloudErrorCode>>(code); };
  const std::vector<Case> cases = {
      {"clean", {}, "needs_first_import pull push upload download", std::nullopt},
      {"first import in place of the pull", {.first_import = true},
       "needs_first_import first_import push upload download", std::nullopt},
      {"push defers: no upload, still a download", {.pushes = {deferred(Network)}},
       "needs_first_import pull push download", Network},
      {"upload queued operations: a second push", {.unsent = true},
       "needs_first_import pull push upload push download", std::nullopt},
      {"the second push's deferral is the one kept", {.pushes = {{}, deferred(CloudRequestFailed)}, .unsent = true},
       "needs_first_import pull push upload push download", CloudRequestFailed},
      {"pull fails hard", {.pulled = cloud_fail(PullSessionExpired)}, "needs_first_import pull", PullSessionExpired},
      {"import leaves items unsettled: no push", {.first_import = true, .pulled = cloud_fail(ImportValidationFailed)},
       "needs_first_import first_import", ImportValidationFailed},
      {"push fails hard", {.pushes = {cloud_fail(LibraryChanged)}}, "needs_first_import pull push", LibraryChanged},
      {"download fails after a deferred push", {.pushes = {deferred(Network)}, .downloaded = cloud_fail(Io)},
       "needs_first_import pull push download", Io},
      {"upload fails hard", {.unsent = cloud_fail(AttachmentServerUpgrade)}, "needs_first_import pull push upload",
       AttachmentServerUpgrade},
      {"restore during the pull: the push never starts", {.during_pull = [&] { exec(changed_library); }},
       "needs_first_import pull", LibraryChanged},
      {"directory move waits after the pull", {.during_pull = [&] { (void)db().set_migrating(); }},
       "needs_first_import pull", LibraryChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StageRecorder recorder(c.script);
    use(recorder);
    // call() keeps the answer whether it resolved or failed, so both outcomes can be checked
    // against the case.
    const Answer answer = call("cloud_sync_now", "{}");
    EXPECT_EQ(recorder.calls(), c.calls);
    // Only the pull stage records a library. Cases whose trace has " pull" expect the fixture's
    // id; first-import cases leave it empty, and the leading space keeps "first_import" from
    // matching.
    EXPECT_EQ(recorder.pull_library(), c.calls.find(" pull") != std::string::npos ? library_id : "");
    if (c.failure) {
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(answer.json, cloud_error_json(*c.failure));
    } else {
      EXPECT_TRUE(answer.resolved) << answer.json;
    }
    // The run leaves sync_reason set to its failure code, or empty when it succeeds.
    EXPECT_EQ(cloud_state().sync_reason, c.failure);
    // Undoes a waiting move and a changed library id, so the next case starts from the same
    // checkpoint.
    db().clear_migrating();
    exec("UPDATE cloud_checkpoint SET library_id = '" + library_id + "'");
  }
}

TEST_F(SyncRun, ConcurrentCallersShareOneRunAndItsOutcome) {
  struct Case {
    std::string name;
    CloudResult<SyncSummary> pulled;
    std::string answer;
  };
  // The summary case pulls applied 2, replayed 1, pulled 3, lastSyncedAt kStart. The one push pass
  // adds 1, so both callers should see applied 3.
  const std::vector<Case> cases = {
      {"summary", SyncSummary{2, 1, 3, 0, 0, kStart},
       R"({"applied":3,"replayed":1,"pulled":3,"lastSyncedAt":1700000000000,"pendingCount":0,"conflictCount":0})"},
      {"error", cloud_fail(Network), cloud_error_json(Network)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // The hook reports that the pull has started, then blocks until released, holding the run in
    // its pull while other callers arrive.
    StageRecorder recorder({.pulled = c.pulled, .during_pull = [&] {
                              std::unique_lock lock(mutex);
                              entered = true;
                              changed.notify_all();
                              changed.wait(lock, [&] { return released; });
                            }});
    use(recorder);

    Answer first;
    Answer second;
    std::thread a([&] { first = call("cloud_sync_now", "{}"); });
    {
      std::unique_lock lock(mutex);
      // Waits until the run is inside its pull, so the slot is sure to hold its channel.
      changed.wait(lock, [&] { return entered; });
    }
    std::shared_ptr<SyncChannel> running;
    {
      std::lock_guard lock(app.cloud().slot_mutex());
      running = app.cloud().slot().channel;
    }
    ASSERT_TRUE(running);
    std::thread b([&] { second = call("cloud_sync_now", "{}"); });
    // An automatic start joins too, and the run keeps the manual flag it was started with.
    EXPECT_EQ(start_sync_run(app, false), running);
    // Releasing only after three receivers are on the channel makes sure the second command has
    // joined before the run can finish.
    running->await_receivers(3);
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(first.json, c.answer);
    EXPECT_EQ(second.json, c.answer);
    EXPECT_EQ(first.resolved, second.resolved);
    // The first and last positions of "pull" match only when the stage ran once.
    EXPECT_EQ(recorder.calls().find("pull"), recorder.calls().rfind("pull"));  // one run
    if (c.pulled) {
      // On the error case the pull fails before the upload, so manual() stays empty and is not
      // checked.
      EXPECT_EQ(recorder.manual(), true);
    }
    // Lets the finished run free its slot before the next case installs a new recorder.
    wait_for_runs();
  }
}

TEST_F(SyncRun, ClosingCountsComeFromTheJournalAndLastSyncedAtFromThePull) {
  // An earlier sync time in the row: the summary carries the pull's own. The pull of the sign-in made the
  // journal ready to push; here it is not yet, so a new entry queues nothing by itself.
  exec("UPDATE cloud_checkpoint SET last_synced_at = 42, push_ready = 0");
  // The scripted pull reports 99 pending and 99 conflicts, but the expected answers show the
  // closing counts are recounted from the journal. applied is 0 plus one push pass.
  StageRecorder recorder({.pulled = SyncSummary{0, 0, 5, 99, 99, kStart}});
  use(recorder);
  // Every sync here goes through the same scripted stages, so only the journal rows change between
  // answers.
  auto sync = [&] { return json_text(ok("cloud_sync_now", "{}")); };
  auto expected = [](int pending, int conflicts) {
    return R"({"applied":1,"replayed":0,"pulled":5,"lastSyncedAt":1700000000000,"pendingCount":)" +
           std::to_string(pending) + R"(,"conflictCount":)" + std::to_string(conflicts) + "}";
  };
  EXPECT_EQ(sync(), expected(0, 0));

  // A new entry counts until an outbox operation names it; then each of its operations counts.
  const std::string entry = ok("create_entry", R"({"input":{"kind":"thought","body":"hello"}})")["id"];
  // One pending: the entry itself, because no outbox operation names it yet.
  EXPECT_EQ(sync(), expected(1, 0));
  // Two operations naming the entry replace the entry's own count, giving 2.
  for (const std::string op : {"op-1", "op-2"}) {
    exec("INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest) VALUES ('" + op + "', '" + entry +
         R"(', 'thought', '{"opType":"entry_update"}', 'digest'))");
  }
  EXPECT_EQ(sync(), expected(2, 0));

  // Whatever holds an operation back short of a conflict, it still waits and counts: a request frozen under an
  // earlier lease (a failed call, the attempt gate), a blocked row whose conflict is gone and the row behind it,
  // the holds a later pull lifts.
  struct Held {
    const char* what;
    std::string arrange;
    int pending;
  };
  // Subquery for the outbox row with the lowest seq, i.e. the first operation queued.
  const std::string first = "(SELECT min(seq) FROM cloud_outbox)";
  const std::vector<Held> holds = {
      {"frozen under an earlier lease",
       "UPDATE cloud_outbox SET request = '{}', digest = 'd', lease_id = 'lease-0', frozen_at = 1", 2},
      {"blocked without a conflict", "UPDATE cloud_outbox SET blocked = 1 WHERE seq = " + first, 2},
      {"waiting for a pull", "UPDATE cloud_outbox SET reconcile_version = 'v', tag_cursor = 'c'", 2},
      {"an attachment operation whose edit is gone",
       "UPDATE cloud_outbox SET action = json_set(action, '$.attachmentId', 'a1', '$._attachmentGeneration', 'g1')",
       2},
  };
  // The holds build on each other, since none is undone before the next, and each still leaves
  // both operations counted.
  for (const Held& held : holds) {
    SCOPED_TRACE(held.what);
    exec(held.arrange);
    EXPECT_EQ(sync(), expected(held.pending, 0));
  }
  // An attachment operation whose edit still waits is that edit, counted once.
  exec("INSERT INTO cloud_attachment_edits (id, entry_id, generation) VALUES ('a1', '" + entry + "', 'g1')");
  // Both operations now carry attachment a1 generation g1, which matches this edit row, so the two
  // count as one.
  EXPECT_EQ(sync(), expected(1, 0));
  // Removes the edit so the tag and conflict cases below start from two separate operations.
  exec("DELETE FROM cloud_attachment_edits");

  // A conflict on the entry, or on an earlier tag operation that lists it, holds its operations back and counts
  // itself.
  exec("INSERT INTO cloud_outbox (seq, op_id, local_id, kind, action, action_digest, blocked) VALUES"
       R"( (0, 'tag-1', 'tag-1', 'tag', '{"opType":"tag_rename"}', 'digest', 1))");
  // Lists the entry under the blocked tag operation at seq 0. That operation adds one more to the
  // pending count, giving 3.
  exec("INSERT INTO cloud_outbox_tag_members (seq, local_id, expected_tags, before_tags, was_dirty,"
       " local_revision, local_updated_at) VALUES (0, '" + entry + "', '[]', '[]', 1, 1, 1)");
  EXPECT_EQ(sync(), expected(3, 0));
  // A conflict on the tag operation holds back the tag operation and the entry's operations behind
  // it. The pending count drops to 0 and the conflict counts 1.
  exec("INSERT INTO cloud_conflicts (remote_id, local_id, code, remote_projection) VALUES ('t1', 'tag-1',"
       " 'HEAD_CURSOR_MISMATCH', 'null')");
  EXPECT_EQ(sync(), expected(0, 1));
  // Drops the tag operation and its conflict, then puts a conflict directly on the entry; the
  // result is again 0 pending and 1 conflict.
  exec("DELETE FROM cloud_outbox WHERE seq = 0");
  exec("DELETE FROM cloud_conflicts");
  exec("INSERT INTO cloud_conflicts (remote_id, local_id, code, remote_projection) VALUES ('r1', '" + entry +
       "', 'remote_changed', 'null')");
  EXPECT_EQ(sync(), expected(0, 1));
  // The row still holds 42: the 1700000000000 in each answer came from the scripted pull's
  // summary, and those stages write nothing.
  EXPECT_EQ(ok("get_cloud_status", "{}")["lastSyncedAt"], 42);
}

TEST_F(SyncRun, CheckpointBindingAndComparison) {
  std::optional<Checkpoint> snapshot;
  {
    auto guard = lock_connection(db());
    ASSERT_TRUE(guard);
    sql::Connection& conn = guard->conn();
    // Every arranging statement must succeed, or the test stops.
    auto run = [&](std::string_view sql) { ASSERT_TRUE(conn.exec(sql)); };
    const Session session = held();
    const std::string own_account = uuid_text(session.account_id);

    // Binding: never bound, bound to this account, bound elsewhere.
    struct Binding {
      std::string project;
      std::string account;
      std::optional<CloudErrorCode> failure;
    };
    const std::string own_project = "'" + session.project + "'";
    // An unbound row, or one bound to this project and account, loads; a NULL project with this
    // account loads too. A foreign project, foreign account or padded account text fails as
    // AccountMismatch.
    for (const auto& b : std::vector<Binding>{{"NULL", "NULL", std::nullopt},
                                              {own_project, "'" + own_account + "'", std::nullopt},
                                              {"NULL", "'" + own_account + "'", std::nullopt},
                                              {"'https://other.example'", "NULL", AccountMismatch},
                                              {own_project, "'" + std::string(kOtherAccount) + "'", AccountMismatch},
                                              {own_project, "' " + own_account + "'", AccountMismatch}}) {
      SCOPED_TRACE(b.project + " " + b.account);
      run("UPDATE cloud_checkpoint SET project = " + b.project + ", account_id = " + b.account);
      auto checkpoint = load_checkpoint(conn, session);
      if (b.failure) {
        ASSERT_FALSE(checkpoint);
        EXPECT_EQ(checkpoint.error(), cloud_error(*b.failure));
      } else {
        EXPECT_TRUE(checkpoint);
      }
    }
    run("UPDATE cloud_checkpoint SET project = NULL, account_id = NULL");

    // Every textual UUID form names the same cursor; anything else is IO.
    const std::string cursor = "0190b6c2-7a1e-7c3d-8e4f-5a6b7c8d9e0f";
    // Hyphenated, bare upper-case, braced and urn:uuid spellings must all parse to the same cursor
    // value.
    for (const std::string& form : {cursor, std::string("0190B6C27A1E7C3D8E4F5A6B7C8D9E0F"), "{" + cursor + "}",
                                    "urn:uuid:" + cursor}) {
      SCOPED_TRACE(form);
      run("UPDATE cloud_checkpoint SET cursor = '" + form + "'");
      auto checkpoint = load_checkpoint(conn, session);
      ASSERT_TRUE(checkpoint);
      EXPECT_EQ(checkpoint->cursor, parse_uuid(cursor));
    }
    // An unbalanced brace is Io. An absent column is not an error but an empty optional.
    EXPECT_EQ(parse_uuid_column(std::string_view("{" + cursor)).error(), cloud_error(Io));
    auto absent = parse_uuid_column(std::nullopt);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    // Against a snapshot: every compared field is a change of library, the server offset is not.
    run("UPDATE cloud_checkpoint SET cursor = '" + cursor + "', lease_id = '" + cursor +
        "', ack_pending = 0, pull_session_id = NULL, server_offset_ms = 0");
    // The snapshot has a cursor, a lease id, no pending ack, no pull session and zero offset; each
    // change below is measured against it.
    auto loaded = load_checkpoint(conn, session);
    ASSERT_TRUE(loaded);
    snapshot = *loaded;
    struct Change {
      std::string set;
      std::optional<CloudErrorCode> failure;
    };
    // A cursor respelled as the same UUID and a new server offset pass. A different library,
    // lease, cursor, ack or pull session is LibraryChanged, another account is AccountMismatch,
    // and an unreadable cursor is Io.
    for (const auto& c : std::vector<Change>{
             {"server_offset_ms = 1234", std::nullopt},
             {"cursor = '{" + cursor + "}'", std::nullopt},
             {"library_id = 'another'", LibraryChanged},
             {"lease_id = NULL", LibraryChanged},
             {"cursor = NULL", LibraryChanged},
             {"cursor = '0190b6c2-7a1e-7c3d-8e4f-5a6b7c8d9e10'", LibraryChanged},
             {"ack_pending = 1", LibraryChanged},
             {"pull_session_id = '" + cursor + "'", LibraryChanged},
             {"account_id = '" + std::string(kOtherAccount) + "'", AccountMismatch},
             {"cursor = 'garbage'", Io},
         }) {
      SCOPED_TRACE(c.set);
      // Each change is made inside a savepoint and rolled back, so every comparison starts from
      // the snapshot's row alone.
      ASSERT_TRUE(conn.exec("SAVEPOINT change"));
      run("UPDATE cloud_checkpoint SET " + c.set);
      auto same = ensure_checkpoint_unchanged(conn, session, *snapshot);
      if (c.failure) {
        ASSERT_FALSE(same);
        EXPECT_EQ(same.error(), cloud_error(*c.failure));
      } else {
        EXPECT_TRUE(same);
      }
      ASSERT_TRUE(conn.exec("ROLLBACK TO change; RELEASE change"));
    }
  }

  // Re-reading between stages: a fresh row while it is unchanged, bound to the run's library only.
  {
    CloudGuard guard(app.cloud(), nullptr);
    exec("UPDATE cloud_checkpoint SET server_offset_ms = 77");
    // A changed offset alone still passes, and the answer is the freshly read row carrying 77, not
    // the snapshot.
    auto fresh = reload_checkpoint(guard, db(), *snapshot);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->server_offset_ms, 77);
    exec("UPDATE cloud_checkpoint SET ack_pending = 1");
    EXPECT_EQ(reload_checkpoint(guard, db(), *snapshot).error(), cloud_error(LibraryChanged));
    // The bound load compares only the library id, so the pending ack that reload rejected is
    // accepted here and visible.
    auto bound = load_bound_checkpoint(guard, db(), snapshot->library_id);
    ASSERT_TRUE(bound);
    EXPECT_TRUE(bound->ack_pending);
    EXPECT_EQ(load_bound_checkpoint(guard, db(), "another").error(), cloud_error(LibraryChanged));
  }

  // The bound journal: the same library keeps the storage lock; another one, a waiting move or a missing row
  // is refused, the first two as LIBRARY_CHANGED.
  EXPECT_TRUE(open_bound_journal(db(), snapshot->library_id));
  // A library id that differs from the row's is refused. The error's message text is compared
  // exactly, and it maps to LibraryChanged.
  auto other = open_bound_journal(db(), "another");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "日记库已更换，请重新同步。");
  EXPECT_EQ(cloud_error_from_app(other.error()), cloud_error(LibraryChanged));
  (void)db().set_migrating();
  // A waiting move refuses even the run's own library with LibraryChanged.
  EXPECT_EQ(cloud_error_from_app(open_bound_journal(db(), snapshot->library_id).error()), cloud_error(LibraryChanged));
  db().clear_migrating();
  exec("DELETE FROM cloud_checkpoint");
  // With the checkpoint row deleted, opening the journal fails as Io rather than as a change of
  // library.
  EXPECT_EQ(cloud_error_from_app(open_bound_journal(db(), snapshot->library_id).error()), cloud_error(Io));
}

}  // namespace
}  // namespace tw::test
