// get_timeline_buckets through the dispatcher.
#include "commands/timeline.hpp"

#include <gtest/gtest.h>

#include <string>

#include "commands/command_fixture.hpp"
#include "commands/get_entry.hpp"

namespace tw {
namespace {

using test::error_json;

// Times are milliseconds since the Unix epoch.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kMinute = 60'000;

// Multiplies the day count from days_from_civil by kDay to give that date's UTC midnight in
// milliseconds; dates before 1970 come out negative, as the 1969 case below relies on.
std::int64_t midnight_utc(std::int64_t year, std::int64_t month, std::int64_t day) {
  return days_from_civil(year, month, day) * kDay;
}

class Timeline : public test::CommandFixture {
 protected:
  std::string create(const std::string& input) { return ok("create_entry", R"({"input":)" + input + "}")["id"]; }
  void create_at(std::string_view kind, std::int64_t occurred_at) {
    create(R"({"kind":")" + std::string(kind) + R"(","occurredAt":)" + std::to_string(occurred_at) + "}");
  }
  // Takes the raw query JSON, so either the object form or the array form can be sent.
  OrderedJson buckets(const std::string& query) { return ok("get_timeline_buckets", R"({"query":)" + query + "}"); }
  // Builds the object form; more is spliced in before the closing brace, so it must begin with a
  // comma.
  OrderedJson buckets(std::string_view granularity, std::int64_t offset, const std::string& more = "") {
    return buckets(R"({"granularity":")" + std::string(granularity) + R"(","tzOffsetMinutes":)" +
                   std::to_string(offset) + more + "}");
  }
  // Builds the expected bucket text with members in the exact order key, start, counts{past,
  // present, future}, since the tests compare serialised text rather than parsed values.
  static std::string bucket(std::string_view key, std::int64_t start, int past, int present, int future) {
    return R"({"key":")" + std::string(key) + R"(","start":)" + std::to_string(start) + R"(,"counts":{"past":)" +
           std::to_string(past) + R"(,"present":)" + std::to_string(present) + R"(,"future":)" +
           std::to_string(future) + "}}";
  }
};

TEST_F(Timeline, LocalBucketsAroundMidnightAndYearEnds) {
  const std::int64_t new_year_east = midnight_utc(2023, 12, 31) + 16 * kHour;  // 2024-01-01 00:00 at UTC+8
  const std::int64_t new_year_west = midnight_utc(2024, 1, 1) + 5 * kHour;     // 2024-01-01 00:00 at UTC-5
  struct Case {
    std::int64_t occurred_at;
    std::int64_t offset;
    const char* granularity;
    const char* key;
    std::int64_t start;
  };
  // Buckets follow local time at tzOffsetMinutes, and start is the UTC instant where the local
  // bucket begins. Example: new_year_east is 2023-12-31 16:00 UTC; at +480 that is local
  // 2024-01-01 00:00, so year 2024 starts there, while one millisecond earlier falls in 2023,
  // starting at midnight_utc(2023,1,1) minus 8 hours. The leap-day row works the same way:
  // 2024-02-29 16:00 UTC at +8 is already March locally.
  const Case cases[] = {
      {new_year_east, 480, "year", "2024", new_year_east},
      {new_year_east, 480, "month", "2024-01", new_year_east},
      {new_year_east - 1, 480, "year", "2023", midnight_utc(2023, 1, 1) - 8 * kHour},
      {new_year_east - 1, 480, "month", "2023-12", midnight_utc(2023, 12, 1) - 8 * kHour},
      {new_year_east, 0, "year", "2023", midnight_utc(2023, 1, 1)},
      {new_year_east, 0, "month", "2023-12", midnight_utc(2023, 12, 1)},
      {new_year_west, -300, "year", "2024", new_year_west},
      {new_year_west - 1, -300, "month", "2023-12", midnight_utc(2023, 12, 1) + 5 * kHour},
      {midnight_utc(2024, 2, 29) + 16 * kHour, 480, "month", "2024-03", midnight_utc(2024, 2, 29) + 16 * kHour},
      {midnight_utc(2024, 2, 29) + 16 * kHour - 1, 480, "month", "2024-02", midnight_utc(2024, 1, 31) + 16 * kHour},
      {midnight_utc(2024, 1, 1) - 14 * kHour, 840, "year", "2024", midnight_utc(2024, 1, 1) - 14 * kHour},
      {midnight_utc(2024, 1, 1) + 14 * kHour - 1, -840, "year", "2023", midnight_utc(2023, 1, 1) + 14 * kHour},
      // Before 1970: negative times, and a local new year that is still 1969 in UTC.
      {-kHour, 60, "year", "1970", -kHour},
      {-kHour, 0, "month", "1969-12", midnight_utc(1969, 12, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.offset));
    // Each case empties the table so exactly one bucket comes back; a memory always counts under
    // past, whatever its date, hence the counts 1, 0, 0.
    exec("DELETE FROM entries");
    create_at("memory", c.occurred_at);
    EXPECT_EQ(json_text(buckets(c.granularity, c.offset)), "[" + bucket(c.key, c.start, 1, 0, 0) + "]");
  }
}

TEST_F(Timeline, EntriesOutsideTheDateRangeAreLeftOutNotFatal) {
  // A record pulled from the cloud keeps its time even in year 10000 (create_entry refuses one), and 9999-12-31
  // read at +840 lies past the range too: such rows have no bucket key, and once made the whole timeline answer
  // DATABASE.
  const std::int64_t year_10000 = midnight_utc(10000, 1, 1) + kHour;
  // At +840 this instant is 2024-01-01 02:00 local in year 10000, so it leaves the range, but at
  // offset 0 it stays in 9999.
  const std::int64_t last_day = midnight_utc(9999, 12, 31) + 12 * kHour;
  // The entry is created in range and then moved to year 10000 by raw SQL, because create_entry
  // refuses such a time.
  const std::string pulled = create(R"({"kind":"memory","occurredAt":)" + std::to_string(last_day) + "}");
  exec("UPDATE entries SET occurred_at = " + std::to_string(year_10000) + " WHERE id = '" + pulled + "'");
  create_at("memory", last_day);
  create_at("memory", midnight_utc(2024, 5, 1));
  // At +840 both late rows are dropped and only 2024 remains; at offset 0 just the year 10000 row
  // is dropped.
  EXPECT_EQ(json_text(buckets("year", 840)), "[" + bucket("2024", midnight_utc(2024, 1, 1) - 14 * kHour, 1, 0, 0) + "]");
  EXPECT_EQ(json_text(buckets("year", 0)), "[" + bucket("2024", midnight_utc(2024, 1, 1), 1, 0, 0) + "," +
                                                bucket("9999", midnight_utc(9999, 1, 1), 1, 0, 0) + "]");
}

// The counts show the dimension follows the kind: memory is past, thought and moment are present,
// letter and dream are future; trashed entries are not counted.
TEST_F(Timeline, CountsPerDimensionAndWhichEntriesCount) {
  EXPECT_EQ(buckets("year", 0), OrderedJson::array());

  create_at("memory", kStart - 1000);
  create_at("thought", kStart - 2000);
  create_at("moment", kStart - 3000);
  const std::string trashed = create(R"({"kind":"thought","occurredAt":)" + std::to_string(kStart - 4000) + "}");
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + trashed + "'");
  // Sealed and still locked: counted all the same, on its unlock day (2023-11-15).
  create(R"({"kind":"letter","status":"sealed","unlockAt":)" + std::to_string(kStart + kDay) + "}");
  const std::int64_t february = midnight_utc(2024, 2, 10);
  create_at("dream", february);

