#include "commands/timeline.hpp"

#include <array>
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

  auto stmt = conn.prepare(text);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_values(params); !bound) return fail(bound.error());

  std::vector<TimelineBucket> buckets;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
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
