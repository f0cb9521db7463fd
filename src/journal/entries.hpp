#pragma once
// The read side of an entry: one `entries` row read strictly into an `EntryRow`, the lock rule, and the
// `EntrySummary` / `Entry` / `Attachment` / `PlanStep` records the front end receives, with their JSON.
//
// Every function runs on the caller's open connection inside the caller's transaction; none starts a
// transaction, takes a lock or writes. `now` (Unix ms) is taken once per command by the caller, so every entry
// of one reply is judged against the same instant. Failures are DATABASE (SQLite or a column of the wrong
// storage class) or NOT_FOUND where a named row is missing; nothing partial is returned.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "db/sqlite.hpp"

namespace tw {

// The column list of every entry query; the entries table is aliased `e` ("FROM entries e"). 27 columns: the 24
// stored ones, then whether the cloud withholds the entry, its attachment seal's unlock time and whether that
// seal is locked.
inline constexpr std::string_view ENTRY_COLUMNS =
    "seq, id, dimension, kind, revision, title, body, body_format, body_text, occurred_at, occurred_precision, "
    "ended_at, local_date, mood, status, unlock_at, opened_at, starred, parent_id, meta, client_request_id, "
    "created_at, updated_at, deleted_at, "
    "EXISTS (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = e.id AND m.withheld = 1), "
    "(SELECT unlock_at FROM cloud_attachment_seals s WHERE s.entry_id = e.id), "
    "EXISTS (SELECT 1 FROM cloud_attachment_seals s WHERE s.entry_id = e.id AND s.locked = 1)";

// ENTRY_COLUMNS as summaries need them: `body` is not read (it comes back as '') and `body_text` whole when it
// has at most 1024 bytes, else only as far as an excerpt can reach (its first 1024 characters, fewer when substr
// meets a U+0000), followed by a 28th column that is 1 when that is the whole text. `collect_summary_rows` reads
// the rest of a text only when its excerpt needs it.
inline constexpr std::string_view ENTRY_SUMMARY_COLUMNS =
    "seq, id, dimension, kind, revision, title, '', body_format, "
    "CASE WHEN octet_length(body_text) <= 1024 THEN body_text ELSE substr(body_text, 1, 1024) END, occurred_at, "
    "occurred_precision, ended_at, local_date, mood, status, unlock_at, opened_at, starred, parent_id, meta, "
    "client_request_id, created_at, updated_at, deleted_at, "
    "EXISTS (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = e.id AND m.withheld = 1), "
    "(SELECT unlock_at FROM cloud_attachment_seals s WHERE s.entry_id = e.id), "
    "EXISTS (SELECT 1 FROM cloud_attachment_seals s WHERE s.entry_id = e.id AND s.locked = 1), "
    "octet_length(body_text) <= 1024";

inline constexpr std::string_view ATTACHMENT_COLUMNS =
    "id, entry_id, kind, file_name, original_name, mime, size_bytes, width, height, caption, position, created_at";

inline constexpr std::string_view PLAN_STEP_COLUMNS =
    "id, entry_id, title, done_at, due_at, position, created_at, updated_at";

// One entry as stored (fields in column order). Also the draft that the entry rules check and writers edit.
struct EntryRow {
  std::int64_t seq = 0;
  std::string id;
  std::string dimension;
  std::string kind;
  std::int64_t revision = 1;
  std::string title;
  std::string body;
  std::string body_format;
  std::string body_text;
  std::int64_t occurred_at = 0;
  std::string occurred_precision;
  std::optional<std::int64_t> ended_at;
  std::optional<std::string> local_date;
  std::optional<std::int64_t> mood;
  std::optional<std::string> status;
  std::optional<std::int64_t> unlock_at;
  std::optional<std::int64_t> opened_at;
  bool starred = false;
  std::optional<std::string> parent_id;
  Json meta = Json::object();  // always an object; keys in byte order
  std::optional<std::string> client_request_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;
  bool withheld = false;                      // cloud_entry_map.withheld = 1
  std::optional<std::int64_t> seal_unlock_at;  // cloud_attachment_seals.unlock_at
  bool seal_locked = false;                    // cloud_attachment_seals.locked = 1

  bool operator==(const EntryRow&) const = default;
};

// One attachment as the front end receives it; `path` is the attachments folder joined with the stored file
// name (ill-formed characters as U+FFFD).
struct Attachment {
  std::string id;
  std::string entry_id;
  std::string kind;
  std::string path;
  std::string original_name;
  std::string mime;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::string caption;
  double position = 0;
  std::int64_t created_at = 0;

  bool operator==(const Attachment&) const = default;
};

struct PlanStep {
  std::string id;
  std::string entry_id;
  std::string title;
  std::optional<std::int64_t> done_at;
  std::optional<std::int64_t> due_at;
  double position = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const PlanStep&) const = default;
};

struct Progress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool operator==(const Progress&) const = default;
};

// An entry as lists show it; members in JSON order. While the entry is locked: excerpt "", body_format
// "plain", parent_id none, meta {}, tags []; while its attachments are hidden: cover_images [], count 0.
struct EntrySummary {
  std::string id;
  std::string dimension;
  std::string kind;
  std::int64_t revision = 1;
  std::string title;  // at most kListTitleScalars scalar values and "…" (entry_list_title)
  std::string excerpt;
  std::string body_format;
  std::int64_t occurred_at = 0;
  std::string occurred_precision;
  std::optional<std::int64_t> ended_at;
  std::optional<std::string> local_date;
  std::optional<std::int64_t> mood;
  std::optional<std::string> status;
  std::optional<std::int64_t> unlock_at;
  bool sealed = false;
  std::optional<std::int64_t> opened_at;
  bool starred = false;
  std::optional<std::string> parent_id;
  Json meta = Json::object();
  std::vector<std::string> tags;
  std::vector<Attachment> cover_images;  // at most 4 images
  std::int64_t attachment_count = 0;
  std::optional<Progress> progress;  // goals with at least one step
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;

