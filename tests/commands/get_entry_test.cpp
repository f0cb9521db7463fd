// get_entry and get_or_create_journal through the dispatcher.
#include "commands/get_entry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "commands/command_fixture.hpp"

namespace tw {
namespace {

using test::error_json;

// Runs get_entry and get_or_create_journal through the shared command fixture, whose clock starts
// at kStart.
class GetEntry : public test::CommandFixture {
 protected:
  // Sends the object form of get_or_create_journal and returns the successful answer; offset goes
  // in as a bare JSON integer.
  OrderedJson journal(std::string_view date, std::int64_t offset) {
    return ok("get_or_create_journal", R"({"input":{"localDate":")" + std::string(date) + R"(","tzOffsetMinutes":)" +
                                           std::to_string(offset) + "}}");
  }
  // Takes raw input JSON, so malformed shapes such as arrays, floats and extra fields can be sent
  // as written.
  std::string journal_failure(std::string_view input) {
    return failure("get_or_create_journal", R"({"input":)" + std::string(input) + "}");
  }
};

// days_from_civil counts days from 1970-01-01 in the proleptic Gregorian calendar, going negative
// before it and accepting year 0 and negative years: 0-03-01 is -719468, and the day before
// 0-01-01 is -719529.
TEST(DaysFromCivil, KnownDays) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719529);
}

// get_entry answers trashed and sealed entries instead of refusing them; only an unknown id is an
// error.
TEST_F(GetEntry, TrashedAndSealedEntriesAreAnsweredNotRefused) {
  const std::string id = ok("create_entry", R"({"input":{"kind":"thought","body":"hi"}})")["id"];
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + id + "'");
  const OrderedJson trashed = ok("get_entry", R"({"id":")" + id + R"("})");
  EXPECT_EQ(trashed["deletedAt"], kStart);
  EXPECT_EQ(trashed["body"], "hi");

  const std::string letter =
      ok("create_entry", R"({"input":{"kind":"letter","body":"secret","status":"sealed","unlockAt":)" +
                             std::to_string(kStart + 10) + "}}")["id"];
  const OrderedJson sealed = ok("get_entry", R"({"id":")" + letter + R"("})");
  EXPECT_EQ(sealed["sealed"], true);
  // Until its unlock time a sealed letter comes back flagged sealed with its body blanked.
  EXPECT_EQ(sealed["body"], "");
  // Now equals unlockAt (kStart + 10), and the body shows: the letter opens at that instant, not
  // after it.
  clock.advance(10);
  EXPECT_EQ(ok("get_entry", R"({"id":")" + letter + R"("})")["body"], "secret");

  EXPECT_EQ(failure("get_entry", R"({"id":"nope"})"), error_json("NOT_FOUND", "entry nope"));
}

TEST_F(GetEntry, JournalPageAtLocalMidnightAroundTheDateLine) {
  // 2023-11-14T22:13:20Z is already the 15th east of UTC+01:47 and still the 14th west of it.
  struct Case {
    std::int64_t offset;
    const char* date;  // the local day at kStart
  };
  const Case cases[] = {{-840, "2023-11-14"}, {0, "2023-11-14"}, {480, "2023-11-15"}, {840, "2023-11-15"}};
  const std::int64_t day_14 = days_from_civil(2023, 11, 14) * 86'400'000;
  const std::int64_t day_15 = day_14 + 86'400'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // The local day of kStart at this offset, computed the way the front end computes it.
    const std::int64_t local_ms = kStart + c.offset * 60'000;
    // At +480 kStart falls at 06:13:20 local on the 15th; at -840 it falls at 08:13:20 on the
    // 14th.
    const std::int64_t local_day_start = local_ms >= day_15 ? day_15 : day_14;
    // Ties the table's dates to the computed day, so a wrong row in cases fails here rather than
    // later.
    EXPECT_EQ(local_day_start == day_15, std::string(c.date) == "2023-11-15");

    // Clears the last case's page, which would otherwise be found again for the same date.
    exec("DELETE FROM entries");
    const OrderedJson page = journal(c.date, c.offset);
    EXPECT_EQ(page["kind"], "journal");
    EXPECT_EQ(page["dimension"], "present");
    EXPECT_EQ(page["localDate"], c.date);
    EXPECT_EQ(page["bodyFormat"], "prosemirror");
    EXPECT_EQ(page["occurredPrecision"], "day");
    // occurredAt is local midnight in UTC: at +480 the 15th begins at 16:00Z on the 14th.
    EXPECT_EQ(page["occurredAt"], local_day_start - c.offset * 60'000);
    EXPECT_LE(page["occurredAt"].get<std::int64_t>(), kStart);
    EXPECT_GT(page["occurredAt"].get<std::int64_t>() + 86'400'000, kStart);
    EXPECT_EQ(page["createdAt"], kStart);
    EXPECT_EQ(page["revision"], 1);

    // Again, at another offset: the same page, unchanged, and still one row.
    const OrderedJson again = journal(c.date, -c.offset);
    EXPECT_EQ(again, page);
    EXPECT_EQ(count("SELECT count(*) FROM entries WHERE kind = 'journal'"), 1);
  }
}

