// Import batches on a real journal and the reading of the service's receipts: the limits of one batch at their
// exact sizes, and every way a reply can fail to prove itself against the batch it answers.
#include "cloud/import/import_batches.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/sync_test_ids.hpp"
#include "cloud/wire_samples.hpp"
#include "commands/command_fixture.hpp"

namespace tw {
namespace {

using namespace sync_test;

// Builds a fixed-prefix id ending in n zero-padded to 12 digits, so n = 1 ends in 000000000001;
// the buffer holds the 36 characters plus the terminator.
std::string item_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0190f3a0-0000-7000-8000-%012d", n);
  return text;
}

// A thought's payload whose compact text is exactly `length` bytes long.
std::string payload_of_length(const std::string& id, std::size_t length) {
  // The text with an empty title is the smallest the payload can be; padding the title with length
  // − bare.size() 'x' characters makes the text exactly `length` bytes long.
  const std::string bare = json_text(Json{{"id", id}, {"kind", "thought"}, {"title", ""}});
  // The length must be at least that minimum, checked before the subtraction that depends on it.
  EXPECT_GE(length, bare.size());
  return json_text(Json{{"id", id}, {"kind", "thought"}, {"title", std::string(length - bare.size(), 'x')}});
}

class ImportBatches : public test::CommandFixture {
 protected:
  // Inserts straight into the queue as tier 1 with body_omitted 0, bypassing entry creation.
  void queue(int n, std::size_t length) {
    exec("INSERT INTO cloud_import_items(id, tier, body_omitted, payload) VALUES (" + sql_quote(item_id(n)) +
         ", 1, 0, " + sql_quote(payload_of_length(item_id(n), length)) + ")");
  }

  // Builds the next batch as the run does and confirms it at once with an empty receipt; answers the lengths
  // of its items' texts as they travel, or an empty list when nothing was left.
  std::vector<std::size_t> next_batch() {
    // Building and confirming run inside one immediate transaction, as a run does, so each call
    // leaves the queue consistent before the next batch is built.
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto tx = sql::Transaction::begin(guard->conn(), sql::TxKind::Immediate);
    auto batch = build_import_batch(guard->conn(), kLease, kStart, kStart);
    EXPECT_TRUE(batch);
    std::vector<std::size_t> lengths;
    // The outer result is an error check; an empty inner value means nothing was left to batch.
    if (batch && *batch) {
      const Json request = Json::parse((*batch)->request);
      // Each entry is measured by its compact text, the form in which it travels.
      for (const Json& item : request["entries"]) lengths.push_back(json_text(item).size());
      // An empty receipt reports no conflicts or errors, so every item in the batch is confirmed
      // and the next build moves on.
      EXPECT_TRUE(apply_import_receipt(guard->conn(), (*batch)->op_id, {}));
    }
    EXPECT_TRUE(tx->commit());
    return lengths;
  }
};

struct LimitCase {
  std::string name;
  std::vector<std::size_t> lengths;         // the queued payloads, in queue order
  std::vector<std::size_t> batch_counts;    // the items of each batch built
  int invalid = 0;                          // items marked too large
};

// Cases are shown by their names (test listings print a parameter's value).
void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class ImportBatchLimits : public ImportBatches, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ImportBatchLimits, BoundEachBatch) {
  const LimitCase& c = GetParam();
  for (std::size_t i = 0; i < c.lengths.size(); ++i) queue(static_cast<int>(i), c.lengths[i]);
  std::vector<std::size_t> counts;
  // Builds batches until one comes back empty, recording how many items each held.
  for (auto lengths = next_batch(); !lengths.empty(); lengths = next_batch()) {
    std::size_t total = 0;
    // Counts each text plus one byte, the same measure the byte-limit cases rely on.
    for (std::size_t length : lengths) total += length + 1;
    EXPECT_LE(total, kImportBatchMaxBytes);
    counts.push_back(lengths.size());
  }
  EXPECT_EQ(counts, c.batch_counts);
  // Items that can never fit are marked invalid; all the others end up confirmed.
  EXPECT_EQ(count("SELECT count(*) FROM cloud_import_items WHERE state = 'invalid'"), c.invalid);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_import_items WHERE state = 'confirmed'"),
            static_cast<std::int64_t>(c.lengths.size()) - c.invalid);
}

constexpr std::size_t kMax = kImportBatchMaxBytes;