  bool operator==(const EntrySummary&) const = default;
};

// The full entry: the summary's members followed by these. While locked: body "" and children [].
struct Entry {
  EntrySummary summary;
  std::string body;
  std::vector<Attachment> attachments;
  std::vector<PlanStep> steps;  // goals only
  std::vector<EntrySummary> children;

  bool operator==(const Entry&) const = default;
};

// --- Rows -------------------------------------------------------------------------------------------------

// Maps the current row of a statement that selected ENTRY_COLUMNS. Strict: a text field takes only TEXT (and
// well-formed UTF-8), an integer only INTEGER, an optional one also NULL; `meta` that is not a JSON object
// reads as {} without error.
Result<EntryRow> map_entry_row(const sql::Statement& stmt);
// NOT_FOUND "entry {id}" when no row has the id; a trashed entry is found like any other.
Result<EntryRow> load_entry_row(sql::Connection& conn, std::string_view id);
// Runs a prepared entry query (parameters bound) to its end; the first row that fails to read ends the call.
Result<std::vector<EntryRow>> collect_entry_rows(sql::Statement& stmt);

// The rows of a statement that selected ENTRY_SUMMARY_COLUMNS, for summaries only: `body` is empty and
// `body_text` holds at least what the excerpt needs (the whole text is read again by seq when the first 1024
// characters do not decide the excerpt).
Result<std::vector<EntryRow>> collect_summary_rows(sql::Connection& conn, sql::Statement& stmt);
// The same for a statement whose first column is the seq of each row, read in that order.
Result<std::vector<EntryRow>> collect_rows_by_seq(sql::Connection& conn, sql::Statement& stmt);
// The summary row of one seq; DATABASE "query returned no rows" when there is none.
Result<EntryRow> load_summary_row_by_seq(sql::Connection& conn, std::int64_t seq);

// Locked: withheld by the cloud, or status exactly "sealed" with unlock_at present and now < unlock_at.
bool is_sealed_locked(const EntryRow& row, std::int64_t now);
// Wider than the lock: also while the attachment seal is locked or unlocks after now.
bool attachments_hidden(const EntryRow& row, std::int64_t now);

Result<Attachment> map_attachment_row(const sql::Statement& stmt, const std::filesystem::path& attachments_dir);
// NOT_FOUND "attachment {id}".
Result<Attachment> load_attachment_row(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                       std::string_view id);

Result<PlanStep> map_plan_step_row(const sql::Statement& stmt);
// Ordered by position, created_at, id.
Result<std::vector<PlanStep>> load_plan_steps(sql::Connection& conn, std::string_view entry_id);
// Display names in byte order.
Result<std::vector<std::string>> load_entry_tag_names(sql::Connection& conn, std::string_view entry_id);

// --- Records ------------------------------------------------------------------------------------------------

// White_Space runs collapsed to single spaces, ends trimmed, cut at 160 scalar values with "…" appended when
// the collapsed text is longer.
std::string entry_excerpt(std::string_view body_text);

// The title a summary carries: lists draw many of them at once, and one pasted or synced title of megabytes
// held the window's first page for minutes. The first kListTitleScalars scalar values, with "…" appended when
// the title is longer; the entry itself (get_entry) always carries the whole title.
inline constexpr std::size_t kListTitleScalars = 500;
std::string entry_list_title(std::string title);

Result<EntrySummary> build_entry_summary(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                         const EntryRow& row, std::int64_t now);
// The same, taking the row's texts instead of copying them.
Result<EntrySummary> build_entry_summary(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                         EntryRow&& row, std::int64_t now);
Result<Entry> build_entry(sql::Connection& conn, const std::filesystem::path& attachments_dir, const EntryRow& row,
                          std::int64_t now);
// load_entry_row then build_entry with the same now.
Result<Entry> load_entry(sql::Connection& conn, const std::filesystem::path& attachments_dir, std::string_view id,
                         std::int64_t now);

// --- JSON ---------------------------------------------------------------------------------------------------

// Records in declared member order, every member present (null for an absent value); `meta` with its keys in
// byte order at every depth; `position` as a float ("1.0").
OrderedJson serialize_attachment(const Attachment& attachment);
OrderedJson serialize_plan_step(const PlanStep& step);
OrderedJson serialize_entry_summary(const EntrySummary& summary);
// The same text as json_text(serialize_entry_summary(summary)), written straight into `out`.
void write_entry_summary(JsonWriter& out, const EntrySummary& summary);
OrderedJson serialize_entry_json(const Entry& entry);
// The whole reply text of a command that answers with an entry.
std::string serialize_entry(const Entry& entry);

// The steps as a JSON array for the outbox snapshot and the first import: one map object per step (keys in
// byte order, as every snapshot map is written).
Json plan_step_json(std::span<const PlanStep> steps);

// A command's answer: the JSON text of the result on success, the error object on failure.
using CommandReply = std::expected<std::string, OrderedJson>;
CommandReply entry_reply(const Result<Entry>& result);

}  // namespace tw
