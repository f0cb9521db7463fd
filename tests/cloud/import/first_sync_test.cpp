// A new device's first sync against the loopback fake, through the dispatcher: the empty page the program makes
// for today gives way to the cloud's page of that day, and everything written before sign-in reaches the cloud
// whole (letters whose time has come, drafts), or, for a letter still locked, once the cloud opens it.
#include <gtest/gtest.h>

#include <ostream>

#include "cloud/cloud_fixture.hpp"
#include "cloud/sync_test_ids.hpp"
#include "cloud/wire_samples.hpp"

namespace tw::test {
namespace {

using sync_test::sql_quote;
using sync_test::wire_entry;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::string_view kToday = "2023-11-14";

Json with_day(Json record) {
  record["localDate"] = kToday;
  return record;
}

class FirstSync : public SignedInCloudFixture {
 protected:
  // As if the journal had been written before this account's first sync.
  void before_sign_in() { exec("UPDATE cloud_checkpoint SET push_ready = 0"); }

  std::string create(const std::string& input) {
    return ok("create_entry", R"({"input":)" + input + "}")["id"].get<std::string>();
  }
  std::string today_page() {
    return ok("get_or_create_journal", R"({"input":{"localDate":")" + std::string(kToday) +
                                           R"(","tzOffsetMinutes":0}})")["id"]
        .get<std::string>();
  }
  // The cloud's record of `id` as the library stores it (words included while it is locked), or null.
  Json cloud_record(const std::string& id) {
    for (Json& record : fake.records(account)) {
      if (record["id"] == id) return record;
    }
    return nullptr;
  }
  std::string cloud_body(const std::string& id) {
    const Json record = cloud_record(id);
    return record.is_object() ? record["payload"]["body"].get<std::string>() : "(none)";
  }
  // Both clocks, the device's and the service's, moved on.
  void advance(std::int64_t ms) {
    clock.advance(ms);
    fake.set_now_ms(fake.now_ms() + ms);
  }
};

struct PageCase {
  std::string name;
  bool importing = false;  // the page was made before sign-in: the first import meets the cloud's page
  bool written = false;    // somebody wrote in the local page
};

void PrintTo(const PageCase& c, std::ostream* out) { *out << c.name; }

class TodaysPage : public FirstSync, public ::testing::WithParamInterface<PageCase> {};

// Opening the program makes an empty page for today on every device; the first sync of a second device meets the
// first device's page of the same day. Only a page somebody wrote in is worth asking about.
TEST_P(TodaysPage, AnEmptyPageGivesWayToTheCloudsPageOfItsDay) {
  const PageCase& c = GetParam();
  if (c.importing) before_sign_in();
  const std::string theirs = new_uuid_v7_text();
  ASSERT_TRUE(fake.put_record(account, with_day(wire_entry(theirs, "journal", "present", "Their day"))));
  const std::string mine = today_page();
  if (c.written) {
    ok("update_entry", R"({"id":")" + mine + R"(","expectedRevision":1,"patch":{"body":"my words","bodyFormat":"plain"}})");
  }

  const auto summary = sync();
  if (c.written) {
    EXPECT_EQ(summary["conflictCount"], 1);
    EXPECT_EQ(row("SELECT local_id, code FROM cloud_conflicts"), mine + "|JOURNAL_DATE_CONFLICT");
    return;
  }
  EXPECT_EQ(summary["conflictCount"], 0);
  EXPECT_EQ(summary["pendingCount"], 0);
  // The page the person may have open stays, now bound to the cloud's page and showing its words.
  EXPECT_EQ(row("SELECT remote_id, dirty FROM cloud_entry_map WHERE local_id = " + sql_quote(mine)), theirs + "|0");
  EXPECT_EQ(row("SELECT title, body FROM entries WHERE kind = 'journal'"), "Their day|body of Their day");
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 0);
  EXPECT_EQ(fake.records(account).size(), 1u);
  EXPECT_EQ(today_page(), mine);
}

INSTANTIATE_TEST_SUITE_P(Pages, TodaysPage,
                         ::testing::Values(PageCase{"FirstImport", true, false},
                                           PageCase{"OrdinaryPull", false, false},
                                           PageCase{"WrittenBeforeTheFirstImport", true, true},
                                           PageCase{"WrittenBeforeAnOrdinaryPull", false, true}),
                         [](const auto& case_info) { return case_info.param.name; });

// Letters written before sign-in: one sealed whose day has come, opened and answered; one still locked; a draft.
TEST_F(FirstSync, LettersWrittenBeforeSignInReachTheCloudWithTheirWords) {
  before_sign_in();
  const std::string come = create(R"({"kind":"letter","title":"Come","body":"words of come","tags":["past"],)"
                                  R"("status":"sealed","unlockAt":)" +
                                  std::to_string(kStart + kDay) + "}");
  const std::string locked = create(R"({"kind":"letter","title":"Locked","body":"words of locked","tags":["later"],)"
                                    R"("status":"sealed","unlockAt":)" +
                                    std::to_string(kStart + 10 * kDay) + "}");
  const std::string draft = create(R"({"kind":"letter","title":"Draft","body":"words of draft"})");
  advance(2 * kDay);
  ok("open_letter", R"({"id":")" + come + R"("})");
  const std::string reply = create(R"({"kind":"reflection","title":"Reply","parentId":")" + come + R"("})");

  auto summary = sync();
  EXPECT_EQ(summary["conflictCount"], 0);
  // The letter whose day had come went whole; the locked one as a shell; the draft the ordinary way.
  EXPECT_EQ(cloud_body(come), "words of come");
  EXPECT_EQ(cloud_record(come)["tags"].size(), 1u);
  EXPECT_EQ(cloud_record(reply)["parentId"], come);
  EXPECT_EQ(cloud_body(locked), "");
  EXPECT_EQ(cloud_body(draft), "words of draft");
  // Only the locked letter's words wait, and they wait visibly.
  EXPECT_EQ(summary["pendingCount"], 1);

  // Its day comes: the cloud serves it unlocked, and the words it never had go up.
  advance(9 * kDay);
  summary = sync();
  EXPECT_EQ(summary["conflictCount"], 0);
  EXPECT_EQ(summary["pendingCount"], 0);
  EXPECT_EQ(cloud_body(locked), "words of locked");
  EXPECT_EQ(cloud_record(locked)["tags"].size(), 1u);
  EXPECT_EQ(row("SELECT body FROM entries WHERE id = " + sql_quote(locked)), "words of locked");
  EXPECT_EQ(row("SELECT dirty, import_body_omitted FROM cloud_entry_map WHERE local_id = " + sql_quote(locked)),
            "0|0");
}

}  // namespace
}  // namespace tw::test
