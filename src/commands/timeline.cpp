#include "commands/timeline.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <charconv>

#include "commands/get_entry.hpp"
#include "core/record_reader.hpp"
#include "db/sql_params.hpp"
#include "journal/journal_frame.hpp"
#include "journal/timeline_index.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

namespace {

constexpr std::array<std::string_view, 5> kQueryFields = {"granularity", "dimension", "from", "to",
                                                          "tzOffsetMinutes"};
constexpr std::int64_t kMaxOffsetMinutes = 840;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMinuteMs = 60'000;

// A whole piece of the key as a signed decimal, or `fallback` when it does not read.
std::int64_t key_number(std::string_view text, std::int64_t fallback) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return fallback;
  return value;
}

// Local midnight of the bucket's first day, in Unix ms.
std::int64_t bucket_start(std::string_view key, std::int64_t offset_minutes) {
  const std::size_t dash = key.find('-');
  const std::int64_t year = key_number(key.substr(0, dash), 1970);
  const std::int64_t month = dash == std::string_view::npos ? 1 : key_number(key.substr(dash + 1), 1);
  return days_from_civil(year, month, 1) * kDayMs - offset_minutes * kMinuteMs;
}

}  // namespace

Result<TimelineBucketQuery> read_timeline_bucket_query(const Json& value) {
  auto reader = RecordReader::open(value, "TimelineBucketQuery", kQueryFields);
  if (!reader) return fail(std::move(reader.error()));
  TimelineBucketQuery query;
  std::optional<AppError> error;
  read_field(reader->text("granularity"), query.granularity, error);
  read_field(reader->opt_text("dimension"), query.dimension, error);
  read_field(reader->opt_integer("from"), query.from, error);
  read_field(reader->opt_integer("to"), query.to, error);
  read_field(reader->integer("tzOffsetMinutes"), query.tz_offset_minutes, error);
  if (error) return fail(std::move(*error));
  return query;
}

namespace {

// The grouping statement over every live row: one strftime per row. Used when a live row has a dimension other
// than the three, which the index walk below does not count.
Result<std::vector<TimelineBucket>> grouped_buckets(sql::Connection& conn, const TimelineBucketQuery& query,
                                                    std::string_view format) {

  std::string text =
      "SELECT strftime(?1, (occurred_at + ?2) / 1000.0, 'unixepoch') AS k, dimension, count(*)\n"
      "           FROM entries WHERE deleted_at IS NULL";
  SqlParams params;
  append_sql_params(params, {std::string(format), query.tz_offset_minutes * kMinuteMs});
  if (query.dimension) {
    text += " AND dimension = ?";
    params.emplace_back(*query.dimension);
  }
  if (query.from) {
    text += " AND occurred_at >= ?";
    params.emplace_back(*query.from);
  }
  if (query.to) {
    text += " AND occurred_at <= ?";
    params.emplace_back(*query.to);
  }
  // An entry whose shifted time lies outside SQLite's date range (years 0000 to 9999) has no bucket key; it
  // is left out of the counts instead of failing the whole timeline.
  text += " GROUP BY k, dimension HAVING k IS NOT NULL ORDER BY k";

  auto stmt = conn.cached(text);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_values(params); !bound) return fail(bound.error());

  std::vector<TimelineBucket> buckets;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    // A local time outside the years strftime knows (0000 to 9999) has no key; such rows are left out.
    if (stmt->is_null(0)) continue;
    auto key = stmt->get_text(0);
    if (!key) return fail(std::move(key.error()));
    auto dimension = stmt->get_text(1);
    if (!dimension) return fail(std::move(dimension.error()));
    auto count = stmt->get_int(2);
    if (!count) return fail(std::move(count.error()));

    if (buckets.empty() || buckets.back().key != *key) {
      const std::int64_t start = bucket_start(*key, query.tz_offset_minutes);
      buckets.push_back(TimelineBucket{std::move(*key), start, {}});
    }
    TimelineCounts& counts = buckets.back().counts;
    if (*dimension == "past") {
      counts.past += *count;
    } else if (*dimension == "present") {
      counts.present += *count;
    } else {
      counts.future += *count;
    }
  }
  return buckets;
}

// --- The index walk ------------------------------------------------------------------------------------------
//
// The same buckets without a strftime over every row: the statement above keys a row by the local calendar
// month (or year) of occurred_at + offset, which depends only on the local day. So the walk finds the first live
// row at or after a position (one seek in the timeline or dimension index), computes that row's key the way
// SQLite's strftime does, finds the last local day with the same key, counts each dimension's rows up to there
// (covered ranges of idx_entries_dimension), and continues after the bucket. Empty months and years cost nothing.