// 600,000 + (kMax − 600,002) + 2 bytes equals kMax and is one batch, while one byte more splits
// it; an item of kMax − 1 plus its one byte fills a batch alone, and an item of kMax exceeds any
// batch and is marked invalid.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ImportBatchLimits,
    ::testing::Values(
        LimitCase{"FiveHundredItemsTravelTogether", std::vector<std::size_t>(500, 80), {500}},
        LimitCase{"TheFiveHundredAndFirstWaits", std::vector<std::size_t>(501, 80), {500, 1}},
        // Two texts plus one byte each: exactly the limit is one batch, one byte more is two.
        LimitCase{"ExactlyTheByteLimitIsSentWhole", {600'000, kMax - 600'000 - 2}, {2}},
        LimitCase{"OneByteMoreSplitsIt", {600'000, kMax - 600'000 - 1}, {1, 1}},
        LimitCase{"TheLargestItemTravelsAlone", {kMax - 1, 80}, {1, 1}},
        LimitCase{"AnItemOfTheLimitNeverTravels", {kMax, 80}, {1}, 1}),
    [](const auto& case_info) { return case_info.param.name; });

// The reply to a batch of two entries and one tombstone, as the service answers when it imported all three.
class ImportReceipts : public ::testing::Test {
 public:
  const std::string op = "0190f3a0-0000-7000-8000-0000000000b1";
  const std::string e1 = item_id(1), e2 = item_id(2), t1 = item_id(3);
  const Json request{{"entries", Json::array({Json{{"id", e1}}, Json{{"id", e2}}})},
                     {"opId", op},
                     {"tombstones", Json::array({Json{{"id", t1}}})}};
  // A consistent reply to the request: 2 entries and 1 tombstone imported, none skipped, nothing
  // reported.
  Json applied() const {
    return Json{{"opId", op},          {"status", "applied"},     {"serverNowMs", kWireClockStart},
                {"conflicts", Json::array()}, {"errors", Json::array()}, {"importedEntries", 2},
                {"importedTombstones", 1},    {"skippedTombstones", 0}};
  }
  static Json reported(const std::string& id, const char* type) { return Json{{"id", id}, {"recordType", type}}; }
  // A conflict report with a known code and a null current record, which the parser accepts.
  Json conflict(const std::string& id, const char* type = "entry") const {
    Json element = reported(id, type);
    element["code"] = "ALREADY_EXISTS";
    element["current"] = nullptr;
    return element;
  }
  // An error report whose sqlstate 40001 the receipt treats as retryable.
  Json error(const std::string& id, const char* type = "entry") const {
    Json element = reported(id, type);
    element["sqlstate"] = "40001";
    return element;
  }
};

// `change` spoils an otherwise valid reply in one way, and `code` is the error expected,
// CloudReplyUnreadable unless stated.
struct Refusal {
  std::string name;
  std::function<void(Json& reply, const ImportReceipts& r)> change;
  CloudErrorCode code = CloudErrorCode::CloudReplyUnreadable;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class ImportReceiptRefusals : public ImportReceipts, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ImportReceiptRefusals, WriteNothing) {
  Json reply = applied();
  // The untouched reply is parsed first, so each refusal comes from its one change alone.
  ASSERT_TRUE(parse_bulk_import_reply(reply, op, request));
  GetParam().change(reply, *this);
  auto receipt = parse_bulk_import_reply(reply, op, request);
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().code, GetParam().code);
}