  // November counts the memory as past, the thought and moment as present, and the sealed letter
  // as future.
  const std::string november = bucket("2023-11", midnight_utc(2023, 11, 1), 1, 2, 1);
  const std::string february_bucket = bucket("2024-02", midnight_utc(2024, 2, 1), 0, 0, 1);
  EXPECT_EQ(json_text(buckets("month", 0)), "[" + november + "," + february_bucket + "]");
  EXPECT_EQ(json_text(buckets("year", 0)), "[" + bucket("2023", midnight_utc(2023, 1, 1), 1, 2, 1) + "," +
                                               bucket("2024", midnight_utc(2024, 1, 1), 0, 0, 1) + "]");

  struct Case {
    std::string more;
    std::string expected;
  };
  // The dimension filter is case-sensitive, null fields mean no filter, and from greater than to
  // yields nothing. Both bounds are inclusive: from kStart-2000 keeps the thought at that instant
  // but drops the moment at -3000, and to kStart-2000 keeps the thought and moment but drops the
  // memory at -1000.
  const Case cases[] = {
      {R"(,"dimension":"future")", "[" + bucket("2023-11", midnight_utc(2023, 11, 1), 0, 0, 1) + "," +
                                       bucket("2024-02", midnight_utc(2024, 2, 1), 0, 0, 1) + "]"},
      {R"(,"dimension":null,"from":null,"to":null)", "[" + november + "," + february_bucket + "]"},
      {R"(,"dimension":"Future")", "[]"},
      {R"(,"from":10,"to":9)", "[]"},
      // Bounds in UTC cut into a month; its start is still the start of the whole local month.
      {R"(,"from":)" + std::to_string(kStart - 2000) + R"(,"to":)" + std::to_string(february),
       "[" + bucket("2023-11", midnight_utc(2023, 11, 1), 1, 1, 1) + "," +
           bucket("2024-02", midnight_utc(2024, 2, 1), 0, 0, 1) + "]"},
      {R"(,"to":)" + std::to_string(kStart - 2000), "[" + bucket("2023-11", midnight_utc(2023, 11, 1), 0, 2, 0) + "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(buckets("month", 0, c.more)), c.expected) << c.more;

  // The array form, in member order.
  EXPECT_EQ(json_text(buckets(R"(["month","past",null,null,-60])")),
            "[" + bucket("2023-11", midnight_utc(2023, 11, 1) + kHour, 1, 0, 0) + "]");
}

TEST_F(Timeline, Errors) {
  // A long-expired trash entry: the purge runs before the granularity and offset are checked.
  const std::string old = create(R"({"kind":"thought","occurredAt":0})");
  // Deleted 40 days before kStart, so the purge removes this entry; the zero count after the
  // failing calls shows the purge ran even though every query was refused.
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart - 40 * kDay) + " WHERE id = '" + old + "'");

