// The first import end to end: `cloud_sync_now` through the dispatcher against the loopback fake, for a journal
// that held entries before it was ever synchronised.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>

#include "cloud/cloud_fixture.hpp"
#include "cloud/import/first_import.hpp"
#include "cloud/sync_test_ids.hpp"

namespace tw::test {
namespace {

using sync_test::sql_quote;

// One day in milliseconds, used to place unlock times ahead of kStart.
constexpr std::int64_t kDay = 86'400'000;
// The fake's bulk import route; requests filtered by it are the import batches that were sent.
constexpr std::string_view kImportRoute = "/rest/v1/rpc/bulk_import";

// A 503 carrying a PostgREST-style error body; the tests script it three times so that a call and
// its retries all fail.
ScriptedReply unavailable() {
  return ScriptedReply{503, {}, R"({"code":"PGRST000","message":"upstream down","details":null,"hint":null})"};
}

class FirstImport : public SignedInCloudFixture {
 protected:
  void SetUp() override {
    SignedInCloudFixture::SetUp();
    // As if the journal had been written before this account's first sync: nothing is ready to push yet, so
    // new entries stay out of the outbox and wait for the import.
    exec("UPDATE cloud_checkpoint SET push_ready = 0");
    // Clears requests made by setup, so route counts begin with the test's own calls.
    fake.clear_requests();
  }

  std::string create(const std::string& input) {
    return ok("create_entry", R"({"input":)" + input + "}")["id"].get<std::string>();
  }
  std::string thought(const std::string& title) { return create(R"({"kind":"thought","title":")" + title + R"("})"); }

  // The serialized error a failed sync is expected to return, compared as text with
  // sync_failure().
  std::string error_json(CloudErrorCode code) { return json_text(serialize_cloud_error(cloud_error(code))); }