using R = const ImportReceipts&;
// Counts must add up per kind: imported + skipped tombstones plus reported tombstones equals the
// request's tombstones, and likewise for entries; 9,223,372,036,854,775,808 is one past the
// largest signed 64-bit value, and 2.0 is refused although it equals 2.
INSTANTIATE_TEST_SUITE_P(
    Replies, ImportReceiptRefusals,
    ::testing::Values(
        Refusal{"NotAnObject", [](Json& j, R) { j = Json::array(); }},
        Refusal{"AnotherOpId", [](Json& j, R) { j["opId"] = "0190f3a0-0000-7000-8000-0000000000b2"; }},
        Refusal{"NoStatus", [](Json& j, R) { j.erase("status"); }},
        Refusal{"AnUnknownStatus", [](Json& j, R) { j["status"] = "done"; }},
        Refusal{"AnUnknownErrorCode", [](Json& j, R) { j = Json{{"opId", j["opId"]}, {"status", "error"},
                                                               {"code", "BUSY"}}; }},
        Refusal{"KeyReused", [](Json& j, R) { j = Json{{"opId", j["opId"]}, {"status", "error"},
                                                      {"code", "IDEMPOTENCY_KEY_REUSED"}}; },
                CloudErrorCode::IdempotencyKeyReused},
        Refusal{"EncryptionRequired", [](Json& j, R) { j = Json{{"opId", j["opId"]}, {"status", "error"},
                                                               {"code", "E2EE_REQUIRED"}}; },
                CloudErrorCode::E2eeRequired},
        Refusal{"NoServerTime", [](Json& j, R) { j.erase("serverNowMs"); }},
        Refusal{"AFractionalServerTime", [](Json& j, R) { j["serverNowMs"] = 1.5; }},
        Refusal{"AServerTimeBeyond64Bits", [](Json& j, R) { j["serverNowMs"] = 9'223'372'036'854'775'808u; }},
        Refusal{"AReplayWithoutDetail", [](Json& j, R) { j["status"] = "replayed"; }},
        Refusal{"ConflictsNotAList", [](Json& j, R) { j["conflicts"] = Json::object(); }},
        Refusal{"NoErrors", [](Json& j, R) { j.erase("errors"); }},
        Refusal{"AnUnknownId", [](Json& j, R r) { j["conflicts"].push_back(r.conflict(item_id(9))); }},
        Refusal{"AnIdTwice",
                [](Json& j, R r) {
                  // e1 is reported both as a conflict and as an error; the counts still add up (1
                  // imported + 1 reported), so only the repetition is refused.
                  j["conflicts"].push_back(r.conflict(r.e1));
                  j["errors"].push_back(r.error(r.e1));
                  j["importedEntries"] = 1;
                }},
        Refusal{"ATombstoneReportedAsAnEntry",
                [](Json& j, R r) {
                  // t1 is a tombstone in the request, so a report calling it an entry does not
                  // match.
                  j["errors"].push_back(r.error(r.t1, "entry"));
                  j["importedTombstones"] = 0;
                }},
        Refusal{"AConflictWithoutCode",
                [](Json& j, R r) {
                  j["conflicts"].push_back(r.conflict(r.e1));
                  j["conflicts"][0].erase("code");
                  j["importedEntries"] = 1;
                }},
        Refusal{"AConflictWithoutCurrent",
                [](Json& j, R r) {
                  j["conflicts"].push_back(r.conflict(r.e1));
                  j["conflicts"][0].erase("current");
                  j["importedEntries"] = 1;
                }},
        Refusal{"AnUnreadableCurrentRecord",
                [](Json& j, R r) {
                  j["conflicts"].push_back(r.conflict(r.e1));
                  // A current record holding only recordType and id cannot be read as an entry.
                  j["conflicts"][0]["current"] = Json{{"recordType", "entry"}, {"id", r.e1}};
                  j["importedEntries"] = 1;
                }},
        Refusal{"AnErrorWithoutSqlstate",
                [](Json& j, R r) {
                  // An error report needs its sqlstate to decide whether the item can be retried.
                  j["errors"].push_back(r.reported(r.e2, "entry"));
                  j["importedEntries"] = 1;
                }},
        Refusal{"ACountAbove500", [](Json& j, R) { j["skippedTombstones"] = 501; }},
        Refusal{"ANegativeCount", [](Json& j, R) { j["importedTombstones"] = -1; }},
        Refusal{"AFractionalCount", [](Json& j, R) { j["importedEntries"] = 2.0; }},
        Refusal{"EntriesThatDoNotAddUp", [](Json& j, R) { j["importedEntries"] = 1; }},
        Refusal{"TombstonesThatDoNotAddUp", [](Json& j, R) { j["skippedTombstones"] = 1; }},
        Refusal{"AReportedItemStillCounted",
                [](Json& j, R r) { j["errors"].push_back(r.error(r.e2)); }}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(ImportReceipts, CountAppliedAndReplayedItemsAndKeepEachResult) {
  Json reply = applied();
  // With the tombstone skipped instead of imported, the receipt counts the 2 entries as applied
  // and the tombstone as replayed.
  reply["importedTombstones"] = 0;
  reply["skippedTombstones"] = 1;
  auto receipt = parse_bulk_import_reply(reply, op, request);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->applied, 2);
  EXPECT_EQ(receipt->replayed, 1);

  // A repeat carries the first receipt in "detail": nothing is new, everything it names is replayed.
  Json detail = applied();
  Json odd = conflict(e1);
  // An unknown code inside a replay's detail is still accepted, and below it reads as
  // ConflictCode::Conflict.
  odd["code"] = "SOMETHING_NEW";
  odd["current"] = sync_test::wire_entry(e1, "thought", "present", "Theirs");
  detail["conflicts"].push_back(odd);
  detail["errors"].push_back(error(t1, "tombstone"));
  detail["importedEntries"] = 1;
  detail["importedTombstones"] = 0;
  const Json replayed{{"opId", op}, {"status", "replayed"}, {"serverNowMs", kWireClockStart}, {"detail", detail}};
  receipt = parse_bulk_import_reply(replayed, op, request);
  ASSERT_TRUE(receipt);
  // Nothing counts as applied in a replay; the one entry the detail says was imported counts as
  // replayed, while reported items go to results.
  EXPECT_EQ(receipt->applied, 0);
  EXPECT_EQ(receipt->replayed, 1);
  ASSERT_EQ(receipt->results.size(), 2u);
  const auto& kept = std::get<ImportConflict>(receipt->results[0]);
  EXPECT_EQ(kept.code, ConflictCode::Conflict);
  ASSERT_TRUE(kept.current);
  EXPECT_EQ(std::get<wire::Entry>(*kept.current).title, "Theirs");
  // The t1 error carries sqlstate 40001, which is read as retryable.
  EXPECT_TRUE(std::get<ImportError>(receipt->results[1]).retryable);
}

}  // namespace
}  // namespace tw
