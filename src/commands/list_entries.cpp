#include "commands/list_entries.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <utility>

#include "core/json_writer.hpp"
#include "core/unicode_text.hpp"
#include "db/sql_params.hpp"
#include "db/tw_lower.hpp"
#include "journal/entry_queries.hpp"
#include "journal/journal_frame.hpp"
#include "journal/rules.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

namespace {

constexpr std::array<std::string_view, 13> kQueryFields = {
    "dimension", "kinds", "tags", "status", "starred", "parentId", "from",
    "to",        "localDate", "order", "limit", "cursor", "deleted"};
constexpr std::uint64_t kDefaultLimit = 50;
constexpr std::uint64_t kMaxLimit = 200;

char order_letter(ListOrder order) { return order == ListOrder::Desc ? 'd' : 'a'; }

bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal signed 64-bit integer: an optional sign (only when `signed_ok`), at least one ASCII digit, nothing
// else, within range.
std::optional<std::int64_t> parse_decimal(std::string_view text, bool signed_ok) {
  std::string_view digits = text;
  bool negative = false;
  if (signed_ok && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!is_ascii_digits(digits)) return std::nullopt;
  // from_chars takes a minus sign but not a plus sign.
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// The statement as it is assembled: the text and its parameters in placeholder order. A tag-driven statement
// selects only the seq of the page's rows, which are read afterwards one by one; `no_match` means a filter tag
// does not exist, so nothing can match.
struct BuiltQuery {
  std::string text;
  SqlParams params;
  bool seq_only = false;
  bool no_match = false;
};

// The tags of the filter as the query needs them: the id of each key (none when no tag has it) and whether the
// rarest one drives the query.
struct TagPlan {
  std::vector<std::optional<std::int64_t>> ids;
  std::optional<std::int64_t> driver;
};

// The filter as the statement of the page: the conditions of the list, with the keyset condition written as a
// row-value comparison, so that SQLite seeks to the cursor in the timeline index instead of walking to it, and
// tags matched by id (a key names at most one tag, so this is the same as comparing keys).
Result<BuiltQuery> build_query(const ListEntriesQuery& query, ListOrder order, std::uint64_t page_size,
                               std::int64_t now, const TagPlan& tags) {
  BuiltQuery q;
  q.seq_only = tags.driver.has_value();
  if (q.seq_only) {
    // The rare tag's links lead: SQLite sorts only that tag's entries (by their time and seq) instead of
    // scanning the whole timeline for them.
    q.text = "SELECT e.seq FROM entry_tags d CROSS JOIN entries e ON e.id = d.entry_id WHERE d.tag_id = ? AND ";
    q.params.emplace_back(*tags.driver);
  } else {
    q.text = "SELECT " + std::string(ENTRY_SUMMARY_COLUMNS) + " FROM entries e WHERE ";
  }
  q.text += query.deleted.value_or(false) ? "e.deleted_at IS NOT NULL" : "e.deleted_at IS NULL";

  if (query.dimension) {
    const std::string& dimension = *query.dimension;
    if (dimension != "past" && dimension != "present" && dimension != "future") {
      return fail(invalid_input("bad dimension: " + dimension));
    }
    q.text += " AND e.dimension = ?";
    q.params.emplace_back(dimension);
  }
  if (query.kinds && !query.kinds->empty()) {
    q.text += " AND e.kind IN (" + sql_placeholders(query.kinds->size()) + ")";
    push_text_params(q.params, *query.kinds);
  }
  if (query.status && !query.status->empty()) {
    q.text += " AND e.status IN (" + sql_placeholders(query.status->size()) + ")";
    push_text_params(q.params, *query.status);
  }
  if (query.starred) {
    q.text += " AND e.starred = ?";
    q.params.emplace_back(std::int64_t{*query.starred ? 1 : 0});
  }
  if (query.parent_id.is_null()) {
    q.text += " AND e.parent_id IS NULL";
  } else if (query.parent_id.has_value()) {
    q.text += " AND e.parent_id = ?";
    q.params.emplace_back(query.parent_id.value);
  }
  if (query.from) {
    q.text += " AND e.occurred_at >= ?";
    q.params.emplace_back(*query.from);
  }
  if (query.to) {
    q.text += " AND e.occurred_at <= ?";
    q.params.emplace_back(*query.to);
  }
  if (query.local_date) {
    if (!parse_local_date(*query.local_date)) return fail(invalid_input("bad local date: " + *query.local_date));
    q.text += " AND e.local_date = ?";
    q.params.emplace_back(*query.local_date);
  }
  if (query.tags && !query.tags->empty()) {
    // A locked entry shows no tags, so a tag filter must not reveal that it carries one.
    q.text += " AND " + std::string(VISIBLE_ENTRY_PREDICATE);
    q.params.emplace_back(now);
    for (const auto& id : tags.ids) {
      if (!id) {
        q.no_match = true;
        continue;
      }
      if (tags.driver && *id == *tags.driver) continue;
      q.text += " AND EXISTS (SELECT 1 FROM entry_tags et WHERE et.entry_id = e.id AND et.tag_id = ?)";
      q.params.emplace_back(*id);
    }
  }
  const bool desc = order == ListOrder::Desc;
  if (query.cursor && !query.cursor->empty()) {
    const auto position = parse_cursor(*query.cursor, order);
    if (!position) return fail(bad_cursor_error());
    q.text += desc ? " AND (e.occurred_at, e.seq) < (?, ?)" : " AND (e.occurred_at, e.seq) > (?, ?)";
    append_sql_params(q.params, {position->occurred_at, position->seq});
  }
  q.text += desc ? " ORDER BY e.occurred_at DESC, e.seq DESC LIMIT ?" : " ORDER BY e.occurred_at ASC, e.seq ASC LIMIT ?";
  q.params.emplace_back(static_cast<std::int64_t>(page_size + 1));
  return q;
}

// A tag carried by at most this many entries drives the page when the journal holds `entries` rows: sorting the
// tag's k entries costs about k, walking the timeline to a page of them about 50 * entries / k.
bool tag_should_drive(std::int64_t carried, std::int64_t entries) {
  constexpr std::int64_t kFactor = 16;
  return carried * carried <= kFactor * entries;
}

Result<TagPlan> plan_tags(sql::Connection& conn, const ListEntriesQuery& query) {
  TagPlan plan;
  if (!query.tags || query.tags->empty()) return plan;
  std::optional<std::int64_t> rarest_count;
  for (const auto& tag : *query.tags) {
    auto key = tw_lower_text(trim_white_space(tag));
    if (!key) return fail(std::move(key.error()));
    auto id = sql::query(conn, "SELECT id FROM tags WHERE tw_lower(name) = ?1", *key);
    if (!id) return fail(std::move(id.error()));
    auto row = id->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) {
      plan.ids.emplace_back();
      continue;
    }
    auto value = id->get_int(0);
    if (!value) return fail(std::move(value.error()));
    plan.ids.emplace_back(*value);
  }
  for (const auto& id : plan.ids) {
    if (!id) return plan;  // nothing matches; no plan needed
  }
  auto entries = sql::query_int(conn, "SELECT coalesce(max(seq), 0) FROM entries");
  if (!entries) return fail(std::move(entries.error()));
  // Counting stops once a tag is too common to drive.
  const std::int64_t cap = static_cast<std::int64_t>(std::sqrt(16.0 * static_cast<double>(*entries))) + 1;
  for (const auto& id : plan.ids) {
    auto carried =
        sql::query_int(conn, "SELECT count(*) FROM (SELECT 1 FROM entry_tags WHERE tag_id = ?1 LIMIT ?2)", *id, cap);
    if (!carried) return fail(std::move(carried.error()));
    if (!rarest_count || *carried < *rarest_count) {
      rarest_count = *carried;
      plan.driver = *id;
    }
  }
  if (!tag_should_drive(*rarest_count, *entries)) plan.driver.reset();
  return plan;
}

}  // namespace