  // A multiset, so an entry that reached the cloud twice shows up twice and fails the comparison.
  std::multiset<std::string> library_ids() {
    std::multiset<std::string> ids;
    for (const Json& record : fake.records(account)) ids.insert(record["id"].get<std::string>());
    return ids;
  }
  // Each bulk import call's p_payload, in the order sent, including retries of the same batch.
  std::vector<Json> import_payloads() {
    std::vector<Json> out;
    for (const FakeRequest& request : fake.requests_to(kImportRoute)) out.push_back(request.json()["p_payload"]);
    return out;
  }
  // Counts the safety backups, files named before-cloud-import-*.tarnwick in restore-snapshots,
  // and returns 0 when the folder does not exist.
  std::size_t safety_backups() {
    std::size_t count = 0;
    const auto folder = db().data_dir() / "restore-snapshots";
    if (!std::filesystem::exists(folder)) return 0;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
      const std::string name = item.path().filename().string();
      if (name.starts_with("before-cloud-import-") && name.ends_with(".tarnwick")) ++count;
    }
    return count;
  }
  std::string item_state(const std::string& id) {
    return row("SELECT state FROM cloud_import_items WHERE id = " + sql_quote(id));
  }
  // Reads "imported|push_ready": "1|1" once the import has finished and ordinary pushing resumes,
  // "0|0" while it is still owed.
  std::string job() { return row("SELECT last_imported_at IS NOT NULL, push_ready FROM cloud_import_job, cloud_checkpoint"); }
  std::string device() { return *app.cloud().device_id(); }
};

// Seven entries of every shape: a parent and its child, tags, one trashed, one purged, a sealed
// letter and a draft letter.
TEST_F(FirstImport, AJournalWrittenBeforeSignInReachesTheCloudOnceInTierOrder) {
  const std::string dream = create(R"({"kind":"dream","title":"Marathon"})");
  const std::string goal = create(R"({"kind":"goal","title":"Run","parentId":")" + dream + R"("})");
  const std::string tagged = create(R"({"kind":"thought","title":"Idea","body":"b","tags":["Work","home"]})");
  const std::string trashed = thought("Old");
  ok("delete_entry", R"({"id":")" + trashed + R"("})");
  const std::string purged = thought("Gone");
  ok("delete_entry", R"({"id":")" + purged + R"("})");
  // Deleted and then purged, so only a tombstone is left to import.
  ok("purge_entry", R"({"id":")" + purged + R"("})");
  // Sealed 30 days past kStart, so it is still locked at the first sync.
  const std::string sealed = create(R"({"kind":"letter","title":"To me","body":"secret","status":"sealed","unlockAt":)" +
                                    std::to_string(kStart + 30 * kDay) + "}");
  const std::string draft = create(R"({"kind":"letter","title":"Not yet","body":"draft"})");

  // The import takes six; the draft letter, which no import batch carries, follows as an ordinary create.
  auto summary = sync();
  EXPECT_EQ(summary["pulled"], 7);
  EXPECT_EQ(library_ids(), (std::multiset<std::string>{dream, goal, tagged, trashed, purged, sealed, draft}));

  // Tombstones, then entries without a parent, then the child once its parent is confirmed.
  const auto payloads = import_payloads();
  // Three batches: the tombstone alone; the four entries without a parent (dream, tagged, trashed,
  // sealed); then the goal under the dream.
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0]["tombstones"].size(), 1u);
  EXPECT_EQ(payloads[0]["tombstones"][0]["id"], purged);
  EXPECT_EQ(payloads[1]["entries"].size(), 4u);
  EXPECT_EQ(payloads[2]["entries"].size(), 1u);
  EXPECT_EQ(payloads[2]["entries"][0]["parentId"], dream);
  for (const Json& entry : payloads[1]["entries"]) {
    if (entry["id"] == sealed) {
      // The locked letter goes without payload or tags, so its words stay on the device.
      EXPECT_FALSE(entry.contains("payload"));
      EXPECT_FALSE(entry.contains("tags"));
    }
    if (entry["id"] == tagged) {
      EXPECT_EQ(entry["tags"], Json::array({"Work", "home"}));
    }
    if (entry["id"] == trashed) {
      // A trashed entry is imported with its deletion time rather than being left out.
      EXPECT_TRUE(entry["deletedAt"].is_number_integer());
    }
  }

  EXPECT_EQ(job(), "1|1");
  // On completion the item, batch and conflict tables are all emptied.
  EXPECT_EQ(count("SELECT count(*) FROM cloud_import_items"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_import_batches"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_conflicts"), 0);
  // The sealed letter is bound but left dirty with import_body_omitted set, because its body is
  // still owed to the cloud.
  EXPECT_EQ(row("SELECT withheld, dirty, import_body_omitted FROM cloud_entry_map WHERE local_id = " +
                sql_quote(sealed)),
            "0|1|1");
  EXPECT_EQ(row("SELECT dirty FROM cloud_entry_map WHERE local_id = " + sql_quote(tagged)), "0");
  EXPECT_EQ(row("SELECT remote_purged_at IS NOT NULL FROM cloud_entry_map WHERE local_id = " + sql_quote(purged)),
            "1");
  EXPECT_EQ(row("SELECT dirty FROM cloud_entry_map WHERE local_id = " + sql_quote(draft)), "0");
  EXPECT_EQ(safety_backups(), 1u);
  // The backup path recorded in the job lies inside the data folder's restore-snapshots.
  EXPECT_EQ(row("SELECT backup_path LIKE " + sql_quote((db().data_dir() / "restore-snapshots").string() + "/%") +
                " FROM cloud_import_job"),
            "1");

  // Done: the next run is an ordinary pull.
  fake.clear_requests();
  // A second sync makes no import calls and takes no new backup.
  sync();
  EXPECT_TRUE(fake.requests_to(kImportRoute).empty());
  EXPECT_EQ(safety_backups(), 1u);
}

