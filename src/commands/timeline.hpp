#pragma once
// get_timeline_buckets: how many live entries of each dimension fall into each local year or month, as one
// grouping statement over every live row would count them; the counts come from the connection's TimelineIndex. Every live entry counts,
// whatever its kind, status or seal: only numbers leave this command.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// The argument "query". granularity and tzOffsetMinutes are required; null counts as absent for the others.
// Read strictly; an array of the five values in this order is read too.
struct TimelineBucketQuery {
  std::string granularity;              // "year" or "month"
  std::optional<std::string> dimension;
  std::optional<std::int64_t> from;     // occurred_at >= from (UTC)
  std::optional<std::int64_t> to;       // occurred_at <= to (UTC)
  std::int64_t tz_offset_minutes = 0;   // added to UTC; within [-840, 840]
};

// INVALID_INPUT "json: {}" with the reader's message when the value is not a TimelineBucketQuery.
Result<TimelineBucketQuery> read_timeline_bucket_query(const Json& value);

struct TimelineCounts {
  std::int64_t past = 0;
  std::int64_t present = 0;
  std::int64_t future = 0;
  bool operator==(const TimelineCounts&) const = default;
};

struct TimelineBucket {
  std::string key;        // local "YYYY" or "YYYY-MM"
  std::int64_t start = 0;  // Unix ms of local midnight on the bucket's first day
  TimelineCounts counts;
  bool operator==(const TimelineBucket&) const = default;
};

// The buckets in ascending key order. INVALID_INPUT "granularity must be year or month, got {}" and then
// "tzOffsetMinutes must be an integer in [-840, 840]"; DATABASE for SQL failures. Runs in a read transaction of
// its own and counts from the connection's TimelineIndex (the grouping statement below when a live row has a
// dimension outside the three, or the query asks for such a dimension).
Result<std::vector<TimelineBucket>> timeline_buckets_query(sql::Connection& conn, const TimelineBucketQuery& query);

// The buckets of one grouping statement over every live row (a strftime per row), which the query above answers
// from the indexes; rows whose local time has no key (outside the years 0000 to 9999) are left out. The
// granularity and offset must have been checked.
Result<std::vector<TimelineBucket>> timeline_buckets_by_grouping(sql::Connection& conn,
                                                                 const TimelineBucketQuery& query);

// [{"key":...,"start":...,"counts":{"past":n,"present":n,"future":n}}, ...]
OrderedJson serialize_timeline_buckets(std::span<const TimelineBucket> buckets);

// The command: query: JSON.
Answer get_timeline_buckets_command(App& app, const Args& args);

}  // namespace tw