  const std::string bad_offset = error_json("INVALID_INPUT", "tzOffsetMinutes must be an integer in [-840, 840]");
  struct Case {
    const char* query;
    std::string error;
  };
  // The week case also has a bad offset but reports the granularity, so the granularity is checked
  // first. The 9223372036854775808 case is one past the largest i64, and the four-element array is
  // refused because the array form needs five members.
  const Case cases[] = {
      {R"({"granularity":"Year","tzOffsetMinutes":0})",
       error_json("INVALID_INPUT", "granularity must be year or month, got Year")},
      {R"({"granularity":"week","tzOffsetMinutes":900})",
       error_json("INVALID_INPUT", "granularity must be year or month, got week")},
      {R"({"granularity":"year","tzOffsetMinutes":841})", bad_offset},
      {R"({"granularity":"month","tzOffsetMinutes":-841})", bad_offset},
      {R"({"granularity":"year","tzOffsetMinutes":0,"limit":5})",
       error_json("INVALID_INPUT", "json: unknown field `limit`, expected one of `granularity`, `dimension`, "
                                   "`from`, `to`, `tzOffsetMinutes`")},
      {R"({"granularity":"year"})", error_json("INVALID_INPUT", "json: missing field `tzOffsetMinutes`")},
      {R"({"tzOffsetMinutes":0})", error_json("INVALID_INPUT", "json: missing field `granularity`")},
      {R"({"granularity":"year","tzOffsetMinutes":60.0})",
       error_json("INVALID_INPUT", "json: invalid type: floating point `60.0`, expected i64")},
      {R"({"granularity":"year","tzOffsetMinutes":0,"from":"1"})",
       error_json("INVALID_INPUT", "json: invalid type: string \"1\", expected i64")},
      {R"({"granularity":"year","tzOffsetMinutes":0,"to":9223372036854775808})",
       error_json("INVALID_INPUT", "json: invalid value: integer `9223372036854775808`, expected i64")},
      {R"(["year",null,null,0])",
       error_json("INVALID_INPUT", "json: invalid length 4, expected struct TimelineBucketQuery with 5 elements")},
      {"null", error_json("INVALID_INPUT", "json: invalid type: null, expected struct TimelineBucketQuery")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure("get_timeline_buckets", R"({"query":)" + std::string(c.query) + "}"), c.error) << c.query;
  }
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);

  // Both ends of the offset range are accepted; on the now-empty journal each answers an empty
  // array.
  EXPECT_EQ(buckets("year", 840), OrderedJson::array());
  EXPECT_EQ(buckets("year", -840), OrderedJson::array());
}

}  // namespace
}  // namespace tw
