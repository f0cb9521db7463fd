/*
 * Reads entry, attachment, plan-step and tag rows into records, builds list summaries and full
 * entries from them, and writes those records as JSON. Each row mapper reads every field through a
 * ColumnReader, which keeps only the first column failure, so a mapper checks once at the end and
 * never returns a partial record. Summary queries carry a cut `body_text`, and `map_summary_row`
 * reads the whole text again by seq only when the cut prefix cannot settle the excerpt.
 * `summary_of` and `entry_of` take a row either as `const EntryRow&` (copying) or as `EntryRow`
 * (moving members out), so every query that needs `row.id` runs before that member is forwarded.
 * JSON comes out two ways, as an OrderedJson tree or streamed through JsonWriter, with the same
 * keys in the same order.
 */
#include "journal/entries.hpp"

#include <algorithm>
#include <utility>

#include "core/unicode_text.hpp"

namespace tw {

namespace {

// Reads the columns of one row strictly, keeping the first failure so that a mapping reads like a list of
// fields; the caller checks `error` once at the end.
class ColumnReader {
 public:
  // Holds the statement by reference, so a reader must not outlive the statement it reads.
  explicit ColumnReader(const sql::Statement& stmt) : stmt_(stmt) {}

  // Each reads a value of the expected storage class straight from SQLite and leaves any other to the checked
  // reader, whose error names the column.
  std::int64_t integer(int column) {
    if (type(column) == SQLITE_INTEGER) return sqlite3_column_int64(stmt_.handle(), column);
    // Any storage class other than INTEGER goes through the checked reader; on failure its error
    // is stored and 0 comes back, so the mapper keeps assigning fields and reports the error
    // later.
    return keep(stmt_.get_int(column), std::int64_t{0});
  }
  std::optional<std::int64_t> opt_integer(int column) {
    const int storage = type(column);
    // NULL is a valid value here and gives nullopt without recording an error; only a non-NULL,
    // non-INTEGER value reaches the checked reader.
    if (storage == SQLITE_NULL) return std::nullopt;
    if (storage == SQLITE_INTEGER) return sqlite3_column_int64(stmt_.handle(), column);
    return keep(stmt_.get_opt_int(column), std::optional<std::int64_t>{});
  }
  double real(int column) { return keep(stmt_.get_real(column), 0.0); }
  // Any non-zero integer reads as true, e.g. 2 gives true; a column that is not INTEGER records an
  // error and reads as false, because `integer` falls back to 0.
  bool boolean(int column) { return integer(column) != 0; }
  std::string text(int column) {
    // TEXT is read raw and then checked for UTF-8; the value is returned even when the check
    // records an error, so only `error()` tells whether it can be used.
    if (type(column) != SQLITE_TEXT) return keep(stmt_.get_text(column), std::string());
    std::string value = raw_text(column);
    check_utf8(column, value);
    return value;
  }
  std::optional<std::string> opt_text(int column) {
    const int storage = type(column);
    if (storage == SQLITE_NULL) return std::nullopt;
    if (storage != SQLITE_TEXT) return keep(stmt_.get_opt_text(column), std::optional<std::string>{});
    std::string value = raw_text(column);
    check_utf8(column, value);
    return value;
  }

  // Only the first failure of the row; later failures in the same row are dropped.
  const std::optional<AppError>& error() const { return error_; }

 private:
  template <class T>
  T keep(Result<T> value, T fallback) {
    if (value) return std::move(*value);
    if (!error_) error_ = value.error();
    return fallback;
  }
  int type(int column) const { return sqlite3_column_type(stmt_.handle(), column); }
  std::string raw_text(int column) const {
    // The text pointer is taken before the byte count, the order SQLite requires for the count to
    // match the returned text; the length comes from the count, so an embedded U+0000 does not
    // shorten the string. A null pointer reads as an empty string.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.handle(), column));
    if (data == nullptr) return {};
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.handle(), column)));
  }
  void check_utf8(int column, std::string_view value) {
    // Records an error only if none is stored yet, and names the column through the statement's
    // column name.
    if (!error_ && !is_valid_utf8(value)) {
      error_ = AppError::database("column " + std::string(stmt_.column_name(column)) +
                                  " holds text that is not valid UTF-8");
    }
  }

  const sql::Statement& stmt_;
  std::optional<AppError> error_;
};

Json parse_meta_object(const std::string& text) {
  if (text == "{}") return Json::object();  // what nearly every entry holds
  // Parsed without exceptions: text that is not JSON, or JSON that is not an object (e.g. "[1]" or
  // "3"), becomes {} without an error, so a bad `meta` never fails the row.
  Json meta = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (meta.is_discarded() || !meta.is_object()) return Json::object();
  return meta;
}