constexpr std::int64_t kJulianEpochMs = 210'866'760'000'000;  // 1970-01-01 00:00 as a Julian day, in ms
constexpr std::int64_t kJulianLimitMs = 464'269'060'800'000;  // strftime's end: 10000-01-01 00:00

// occurred_at + offset in ms -> whether strftime(..., x / 1000.0, 'unixepoch') has a date, computed with the
// same floating-point steps as SQLite's 'unixepoch' modifier.
bool has_key(std::int64_t local_ms) {
  const double seconds = static_cast<double>(local_ms) / 1000.0;
  const double r = seconds * 1000.0 + 210866760000000.0;
  return r >= 0.0 && r < 464269060800000.0;
}

// The local day (days since 1970-01-01) of a local time that has a key.
std::int64_t local_day(std::int64_t local_ms) {
  const double r = (static_cast<double>(local_ms) / 1000.0) * 1000.0 + 210866760000000.0;
  const auto julian_ms = static_cast<std::int64_t>(r + 0.5);
  return (julian_ms + 43'200'000) / kDayMs - 2'440'588;
}

// Year and month of a local day, as SQLite's computeYMD finds them.
std::pair<int, int> year_month(std::int64_t day) {
  const int z = static_cast<int>(day + 2'440'588);
  const int alpha = static_cast<int>((z + 32044.75) / 36524.25) - 52;
  const int a = z + 1 + alpha - ((alpha + 100) / 4) + 25;
  const int b = a + 1524;
  const int c = static_cast<int>((b - 122.1) / 365.25);
  const int d = (36525 * (c & 32767)) / 100;
  const int e = static_cast<int>((b - d) / 30.6001);
  const int month = e < 14 ? e - 1 : e - 13;
  const int year = month > 2 ? c - 4716 : c - 4715;
  return {year, month};
}

std::string day_key(std::int64_t day, bool monthly) {
  const auto [year, month] = year_month(day);
  char buffer[32];
  if (monthly) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d", year, month);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d", year);
  }
  return buffer;
}

// The first local day after `day` whose key differs, or `last_day` + 1.
std::int64_t bucket_end_day(std::int64_t day, std::int64_t last_day, bool monthly) {
  const std::string key = day_key(day, monthly);
  std::int64_t low = day;  // key(low) == key
  std::int64_t high = last_day + 1;
  while (high - low > 1) {
    const std::int64_t middle = low + (high - low) / 2;
    if (day_key(middle, monthly) == key) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high;
}

// Which of the index's dimensions a query counts, and where each count goes.
std::vector<std::size_t> walked_dimensions(const TimelineBucketQuery& query) {
  std::vector<std::size_t> picked;
  for (std::size_t d = 0; d < std::size(TimelineIndex::kDimensions); ++d) {
    if (!query.dimension || *query.dimension == TimelineIndex::kDimensions[d]) picked.push_back(d);
  }
  return picked;
}

void add_count(TimelineCounts& counts, std::size_t dimension, std::int64_t count) {
  (dimension == 0 ? counts.past : dimension == 1 ? counts.present : counts.future) += count;
}

std::vector<TimelineBucket> walked_buckets(const TimelineIndex& index, const TimelineBucketQuery& query,
                                           bool monthly) {
  const std::int64_t offset_ms = query.tz_offset_minutes * kMinuteMs;
  // occurred_at whose local time has a key: [-kJulianEpochMs, kJulianLimitMs - kJulianEpochMs) minus the offset,
  // checked with the exact floating-point test at both ends.
  std::int64_t low = -kJulianEpochMs - offset_ms;
  std::int64_t high = kJulianLimitMs - kJulianEpochMs - 1 - offset_ms;
  while (!has_key(low + offset_ms)) ++low;
  while (!has_key(high + offset_ms)) --high;
  if (query.from) low = std::max(low, *query.from);
  if (query.to) high = std::min(high, *query.to);
  const std::int64_t last_day = local_day(high + offset_ms);

  const std::vector<std::size_t> dimensions = walked_dimensions(query);
  std::vector<TimelineBucket> buckets;
  if (low > high) return buckets;
  // Per dimension, the first time not yet counted.
  std::vector<const std::int64_t*> cursors;
  for (const std::size_t d : dimensions) {
    const auto times = index.times(d);
    cursors.push_back(std::lower_bound(times.data(), times.data() + times.size(), low));
  }
  for (;;) {
    std::optional<std::int64_t> next;
    for (std::size_t i = 0; i < dimensions.size(); ++i) {
      const auto times = index.times(dimensions[i]);
      if (cursors[i] != times.data() + times.size() && (!next || *cursors[i] < *next)) next = *cursors[i];
    }
    if (!next || *next > high) break;
    const std::int64_t day = local_day(*next + offset_ms);
    const std::int64_t end_day = bucket_end_day(day, last_day, monthly);
    // The last occurred_at of the bucket: the end day's local midnight, minus one ms, back in UTC.
    const std::int64_t bucket_last = std::min(high, end_day * kDayMs - 1 - offset_ms);
    TimelineBucket bucket{day_key(day, monthly), 0, {}};
    bucket.start = bucket_start(bucket.key, query.tz_offset_minutes);
    for (std::size_t i = 0; i < dimensions.size(); ++i) {
      const auto times = index.times(dimensions[i]);
      const std::int64_t* end = std::upper_bound(cursors[i], times.data() + times.size(), bucket_last);
      add_count(bucket.counts, dimensions[i], end - cursors[i]);
      cursors[i] = end;
    }
    buckets.push_back(std::move(bucket));
    if (bucket_last >= high) break;
  }
  // The statement orders by the key text, which puts years before 1000 and negative years out of time order.
  std::ranges::stable_sort(buckets, [](const TimelineBucket& a, const TimelineBucket& b) { return a.key < b.key; });
  return buckets;
}

bool is_indexed_dimension(std::string_view dimension) {
  return std::ranges::find(TimelineIndex::kDimensions, dimension) != std::end(TimelineIndex::kDimensions);
}

}  // namespace