Result<ListEntriesQuery> read_list_entries_query(const Json& value) {
  auto reader = RecordReader::open(value, "ListEntriesQuery", kQueryFields);
  if (!reader) return fail(std::move(reader.error()));
  ListEntriesQuery query;
  std::optional<AppError> error;
  read_field(reader->opt_text("dimension"), query.dimension, error);
  read_field(reader->opt_text_list("kinds"), query.kinds, error);
  read_field(reader->opt_text_list("tags"), query.tags, error);
  read_field(reader->opt_text_list("status"), query.status, error);
  read_field(reader->opt_boolean("starred"), query.starred, error);
  read_field(reader->patch_text("parentId"), query.parent_id, error);
  read_field(reader->opt_integer("from"), query.from, error);
  read_field(reader->opt_integer("to"), query.to, error);
  read_field(reader->opt_text("localDate"), query.local_date, error);
  read_field(reader->opt_text("order"), query.order, error);
  read_field(reader->opt_value("limit"), query.limit, error);
  read_field(reader->opt_text("cursor"), query.cursor, error);
  read_field(reader->opt_boolean("deleted"), query.deleted, error);
  if (error) return fail(std::move(*error));
  return query;
}

std::optional<std::string> format_cursor(const EntryRow* last, ListOrder order) {
  if (last == nullptr) return std::nullopt;
  return std::string(1, order_letter(order)) + "." + std::to_string(last->occurred_at) + "." +
         std::to_string(last->seq);
}