template <class T, class Map>
Result<std::vector<T>> collect_rows(sql::Statement& stmt, Map map) {
  // Steps until the statement reports no more rows; the first step or mapping failure returns that
  // error and discards the rows gathered so far.
  std::vector<T> rows;
  while (true) {
    auto has_row = stmt.step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return rows;
    auto row = map(stmt);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
}

Result<std::vector<Attachment>> query_attachments(sql::Connection& conn, const std::filesystem::path& dir,
                                                  const std::string& sql, std::string_view entry_id) {
  // The entry id is bound as ?1, so `sql` must name exactly that parameter.
  auto stmt = sql::query(conn, sql, entry_id);
  if (!stmt) return fail(stmt.error());
  return collect_rows<Attachment>(*stmt, [&](const sql::Statement& s) { return map_attachment_row(s, dir); });
}

template <class T>
OrderedJson nullable(const std::optional<T>& value) {
  // An absent value becomes JSON null, so the key is present in every object.
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson attachment_list_json(const std::vector<Attachment>& attachments) {
  OrderedJson list = OrderedJson::array();
  for (const Attachment& attachment : attachments) list.push_back(serialize_attachment(attachment));
  return list;
}

}  // namespace

// --- Rows -------------------------------------------------------------------------------------------------

Result<EntryRow> map_entry_row(const sql::Statement& stmt) {
  ColumnReader col(stmt);
  EntryRow row;
  // `meta` first: a row whose meta is unreadable as a column fails on it before any other field.
  const std::string meta_text = col.text(19);
  // If the `meta` column failed to read, `text` returned "", which parses to {}; the error still
  // surfaces at the check after the last field.
  row.meta = parse_meta_object(meta_text);
  // Indexes follow ENTRY_COLUMNS; 19 is `meta`, and 24 to 26 are the computed withheld flag, seal
  // unlock time and seal lock flag.
  row.seq = col.integer(0);
  row.id = col.text(1);
  row.dimension = col.text(2);
  row.kind = col.text(3);
  row.revision = col.integer(4);
  row.title = col.text(5);
  row.body = col.text(6);
  row.body_format = col.text(7);
  row.body_text = col.text(8);
  row.occurred_at = col.integer(9);
  row.occurred_precision = col.text(10);
  row.ended_at = col.opt_integer(11);
  row.local_date = col.opt_text(12);
  row.mood = col.opt_integer(13);
  row.status = col.opt_text(14);
  row.unlock_at = col.opt_integer(15);
  row.opened_at = col.opt_integer(16);
  row.starred = col.boolean(17);
  row.parent_id = col.opt_text(18);
  row.client_request_id = col.opt_text(20);
  row.created_at = col.integer(21);
  row.updated_at = col.integer(22);
  row.deleted_at = col.opt_integer(23);
  row.withheld = col.boolean(24);
  row.seal_unlock_at = col.opt_integer(25);
  row.seal_locked = col.boolean(26);
  // One check after every field: the first failure recorded by `col` is the error returned.
  if (col.error()) return fail(*col.error());
  return row;
}

Result<EntryRow> load_entry_row(sql::Connection& conn, std::string_view id) {
  // Built once on first use; the statement text never changes afterwards.
  static const std::string sql = "SELECT " + std::string(ENTRY_COLUMNS) + " FROM entries e WHERE id = ?1";
  auto stmt = sql::query(conn, sql, id);
  if (!stmt) return fail(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return fail(has_row.error());
  // A missing id is NOT_FOUND; when a row is found, only that first row is mapped.
  if (!*has_row) return fail(AppError::not_found("entry " + std::string(id)));
  return map_entry_row(*stmt);
}

Result<std::vector<EntryRow>> collect_entry_rows(sql::Statement& stmt) {
  return collect_rows<EntryRow>(stmt, [](const sql::Statement& s) { return map_entry_row(s); });
}

namespace {

// Length of an excerpt in scalar values; `excerpt_decided` and `entry_excerpt` both use it.
constexpr std::size_t kExcerptScalars = 160;

// Whether the excerpt of `prefix` is the excerpt of every text that begins with it: the collapsed prefix already
// reaches past the excerpt's length.
bool excerpt_decided(std::string_view prefix) {
  // Counts scalars of each white-space-separated piece plus one space between pieces, as the
  // collapsed text would have them. Example: pieces of 9 letters give 9, 19, 29, … and the 17th
  // piece reaches 169 > 160, so true. Exactly 160 is not enough, because whether "…" follows then
  // depends on text past the prefix.
  std::size_t scalars = 0;
  bool first = true;
  for (std::string_view piece : split_white_space(prefix)) {
    scalars += (first ? 0 : 1) + count_scalars(piece);
    first = false;
    if (scalars > kExcerptScalars) return true;
  }
  return false;
}

Result<EntryRow> map_summary_row(sql::Connection& conn, const sql::Statement& stmt) {
  auto row = map_entry_row(stmt);
  if (!row) return row;
  // Column 27 is 0 when `body_text` exceeded 1024 bytes and was cut. Only then, and only when the
  // cut prefix leaves the excerpt open (e.g. a long text that is mostly white space), is the whole
  // text read again.
  if (stmt.int64(27) == 0 && !excerpt_decided(row->body_text)) {
    // Re-read by seq on the same connection; a NULL result becomes "", and the same UTF-8 rule as
    // ColumnReader::text is applied to the text read again.
    auto full = sql::query_opt_text(conn, "SELECT body_text FROM entries WHERE seq = ?1", row->seq);
    if (!full) return fail(full.error());
    if (*full && !is_valid_utf8(**full)) return fail(AppError::database("column body_text holds text that is not valid UTF-8"));
    row->body_text = full->value_or(std::string());
  }
  return row;
}

}  // namespace

Result<std::vector<EntryRow>> collect_summary_rows(sql::Connection& conn, sql::Statement& stmt) {
  // Each row may run a second query on `conn` while `stmt` is still being stepped.
  return collect_rows<EntryRow>(stmt, [&](const sql::Statement& s) { return map_summary_row(conn, s); });
}

Result<EntryRow> load_summary_row_by_seq(sql::Connection& conn, std::int64_t seq) {
  static const std::string sql = "SELECT " + std::string(ENTRY_SUMMARY_COLUMNS) + " FROM entries e WHERE seq = ?1";
  auto stmt = sql::query(conn, sql, seq);
  if (!stmt) return fail(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return fail(AppError::database("query returned no rows"));
  return map_summary_row(conn, *stmt);
}

Result<std::vector<EntryRow>> collect_rows_by_seq(sql::Connection& conn, sql::Statement& stmt) {
  // Every seq is read before any summary row is loaded, so the per-seq queries run after the outer
  // statement is done, and the rows come back in the outer statement's order.
  std::vector<std::int64_t> seqs;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    // The first column must read as an integer; a failure ends the call with no rows.
    auto seq = stmt.get_int(0);
    if (!seq) return fail(seq.error());
    seqs.push_back(*seq);
  }
  std::vector<EntryRow> rows;
  rows.reserve(seqs.size());
  for (const std::int64_t seq : seqs) {
    auto row = load_summary_row_by_seq(conn, seq);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

bool is_sealed_locked(const EntryRow& row, std::int64_t now) {
  // A withheld entry is locked whatever its status.
  if (row.withheld) return true;
  if (!row.status || *row.status != "sealed") return false;
  // A sealed entry without `unlock_at` is not locked. Example: unlock_at 1000 locks at now 999 and
  // opens at now 1000.
  return row.unlock_at && now < *row.unlock_at;
}

bool attachments_hidden(const EntryRow& row, std::int64_t now) {
  // A seal that is neither locked nor has a future unlock time hides nothing beyond the entry
  // lock.
  return is_sealed_locked(row, now) || row.seal_locked || (row.seal_unlock_at && now < *row.seal_unlock_at);
}

Result<Attachment> map_attachment_row(const sql::Statement& stmt, const std::filesystem::path& attachments_dir) {
  ColumnReader col(stmt);
  Attachment attachment;
  attachment.id = col.text(0);
  attachment.entry_id = col.text(1);
  attachment.kind = col.text(2);
  // The stored file name is kept local: the record exposes only the joined path.
  const std::string file_name = col.text(3);
  attachment.original_name = col.text(4);
  attachment.mime = col.text(5);
  attachment.size_bytes = col.integer(6);
  attachment.width = col.opt_integer(7);
  attachment.height = col.opt_integer(8);
  attachment.caption = col.text(9);
  attachment.position = col.real(10);
  attachment.created_at = col.integer(11);
  if (col.error()) return fail(*col.error());
  // The path is joined only after every column has read cleanly, then converted to valid UTF-8 for
  // the JSON answer.
  attachment.path = to_valid_utf8((attachments_dir / file_name).native());
  return attachment;
}

Result<Attachment> load_attachment_row(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                       std::string_view id) {
  // A missing id is NOT_FOUND "attachment {id}"; when a row is found, only that first row is
  // mapped.
  static const std::string sql = "SELECT " + std::string(ATTACHMENT_COLUMNS) + " FROM attachments WHERE id = ?1";
  auto stmt = sql::query(conn, sql, id);
  if (!stmt) return fail(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return fail(AppError::not_found("attachment " + std::string(id)));
  return map_attachment_row(*stmt, attachments_dir);
}

Result<PlanStep> map_plan_step_row(const sql::Statement& stmt) {
  ColumnReader col(stmt);
  PlanStep step;
  // Indexes follow PLAN_STEP_COLUMNS.
  step.id = col.text(0);
  step.entry_id = col.text(1);
  step.title = col.text(2);
  step.done_at = col.opt_integer(3);
  step.due_at = col.opt_integer(4);
  step.position = col.real(5);
  step.created_at = col.integer(6);
  step.updated_at = col.integer(7);
  if (col.error()) return fail(*col.error());
  return step;
}

Result<std::vector<PlanStep>> load_plan_steps(sql::Connection& conn, std::string_view entry_id) {
  // `created_at` and `id` break ties in `position`, so equal positions still come out in a fixed
  // order.
  static const std::string sql = "SELECT " + std::string(PLAN_STEP_COLUMNS) +
                                 " FROM plan_steps WHERE entry_id = ?1 ORDER BY position, created_at, id";
  auto stmt = sql::query(conn, sql, entry_id);
  if (!stmt) return fail(stmt.error());
  return collect_rows<PlanStep>(*stmt, [](const sql::Statement& s) { return map_plan_step_row(s); });
}

Result<std::vector<std::string>> load_entry_tag_names(sql::Connection& conn, std::string_view entry_id) {
  auto stmt =
      sql::query(conn, "SELECT display_name FROM entry_tags WHERE entry_id = ?1 ORDER BY display_name", entry_id);
  if (!stmt) return fail(stmt.error());
  return collect_rows<std::string>(*stmt, [](const sql::Statement& s) -> Result<std::string> {
    // The same strict read as every other text column: a non-TEXT or ill-formed name fails the
    // whole list.
    ColumnReader col(s);
    std::string name = col.text(0);
    if (col.error()) return fail(*col.error());
    return name;
  });
}

// --- Records ------------------------------------------------------------------------------------------------

std::string entry_list_title(std::string title) {
  // Most titles are short: no byte count below the bound can hold more scalar values than bytes.
  if (title.size() <= kListTitleScalars) return title;
  // Counts lead bytes only: a byte of the form 10xxxxxx continues the current scalar value.
  std::size_t scalars = 0;
  for (std::size_t pos = 0; pos < title.size(); ++pos) {
    if ((static_cast<unsigned char>(title[pos]) & 0xC0) == 0x80) continue;  // inside a scalar value
    // The check runs at the lead byte of the 501st scalar value, so the cut always lands on a
    // boundary between values. Example: 600 ASCII characters keep bytes 0 to 499 and get "…"; 500
    // two-byte characters (1000 bytes) never reach the check and come back whole.
    if (scalars == kListTitleScalars) {
      title.resize(pos);
      return title.append("\u2026");
    }
    ++scalars;
  }
  return title;
}

std::string entry_excerpt(std::string_view body_text) {
  // The first kExcerptScalars characters of the text with its white-space runs collapsed to one space and its ends trimmed,
  // and "…" when more follows. Read only as far as the excerpt needs: bodies can be long, and every summary in a
  // list carries one. Each run of other characters is copied whole, and ASCII is read without decoding: this runs
  // for every entry an answer carries.
  constexpr std::string_view kMore = "\u2026";
  std::string out;
  // At most 160 scalars of up to 3 bytes each is reserved; a 4-byte value may still make the
  // string grow.
  out.reserve(std::min(body_text.size(), kExcerptScalars * 3) + kMore.size());
  std::size_t taken = 0;
  bool space_pending = false;
  std::size_t pos = 0;
  while (pos < body_text.size()) {
    const DecodedChar c = decode_utf8_at(body_text, pos);
    if (is_white_space(c.value)) {
      // White space before the first character taken is dropped, and white space at the end is
      // never written, because the pending space goes out only before a following character.
      // Example: "  a   b  " gives "a b".
      space_pending = taken > 0;
      pos += c.length;
      continue;
    }
    if (space_pending) {
      // When the limit falls on a space, "…" follows the last character directly, without the
      // space.
      if (taken == kExcerptScalars) return out.append(kMore);
      out.push_back(' ');
      ++taken;
      space_pending = false;
    }
    // Reached when a run ended exactly at the limit. Example: 161 'x' fills 160 in the first run,
    // then the 161st ends here with "…"; exactly 160 'x' reaches the end of the loop and gets no
    // "…".
    if (taken == kExcerptScalars) return out.append(kMore);
    const std::size_t run = pos;
    pos += c.length;
    ++taken;
    // Extends the run until white space or the limit; ASCII bytes are tested directly (0x09 to
    // 0x0D and space are the only ASCII White_Space), others are decoded.
    while (pos < body_text.size() && taken < kExcerptScalars) {
      const auto byte = static_cast<unsigned char>(body_text[pos]);
      if (byte < 0x80) {
        if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) break;
        ++pos;
      } else {
        const DecodedChar next = decode_utf8_at(body_text, pos);
        if (is_white_space(next.value)) break;
        pos += next.length;
      }
      ++taken;
    }
    // The run's original bytes are copied in one append instead of character by character.
    out.append(body_text.substr(run, pos - run));
  }
  return out;
}

namespace {

// The covers query below has its own LIMIT 4; the two must stay equal.
constexpr std::size_t kCoverImages = 4;

// The summary of a row that is copied from (`Row` is const EntryRow&) or taken apart (EntryRow). `attachments`,
// when given, are all of the row's attachments in their order (read already for the full entry): the covers and
// the count are taken from them instead of being queried again.
template <class Row>
Result<EntrySummary> summary_of(sql::Connection& conn, const std::filesystem::path& attachments_dir, Row&& row,
                                std::int64_t now, const std::vector<Attachment>* attachments = nullptr,
                                bool whole_title = false) {
  // Judged before any member is forwarded out of `row`.
  const bool locked = is_sealed_locked(row, now);
  EntrySummary summary;
  if (attachments != nullptr) {
    // The first four images in the given order become covers, while the count covers every
    // attachment, images or not.
    for (const Attachment& attachment : *attachments) {
      if (summary.cover_images.size() == kCoverImages) break;
      if (attachment.kind == "image") summary.cover_images.push_back(attachment);
    }
    summary.attachment_count = static_cast<std::int64_t>(attachments->size());
  } else if (!attachments_hidden(row, now)) {
    static const std::string covers_sql = "SELECT " + std::string(ATTACHMENT_COLUMNS) +
                                          " FROM attachments WHERE entry_id = ?1 AND kind = 'image'\n"
                                          "              ORDER BY position, created_at, id LIMIT 4";
    auto covers = query_attachments(conn, attachments_dir, covers_sql, row.id);
    if (!covers) return fail(covers.error());
    summary.cover_images = std::move(*covers);
    auto count = sql::query_int(conn, "SELECT count(*) FROM attachments WHERE entry_id = ?1", row.id);
    if (!count) return fail(count.error());
    summary.attachment_count = *count;
  }
  if (row.kind == "goal") {
    auto stmt = sql::query(
        conn, "SELECT coalesce(sum(done_at IS NOT NULL), 0), count(*) FROM plan_steps WHERE entry_id = ?1", row.id);
    if (!stmt) return fail(stmt.error());
    auto has_row = stmt->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return fail(AppError::database("query returned no rows"));
    ColumnReader col(*stmt);
    const Progress progress{col.integer(0), col.integer(1)};
    if (col.error()) return fail(*col.error());
    // A goal with no steps carries no progress, which is written as null.
    if (progress.total > 0) summary.progress = progress;
  }
  // From here on a moved-from `row` may have lost its id, so the tags below are loaded by
  // `summary.id`; each forward moves a different member, and none is read after its own forward.
  summary.id = std::forward<Row>(row).id;
  summary.dimension = std::forward<Row>(row).dimension;
  summary.kind = std::forward<Row>(row).kind;
  summary.revision = row.revision;
  // With `whole_title` the title is kept uncut; otherwise it is cut to kListTitleScalars.
  summary.title = whole_title ? std::forward<Row>(row).title : entry_list_title(std::forward<Row>(row).title);
  if (locked) {
    summary.body_format = "plain";
  } else {
    // Read through `row` without forwarding: `entry_excerpt` only views the text.
    summary.excerpt = entry_excerpt(row.body_text);
    summary.body_format = std::forward<Row>(row).body_format;
  }
  summary.occurred_at = row.occurred_at;
  summary.occurred_precision = std::forward<Row>(row).occurred_precision;
  summary.ended_at = row.ended_at;
  summary.local_date = std::forward<Row>(row).local_date;
  summary.mood = row.mood;
  summary.status = std::forward<Row>(row).status;
  summary.unlock_at = row.unlock_at;
  summary.opened_at = row.opened_at;
  summary.starred = row.starred;
  if (!locked) {
    // While locked, `parent_id`, `meta` and `tags` keep their empty defaults and no tag query
    // runs.
    summary.parent_id = std::forward<Row>(row).parent_id;
    summary.meta = std::forward<Row>(row).meta;
    auto tags = load_entry_tag_names(conn, summary.id);
    if (!tags) return fail(tags.error());
    summary.tags = std::move(*tags);
  }
  summary.created_at = row.created_at;
  summary.updated_at = row.updated_at;
  summary.deleted_at = row.deleted_at;
  summary.sealed = locked;
  return summary;
}

}  // namespace

Result<EntrySummary> build_entry_summary(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                         const EntryRow& row, std::int64_t now) {
  // `row` is copied from; the caller's row stays intact.
  return summary_of(conn, attachments_dir, row, now);
}

Result<EntrySummary> build_entry_summary(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                         EntryRow&& row, std::int64_t now) {
  // The row's texts are moved into the summary, leaving the caller's row emptied.
  return summary_of(conn, attachments_dir, std::move(row), now);
}

namespace {

// The full entry of a row that is copied from (`Row` is const EntryRow&) or taken apart (EntryRow): everything
// that needs the row's id is read before the summary takes the row's texts.
template <class Row>
Result<Entry> entry_of(sql::Connection& conn, const std::filesystem::path& attachments_dir, Row&& row,
                       std::int64_t now) {
  Entry entry;
  // Computed once: it decides both the query here and whether the summary reuses the list.
  const bool hidden = attachments_hidden(row, now);
  if (!hidden) {
    static const std::string sql = "SELECT " + std::string(ATTACHMENT_COLUMNS) +
                                   " FROM attachments WHERE entry_id = ?1 ORDER BY position, created_at, id";
    // No LIMIT: the full entry carries every attachment, which the summary reuses for its covers
    // and count.
    auto attachments = query_attachments(conn, attachments_dir, sql, row.id);
    if (!attachments) return fail(attachments.error());
    entry.attachments = std::move(*attachments);
  }
  if (row.kind == "goal") {
    // Steps are loaded for every goal, whether or not the entry is locked.
    auto steps = load_plan_steps(conn, row.id);
    if (!steps) return fail(steps.error());
    entry.steps = std::move(*steps);
  }
  if (!is_sealed_locked(row, now)) {
    static const std::string sql = "SELECT " + std::string(ENTRY_COLUMNS) +
                                   " FROM entries e WHERE parent_id = ?1 AND deleted_at IS NULL"
                                   " ORDER BY occurred_at DESC, seq DESC";
    auto stmt = sql::query(conn, sql, row.id);
    if (!stmt) return fail(stmt.error());
    // Every child row is read before the first child summary runs its own queries.
    auto children = collect_entry_rows(*stmt);
    if (!children) return fail(children.error());
    for (EntryRow& child : *children) {
      // Each child is moved into its own summary with the list title.
      auto child_summary = summary_of(conn, attachments_dir, std::move(child), now);
      if (!child_summary) return fail(child_summary.error());
      entry.children.push_back(std::move(*child_summary));
    }
    // Only `body` is forwarded here; `row.id` is still needed by the summary below.
    entry.body = std::forward<Row>(row).body;
  }
  // The entry's own answer carries the whole title; its children are a list like any other.
  auto summary =
      summary_of(conn, attachments_dir, std::forward<Row>(row), now, hidden ? nullptr : &entry.attachments, true);
  if (!summary) return fail(summary.error());
  entry.summary = std::move(*summary);
  return entry;
}

}  // namespace

Result<Entry> build_entry(sql::Connection& conn, const std::filesystem::path& attachments_dir, const EntryRow& row,
                          std::int64_t now) {
  // Copies from the caller's row.
  return entry_of(conn, attachments_dir, row, now);
}

Result<Entry> load_entry(sql::Connection& conn, const std::filesystem::path& attachments_dir, std::string_view id,
                         std::int64_t now) {
  auto row = load_entry_row(conn, id);
  if (!row) return fail(row.error());
  // The loaded row is moved, since nothing else holds it.
  return entry_of(conn, attachments_dir, std::move(*row), now);
}

// --- JSON ---------------------------------------------------------------------------------------------------

OrderedJson serialize_attachment(const Attachment& a) {
  // Key order here is the order of the JSON text; `write_attachment` writes the same keys in the
  // same order.
  OrderedJson json = OrderedJson::object();
  json["id"] = a.id;
  json["entryId"] = a.entry_id;
  json["kind"] = a.kind;
  json["path"] = a.path;
  json["originalName"] = a.original_name;
  json["mime"] = a.mime;
  json["sizeBytes"] = a.size_bytes;
  json["width"] = nullable(a.width);
  json["height"] = nullable(a.height);
  json["caption"] = a.caption;
  // A double, so a whole position still serializes as a float.
  json["position"] = a.position;
  json["createdAt"] = a.created_at;
  return json;
}

OrderedJson serialize_plan_step(const PlanStep& s) {
  OrderedJson json = OrderedJson::object();
  json["id"] = s.id;
  json["entryId"] = s.entry_id;
  json["title"] = s.title;
  json["doneAt"] = nullable(s.done_at);
  json["dueAt"] = nullable(s.due_at);
  json["position"] = s.position;
  json["createdAt"] = s.created_at;
  json["updatedAt"] = s.updated_at;
  return json;
}

OrderedJson serialize_entry_summary(const EntrySummary& s) {
  // Key order must match `write_summary_members`, which writes the same text by a different path.
  OrderedJson json = OrderedJson::object();
  json["id"] = s.id;
  json["dimension"] = s.dimension;
  json["kind"] = s.kind;
  json["revision"] = s.revision;
  json["title"] = s.title;
  json["excerpt"] = s.excerpt;
  json["bodyFormat"] = s.body_format;
  json["occurredAt"] = s.occurred_at;
  json["occurredPrecision"] = s.occurred_precision;
  json["endedAt"] = nullable(s.ended_at);
  json["localDate"] = nullable(s.local_date);
  json["mood"] = nullable(s.mood);
  json["status"] = nullable(s.status);
  json["unlockAt"] = nullable(s.unlock_at);
  json["sealed"] = s.sealed;
  json["openedAt"] = nullable(s.opened_at);
  json["starred"] = s.starred;
  json["parentId"] = nullable(s.parent_id);
  // `meta` is a sorted map, so its members come out in byte order at every depth.
  json["meta"] = s.meta.is_object() ? to_ordered(s.meta) : OrderedJson::object();
  json["tags"] = s.tags;
  json["coverImages"] = attachment_list_json(s.cover_images);
  json["attachmentCount"] = s.attachment_count;
  // Absent progress is still written, as null, so the key is always present.
  if (s.progress) {
    OrderedJson progress = OrderedJson::object();
    progress["done"] = s.progress->done;
    progress["total"] = s.progress->total;
    json["progress"] = std::move(progress);
  } else {
    json["progress"] = nullptr;
  }
  json["createdAt"] = s.created_at;
  json["updatedAt"] = s.updated_at;
  json["deletedAt"] = nullable(s.deleted_at);
  return json;
}

namespace {

void write_attachment(JsonWriter& out, const Attachment& a) {
  // Streamed form of `serialize_attachment`: same keys, same order.
  out.begin_object();
  out.key("id");
  out.string(a.id);
  out.key("entryId");
  out.string(a.entry_id);
  out.key("kind");
  out.string(a.kind);
  out.key("path");
  out.string(a.path);
  out.key("originalName");
  out.string(a.original_name);
  out.key("mime");
  out.string(a.mime);
  out.key("sizeBytes");
  out.integer(a.size_bytes);
  out.key("width");
  out.optional(a.width);
  out.key("height");
  out.optional(a.height);
  out.key("caption");
  out.string(a.caption);
  out.key("position");
  out.real(a.position);
  out.key("createdAt");
  out.integer(a.created_at);
  out.end_object();
}

}  // namespace

namespace {

// The members of a summary, without the braces: an entry continues the same object.
void write_summary_members(JsonWriter& out, const EntrySummary& s) {
  // No braces: `write_entry_summary` and `serialize_entry` each open the object, and
  // `serialize_entry` adds its own members after these.
  out.key("id");
  out.string(s.id);
  out.key("dimension");
  out.string(s.dimension);
  out.key("kind");
  out.string(s.kind);
  out.key("revision");
  out.integer(s.revision);
  out.key("title");
  out.string(s.title);
  out.key("excerpt");
  out.string(s.excerpt);
  out.key("bodyFormat");
  out.string(s.body_format);
  out.key("occurredAt");
  out.integer(s.occurred_at);
  out.key("occurredPrecision");
  out.string(s.occurred_precision);
  out.key("endedAt");
  out.optional(s.ended_at);
  out.key("localDate");
  out.optional(s.local_date);
  out.key("mood");
  out.optional(s.mood);
  out.key("status");
  out.optional(s.status);
  out.key("unlockAt");
  out.optional(s.unlock_at);
  out.key("sealed");
  out.boolean(s.sealed);
  out.key("openedAt");
  out.optional(s.opened_at);
  out.key("starred");
  out.boolean(s.starred);
  out.key("parentId");
  out.optional(s.parent_id);
  out.key("meta");
  // A sorted map: its members come out in byte order at every depth.
  if (!s.meta.is_object()) {
    out.value(OrderedJson::object());
  } else if (s.meta.empty()) {
    out.begin_object();
    out.end_object();
  } else {
    out.value(s.meta);
  }
  out.key("tags");
  out.begin_array();
  for (const std::string& tag : s.tags) out.string(tag);
  out.end_array();
  out.key("coverImages");
  out.begin_array();
  for (const Attachment& cover : s.cover_images) write_attachment(out, cover);
  out.end_array();
  out.key("attachmentCount");
  out.integer(s.attachment_count);
  out.key("progress");
  if (s.progress) {
    out.begin_object();
    out.key("done");
    out.integer(s.progress->done);
    out.key("total");
    out.integer(s.progress->total);
    out.end_object();
  } else {
    out.null();
  }
  out.key("createdAt");
  out.integer(s.created_at);
  out.key("updatedAt");
  out.integer(s.updated_at);
  out.key("deletedAt");
  out.optional(s.deleted_at);
}

void write_plan_step(JsonWriter& out, const PlanStep& step) {
  // Streamed form of `serialize_plan_step`: same keys, same order.
  out.begin_object();
  out.key("id");
  out.string(step.id);
  out.key("entryId");
  out.string(step.entry_id);
  out.key("title");
  out.string(step.title);
  out.key("doneAt");
  out.optional(step.done_at);
  out.key("dueAt");
  out.optional(step.due_at);
  out.key("position");
  out.real(step.position);
  out.key("createdAt");
  out.integer(step.created_at);
  out.key("updatedAt");
  out.integer(step.updated_at);
  out.end_object();
}

}  // namespace

void write_entry_summary(JsonWriter& out, const EntrySummary& s) {
  // Wraps the summary members in their own object, as each child in a list is written.
  out.begin_object();
  write_summary_members(out, s);
  out.end_object();
}

OrderedJson serialize_entry_json(const Entry& entry) {
  // The entry members follow the summary members in the same order that `serialize_entry` writes
  // them.
  OrderedJson json = serialize_entry_summary(entry.summary);
  json["body"] = entry.body;
  json["attachments"] = attachment_list_json(entry.attachments);
  OrderedJson steps = OrderedJson::array();
  for (const PlanStep& step : entry.steps) steps.push_back(serialize_plan_step(step));
  json["steps"] = std::move(steps);
  OrderedJson children = OrderedJson::array();
  for (const EntrySummary& child : entry.children) children.push_back(serialize_entry_summary(child));
  json["children"] = std::move(children);
  return json;
}

std::string serialize_entry(const Entry& entry) {
  std::string text;
  // The body is most of the text: room for it and the members at once, instead of growing the text step by step.
  text.reserve(entry.body.size() + entry.summary.excerpt.size() + 1024);
  // The writer appends into `text`, which is returned once the object is closed.
  JsonWriter out(text);
  out.begin_object();
  write_summary_members(out, entry.summary);
  out.key("body");
  out.string(entry.body);
  out.key("attachments");
  out.begin_array();
  for (const Attachment& attachment : entry.attachments) write_attachment(out, attachment);
  out.end_array();
  out.key("steps");
  out.begin_array();
  for (const PlanStep& step : entry.steps) write_plan_step(out, step);
  out.end_array();
  out.key("children");
  out.begin_array();
  for (const EntrySummary& child : entry.children) write_entry_summary(out, child);
  out.end_array();
  out.end_object();
  return text;
}

Json plan_step_json(std::span<const PlanStep> steps) {
  Json list = Json::array();
  // `to_sorted` turns each step's ordered object into a map with its keys in byte order.
  for (const PlanStep& step : steps) list.push_back(to_sorted(serialize_plan_step(step)));
  return list;
}

CommandReply entry_reply(const Result<Entry>& result) {
  // A failed result becomes the error object; success gives the streamed entry text.
  if (!result) return std::unexpected(app_error_reply(result.error()));
  return serialize_entry(*result);
}

}  // namespace tw