Result<std::vector<TimelineBucket>> timeline_buckets_query(sql::Connection& conn, const TimelineBucketQuery& query) {
  std::string_view format;
  if (query.granularity == "month") {
    format = "%Y-%m";
  } else if (query.granularity == "year") {
    format = "%Y";
  } else {
    return fail(invalid_input("granularity must be year or month, got " + query.granularity));
  }
  if (query.tz_offset_minutes < -kMaxOffsetMinutes || query.tz_offset_minutes > kMaxOffsetMinutes) {
    return fail(invalid_input("tzOffsetMinutes must be an integer in [-840, 840]"));
  }
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Deferred);
  if (!tx) return fail(tx.error());
  if (query.from && query.to && *query.from > *query.to) {
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return std::vector<TimelineBucket>{};
  }
  // A dimension outside the three has no times in the index: only its own rows are read, by the statement.
  if (query.dimension && !is_indexed_dimension(*query.dimension)) {
    auto buckets = grouped_buckets(conn, query, format);
    if (!buckets) return buckets;
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return buckets;
  }
  auto index = TimelineIndex::of(conn);
  if (!index) return fail(index.error());
  if (auto fresh = (*index)->refresh(conn); !fresh) return fail(fresh.error());
  // Rows of another dimension count as future in the statement, which the index does not keep.
  auto buckets = ((*index)->has_other_dimension() && !query.dimension)
                     ? grouped_buckets(conn, query, format)
                     : Result<std::vector<TimelineBucket>>(walked_buckets(**index, query, format == "%Y-%m"));
  if (!buckets) return buckets;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return buckets;
}

Result<std::vector<TimelineBucket>> timeline_buckets_by_grouping(sql::Connection& conn,
                                                                 const TimelineBucketQuery& query) {
  const std::string_view format = query.granularity == "month" ? "%Y-%m" : "%Y";
  return grouped_buckets(conn, query, format);
}

OrderedJson serialize_timeline_buckets(std::span<const TimelineBucket> buckets) {
  OrderedJson out = OrderedJson::array();
  for (const auto& bucket : buckets) {
    OrderedJson counts = OrderedJson::object();
    counts["past"] = bucket.counts.past;
    counts["present"] = bucket.counts.present;
    counts["future"] = bucket.counts.future;
    OrderedJson item = OrderedJson::object();
    item["key"] = bucket.key;
    item["start"] = bucket.start;
    item["counts"] = std::move(counts);
    out.push_back(std::move(item));
  }
  return out;
}

Answer get_timeline_buckets_command(App& app, const Args& args) {
  auto query = read_timeline_bucket_query(args[0]);
  if (!query) return reject_error(query.error());
  auto buckets = run_journal_command(app, [&](JournalContext& ctx) -> Result<OrderedJson> {
    auto result = timeline_buckets_query(ctx.conn, *query);
    if (!result) return fail(std::move(result.error()));
    return serialize_timeline_buckets(*result);
  });
  return answer_result(buckets);
}

}  // namespace tw