TEST_F(GetEntry, JournalPageEdgeCases) {
  EXPECT_EQ(journal("1970-01-01", 0)["occurredAt"], 0);
  exec("DELETE FROM entries");
  // Needs the delete above; at +60 local midnight of 1970-01-01 is 23:00Z the day before, one hour
  // below zero.
  EXPECT_EQ(journal("1970-01-01", 60)["occurredAt"], -3'600'000);
  // Crosses the 2024 leap day: midnight of March 1 at +480 is 16:00Z on February 29.
  EXPECT_EQ(journal("2024-03-01", 480)["occurredAt"], days_from_civil(2024, 2, 29) * 86'400'000 + 16 * 3'600'000);

  // The array form reads like the object form.
  const OrderedJson by_array = ok("get_or_create_journal", R"({"input":["2024-03-01",0]})");
  EXPECT_EQ(by_array["localDate"], "2024-03-01");
  EXPECT_EQ(by_array["occurredAt"], days_from_civil(2024, 2, 29) * 86'400'000 + 16 * 3'600'000);

  // A day whose only page is trashed gets a new one; the trashed page stays.
  const std::string old_id = by_array["id"];
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + old_id + "'");
  const OrderedJson fresh = journal("2024-03-01", 0);
  EXPECT_NE(fresh["id"], old_id);
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE local_date = '2024-03-01' AND deleted_at IS NOT NULL"), 1);

  // Counted so the failing cases below can be shown to create no row.
  const std::int64_t pages = count("SELECT count(*) FROM entries");
  struct Case {
    const char* input;
    std::string error;
  };
  const Case cases[] = {
      {R"({"localDate":"2023-02-29","tzOffsetMinutes":841})",
       error_json("INVALID_INPUT", "bad local date: 2023-02-29")},
      {R"({"localDate":"2023-1-01","tzOffsetMinutes":0})", error_json("INVALID_INPUT", "bad local date: 2023-1-01")},
      {R"({"localDate":"2023-11-14","tzOffsetMinutes":841})",
       error_json("INVALID_INPUT", "tzOffsetMinutes must be an integer in [-840, 840]")},
      {R"({"localDate":"2023-11-14","tzOffsetMinutes":-841})",
       error_json("INVALID_INPUT", "tzOffsetMinutes must be an integer in [-840, 840]")},
      {R"({"localDate":"2023-11-14","tzOffsetMinutes":60.0})",
       error_json("INVALID_INPUT", "json: invalid type: floating point `60.0`, expected i64")},
      {R"({"localDate":"2023-11-14"})", error_json("INVALID_INPUT", "json: missing field `tzOffsetMinutes`")},
      {R"({"localDate":"2023-11-14","tzOffsetMinutes":0,"x":1})",
       error_json("INVALID_INPUT", "json: unknown field `x`, expected one of `localDate`, `tzOffsetMinutes`")},
      {R"(["2023-11-14"])",
       error_json("INVALID_INPUT", "json: invalid length 1, expected struct GetOrCreateJournalInput with 2 elements")},
      {R"({"localDate":20231114,"tzOffsetMinutes":0})",
       error_json("INVALID_INPUT", "json: invalid type: integer `20231114`, expected a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_failure(c.input), c.error) << c.input;
  EXPECT_EQ(count("SELECT count(*) FROM entries"), pages);
}

TEST_F(GetEntry, NewPageQueuesItsCreationOnlyOnce) {
  // Enables pushing so that a new page queues an outbox record.
  exec("UPDATE cloud_checkpoint SET push_ready = 1");
  const std::string id = journal("2023-11-14", 0)["id"];
  // The second call finds the existing page and must queue nothing.
  journal("2023-11-14", 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE local_id = '" + id +
                  "' AND action ->> '$.opType' = 'entry_create'"),
            1);
  // Nothing else, not even the first call's read, adds to the outbox.
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 1);
}

}  // namespace
}  // namespace tw