TEST_F(FirstImport, ALostReceiptIsReplayedByTheNextRunUnderTheSameOpId) {
  const std::string a = thought("A"), b = thought("B");
  // The batch is imported, but neither its answer nor the answers to the two retries arrive.
  fake.imports().lose_replies(3);
  EXPECT_EQ(sync_failure(), error_json(CloudErrorCode::CloudRequestFailed));
  const auto first = import_payloads();
  ASSERT_EQ(first.size(), 3u);
  // The retry resends the same payload, same opId included, which lets the service treat it as a
  // replay.
  EXPECT_EQ(first[1], first[0]);
  // The frozen batch survives the failed run and is sent again next time.
  EXPECT_EQ(count("SELECT count(*) FROM cloud_import_batches"), 1);
  EXPECT_EQ(job(), "0|0");

  // The interrupted import goes on: no second backup, the frozen batch again, answered as a replay.
  fake.clear_requests();
  auto summary = sync();
  const auto second = import_payloads();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], first[0]);
  // The service already imported both entries, so the receipt counts both as replayed.
  EXPECT_EQ(summary["replayed"], 2);
  EXPECT_EQ(library_ids(), (std::multiset<std::string>{a, b}));
  EXPECT_EQ(safety_backups(), 1u);
  EXPECT_EQ(job(), "1|1");
}

TEST_F(FirstImport, ALeaseChangeReconcilesAndFreezesANewBatch) {
  const std::string a = thought("A"), b = thought("B");
  for (int i = 0; i < 3; ++i) fake.script("POST " + std::string(kImportRoute), unavailable());
  EXPECT_EQ(sync_failure(), error_json(CloudErrorCode::CloudRequestFailed));
  // The opId of the batch frozen under the first lease.
  const std::string frozen = import_payloads().at(0)["opId"];

  // The lease ends: the batch's call re-registers the device and the run ends with the lease failure.
  fake.expire_lease(account, device());
  const std::size_t registrations = fake.registrations();
  fake.clear_requests();
  EXPECT_EQ(sync_failure(), error_json(CloudErrorCode::LeaseExpired));
  // The failed call led to exactly one new device registration.
  EXPECT_EQ(fake.registrations(), registrations + 1);
  // Before the lease failure ended the run, the old frozen batch was still the one sent.
  EXPECT_EQ(import_payloads().at(0)["opId"], frozen);

  // Under the new lease the batch is stale: a full snapshot first, then the items in a batch of its own.
  fake.clear_requests();
  sync();
  const auto payloads = import_payloads();
  ASSERT_EQ(payloads.size(), 1u);
  // Under the new lease the batch is rebuilt with a fresh opId after reconciling, and it still
  // carries both entries.
  EXPECT_NE(payloads[0]["opId"], frozen);
  EXPECT_EQ(payloads[0]["entries"].size(), 2u);
  EXPECT_EQ(library_ids(), (std::multiset<std::string>{a, b}));
  EXPECT_EQ(row("SELECT reconciled_lease IS NOT NULL FROM cloud_import_job"), "1");
}

// One age case: how far before kStart the frozen batch is dated, and whether a rebuilt batch with
// a new opId is expected.
struct BatchAge {
  std::string name;
  std::int64_t age_ms = 0;
  bool rebuilt = false;
};

// Names each case in test listings.
void PrintTo(const BatchAge& c, std::ostream* out) { *out << c.name; }

class AgedBatches : public FirstImport, public ::testing::WithParamInterface<BatchAge> {};

TEST_P(AgedBatches, AreSentAgainUntil90DaysThenReconciledAndRebuilt) {
  const std::string a = thought("A"), b = thought("B");
  for (int i = 0; i < 3; ++i) fake.script("POST " + std::string(kImportRoute), unavailable());
  EXPECT_EQ(sync_failure(), error_json(CloudErrorCode::CloudRequestFailed));
  const std::string frozen = import_payloads().at(0)["opId"];
  // Backdates the frozen batch so its age at kStart is age_ms.
  exec("UPDATE cloud_import_batches SET frozen_at = " + std::to_string(kStart - GetParam().age_ms));

  fake.clear_requests();
  sync();
  const auto payloads = import_payloads();
  ASSERT_EQ(payloads.size(), 1u);
  // The opId changes exactly when the case expects a rebuild.
  EXPECT_EQ(payloads[0]["opId"] != frozen, GetParam().rebuilt);
  EXPECT_EQ(payloads[0]["entries"].size(), 2u);
  EXPECT_EQ(library_ids(), (std::multiset<std::string>{a, b}));
  EXPECT_EQ(job(), "1|1");
}

