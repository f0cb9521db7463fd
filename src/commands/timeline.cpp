#include "commands/timeline.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <charconv>

#include "commands/get_entry.hpp"
#include "commands/journal_frame.hpp"
#include "core/record_reader.hpp"
#include "db/sql_params.hpp"
#include "lib/dispatcher.hpp"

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

std::string dimension_clause(const TimelineBucketQuery& query) {
  return query.dimension ? " AND dimension = ?2" : "";
}

Result<std::optional<std::int64_t>> first_at_or_after(sql::Connection& conn, const TimelineBucketQuery& query,
                                                      std::int64_t from, std::int64_t to) {
  const std::string text = "SELECT occurred_at FROM entries WHERE deleted_at IS NULL AND occurred_at >= ?1" +
                           dimension_clause(query) + " AND occurred_at <= ?3 ORDER BY occurred_at LIMIT 1";
  auto stmt = conn.cached(text);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, from); !bound) return fail(bound.error());
  if (query.dimension) {
    if (auto bound = stmt->bind(2, *query.dimension); !bound) return fail(bound.error());
  }
  if (auto bound = stmt->bind(3, to); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  auto value = stmt->get_int(0);
  if (!value) return fail(value.error());
  return std::optional<std::int64_t>(*value);
}

Result<std::int64_t> count_range(sql::Connection& conn, std::string_view dimension, std::int64_t from,
                                 std::int64_t to) {
  return sql::query_int(conn,
                        "SELECT count(*) FROM entries WHERE deleted_at IS NULL AND dimension = ?1 AND occurred_at >= ?2 "
                        "AND occurred_at <= ?3",
                        dimension, from, to);
}

// Whether a live row has a dimension other than past, present and future (only possible in a database written
// without its foreign keys); the walk counts the three by name.
Result<bool> has_other_dimension(sql::Connection& conn) {
  // One probe per gap around the three names, each a seek in idx_entries_dimension (an OR of the four would
  // make SQLite walk every live row).
  static constexpr std::array<std::string_view, 4> kGaps = {
      "SELECT EXISTS (SELECT 1 FROM entries WHERE deleted_at IS NULL AND dimension < 'future')",
      "SELECT EXISTS (SELECT 1 FROM entries WHERE deleted_at IS NULL AND dimension > 'future' AND dimension < 'past')",
      "SELECT EXISTS (SELECT 1 FROM entries WHERE deleted_at IS NULL AND dimension > 'past' AND dimension < 'present')",
      "SELECT EXISTS (SELECT 1 FROM entries WHERE deleted_at IS NULL AND dimension > 'present')"};
  for (const std::string_view gap : kGaps) {
    auto found = sql::query_int(conn, gap);
    if (!found) return fail(found.error());
    if (*found != 0) return true;
  }
  return false;
}

Result<std::vector<TimelineBucket>> walked_buckets(sql::Connection& conn, const TimelineBucketQuery& query,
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

  std::vector<std::string_view> dimensions = {"past", "present", "future"};
  if (query.dimension) dimensions = {*query.dimension};

  std::vector<TimelineBucket> buckets;
  std::int64_t position = low;
  while (position <= high) {
    auto next = first_at_or_after(conn, query, position, high);
    if (!next) return fail(next.error());
    if (!*next) break;
    const std::int64_t day = local_day(**next + offset_ms);
    const std::int64_t end_day = bucket_end_day(day, last_day, monthly);
    // The last occurred_at of the bucket: the end day's local midnight, minus one ms, back in UTC.
    const std::int64_t bucket_last = std::min(high, end_day * kDayMs - 1 - offset_ms);
    TimelineBucket bucket{day_key(day, monthly), 0, {}};
    bucket.start = bucket_start(bucket.key, query.tz_offset_minutes);
    for (const std::string_view dimension : dimensions) {
      auto count = count_range(conn, dimension, **next, bucket_last);
      if (!count) return fail(count.error());
      if (dimension == "past") {
        bucket.counts.past += *count;
      } else if (dimension == "present") {
        bucket.counts.present += *count;
      } else {
        bucket.counts.future += *count;
      }
    }
    buckets.push_back(std::move(bucket));
    if (bucket_last >= high) break;
    position = bucket_last + 1;
  }
  // The statement orders by the key text, which puts years before 1000 and negative years out of time order.
  std::ranges::stable_sort(buckets, [](const TimelineBucket& a, const TimelineBucket& b) { return a.key < b.key; });
  return buckets;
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
  auto other = has_other_dimension(conn);
  if (!other) return fail(other.error());
  auto buckets = (*other && !query.dimension) ? grouped_buckets(conn, query, format)
                                               : walked_buckets(conn, query, format == "%Y-%m");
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