std::optional<CursorPosition> parse_cursor(std::string_view text, ListOrder order) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() != 3) return std::nullopt;
  if (pieces[0].size() != 1 || pieces[0].front() != order_letter(order)) return std::nullopt;
  const auto time = parse_decimal(pieces[1], true);
  const auto seq = parse_decimal(pieces[2], false);
  if (!time || !seq) return std::nullopt;
  return CursorPosition{*time, *seq};
}

AppError bad_cursor_error() { return AppError::invalid_input("bad cursor for this query"); }

Result<EntryPage> list_entries_query(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                     const ListEntriesQuery& query, const Clock& clock) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Deferred);
  if (!tx) return fail(std::move(tx.error()));
  const std::int64_t now = clock.now_unix_ms();

  const auto page_size = read_limit(query.limit, kDefaultLimit, kMaxLimit);
  if (!page_size) return fail(page_size.error());
  ListOrder order = ListOrder::Desc;
  if (query.order) {
    if (*query.order == "asc") {
      order = ListOrder::Asc;
    } else if (*query.order != "desc") {
      return fail(invalid_input("bad order: " + *query.order));
    }
  }
  auto tags = plan_tags(conn, query);
  if (!tags) return fail(std::move(tags.error()));
  auto built = build_query(query, order, *page_size, now, *tags);
  if (!built) return fail(std::move(built.error()));
  if (built->no_match) {
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return EntryPage{};
  }

  auto stmt = conn.cached(built->text);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_values(built->params); !bound) return fail(bound.error());
  Result<std::vector<EntryRow>> rows = built->seq_only ? collect_rows_by_seq(conn, *stmt) : collect_summary_rows(conn, *stmt);
  if (!rows) return fail(std::move(rows.error()));

  EntryPage page;
  if (rows->size() > *page_size) {
    rows->resize(*page_size);
    page.next_cursor = format_cursor(&rows->back(), order);
  }
  page.items.reserve(rows->size());
  for (auto& row : *rows) {
    auto summary = build_entry_summary(conn, attachments_dir, std::move(row), now);
    if (!summary) return fail(std::move(summary.error()));
    page.items.push_back(std::move(*summary));
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return page;
}

std::string serialize_entry_page(const EntryPage& page) {
  std::string text;
  text.reserve(1024 * (page.items.size() + 1));
  JsonWriter out(text);
  out.begin_object();
  out.key("items");
  out.begin_array();
  for (const auto& summary : page.items) write_entry_summary(out, summary);
  out.end_array();
  out.key("nextCursor");
  out.optional(page.next_cursor);
  out.end_object();
  return text;
}

Answer list_entries_command(App& app, const Args& args) {
  const Json& value = args[0];
  auto query = read_list_entries_query(value.is_null() ? Json::object() : value);
  if (!query) return reject_error(query.error());
  auto page = run_journal_command(app, [&](JournalContext& ctx) -> Result<std::string> {
    auto result = list_entries_query(ctx.conn, ctx.attachments_dir, *query, ctx.clock);
    if (!result) return fail(std::move(result.error()));
    return serialize_entry_page(*result);
  });
  if (!page) return reject_error(page.error());
  return Answer{true, std::move(*page)};
}

}  // namespace tw