// The two cases bracket kImportBatchStaleMs: one millisecond younger is resent as it is, while
// exactly that age is rebuilt, so a batch becomes stale once its age reaches the limit.
INSTANTIATE_TEST_SUITE_P(Ages, AgedBatches,
                         ::testing::Values(BatchAge{"OneMillisecondShortOf90Days", kImportBatchStaleMs - 1, false},
                                           BatchAge{"Exactly90Days", kImportBatchStaleMs, true}),
                         [](const auto& case_info) { return case_info.param.name; });

TEST_F(FirstImport, AnInvalidItemStopsTheEndUntilARepairRequeuesIt) {
  const std::string good = thought("Good"), bad = thought("Bad");
  // A prosemirror body that is not JSON makes this item fail validation.
  exec("UPDATE entries SET body_format = 'prosemirror', body = 'not json' WHERE id = " + sql_quote(bad));

  EXPECT_EQ(sync_failure(), error_json(CloudErrorCode::ImportValidationFailed));
  // The valid item is imported although its neighbour is not.
  EXPECT_EQ(library_ids(), (std::multiset<std::string>{good}));
  EXPECT_EQ(item_state(bad), "invalid");
  EXPECT_EQ(job(), "0|0");

  // The entry is mended: the next run takes a repair backup and sends it.
  exec("UPDATE entries SET body_format = 'plain' WHERE id = " + sql_quote(bad));
  sync();
  EXPECT_EQ(library_ids(), (std::multiset<std::string>{good, bad}));
  // The repair run takes a second backup, recorded as repair_backup_path.
  EXPECT_EQ(safety_backups(), 2u);
  EXPECT_EQ(row("SELECT repair_backup_path IS NOT NULL FROM cloud_import_job"), "1");
  EXPECT_EQ(job(), "1|1");
}

// sqlstate is what the fake answers for the item, error is the code the run ends with, and state
// is where the item is left.
struct Refusal {
  std::string sqlstate;
  CloudErrorCode error;
  std::string state;
};

class RefusedItems : public FirstImport, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedItems, AreSentAgainByTheNextRun) {
  const Refusal& c = GetParam();
  const std::string kept = thought("Kept"), refused = thought("Refused");
  // Only `refused` fails; `kept` is imported in the same run.
  fake.imports().fail_item(refused, c.sqlstate);
  EXPECT_EQ(sync_failure(), error_json(c.error));
  EXPECT_EQ(item_state(refused), c.state);
  EXPECT_EQ(library_ids(), (std::multiset<std::string>{kept}));
  EXPECT_EQ(job(), "0|0");

  // The next sync succeeds whatever the state, since neither retry nor invalid stops the item from
  // being sent again once it validates.
  sync();
  EXPECT_EQ(library_ids(), (std::multiset<std::string>{kept, refused}));
  EXPECT_EQ(job(), "1|1");
}

// A transient SQLSTATE waits for a retry; any other marks the item invalid, and it goes again once it validates.
INSTANTIATE_TEST_SUITE_P(Sqlstates, RefusedItems,
                         ::testing::Values(Refusal{"40P01", CloudErrorCode::CloudRequestFailed, "retry"},
                                           Refusal{"08006", CloudErrorCode::CloudRequestFailed, "retry"},
                                           Refusal{"23505", CloudErrorCode::ImportValidationFailed, "invalid"}));

TEST_F(FirstImport, ARedirectedSnapshotFolderEndsTheRunBeforeAnythingIsSent) {
  thought("A");
  TempDir elsewhere;
  // restore-snapshots is made a symlink to another folder before any backup is taken.
  std::filesystem::create_directory_symlink(elsewhere.path(), db().data_dir() / "restore-snapshots");

  // The backup fails, nothing is sent, no job row is created, and nothing is written through the
  // link.
  EXPECT_EQ(sync_failure(), error_json(CloudErrorCode::ImportBackupFailed));
  EXPECT_TRUE(fake.requests_to(kImportRoute).empty());
  EXPECT_EQ(count("SELECT count(*) FROM cloud_import_job"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_TRUE(library_ids().empty());
}

}  // namespace
}  // namespace tw::test
