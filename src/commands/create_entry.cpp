/*
 * Turns the create_entry command's JSON into a `CreateEntryInput` and creates one entry inside an
 * IMMEDIATE transaction. `create_entry_command` reads the input first, then runs `create_entry_tx`
 * through `run_journal_command`. The transaction checks the kind, answers a replayed client
 * request id, and validates the draft row. It then inserts the row, sets its tags and records the
 * outbox create. Finally it builds the answered `Entry`, all before the commit, so every refusal
 * returns without committing.
 */
#include "commands/create_entry.hpp"

#include <array>

#include "core/client_request_id.hpp"
#include "core/record_reader.hpp"
#include "core/uuid.hpp"
#include "journal/body_text.hpp"
#include "journal/entry_tags.hpp"
#include "journal/entry_writes.hpp"
#include "journal/journal_frame.hpp"
#include "journal/outbox.hpp"
#include "journal/rules.hpp"
#include "journal/tag_names.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

namespace {

// Fifteen member names, one for each read in `read_create_entry_input`; the array's declared size
// must match their count.
constexpr std::array<std::string_view, 15> kCreateEntryFields = {
    "kind",     "title",   "body",     "bodyFormat", "occurredAt", "occurredPrecision", "endedAt", "mood", "status",
    "unlockAt", "starred", "parentId", "meta",       "tags",       "clientRequestId"};

}  // namespace

Result<CreateEntryInput> read_create_entry_input(const Json& value) {
  auto reader = RecordReader::open(value, "CreateEntryInput", kCreateEntryFields);
  if (!reader) return fail(std::move(reader.error()));
  CreateEntryInput input;
  // Each `read_field` call receives `error`, so every member is attempted; the input is returned
  // only when no read set it.
  std::optional<AppError> error;
  read_field(reader->text("kind"), input.kind, error);
  read_field(reader->opt_text("title"), input.title, error);
  read_field(reader->opt_text("body"), input.body, error);
  read_field(reader->opt_text("bodyFormat"), input.body_format, error);
  read_field(reader->opt_integer("occurredAt"), input.occurred_at, error);
  read_field(reader->opt_text("occurredPrecision"), input.occurred_precision, error);
  read_field(reader->opt_integer("endedAt"), input.ended_at, error);
  read_field(reader->opt_integer("mood"), input.mood, error);
  read_field(reader->opt_text("status"), input.status, error);
  read_field(reader->opt_integer("unlockAt"), input.unlock_at, error);
  read_field(reader->opt_boolean("starred"), input.starred, error);
  read_field(reader->opt_text("parentId"), input.parent_id, error);
  read_field(reader->opt_object("meta"), input.meta, error);
  read_field(reader->opt_text_list("tags"), input.tags, error);
  read_field(reader->opt_text("clientRequestId"), input.client_request_id, error);
  if (error) return fail(std::move(*error));
  return input;
}

// An explicit status always wins; otherwise the kind's rule gives its default, and a kind with no
// rule gets no status at all.
std::optional<std::string> status_or_default(const std::optional<std::string>& status, std::string_view kind) {
  if (status) return status;
  if (const auto rule = kind_status_rule(kind)) return std::string(rule->default_status);
  return std::nullopt;
}

// An absent precision is stored as "minute".
std::string occurred_precision_or_default(const std::optional<std::string>& precision) {
  return precision.value_or("minute");
}

Result<std::optional<std::string>> find_entry_by_request_id(sql::Connection& conn, std::string_view request_id) {
  return sql::query_opt_text(conn, "SELECT id FROM entries WHERE client_request_id = ?1", request_id);
}

Result<Entry> create_entry_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                              const CreateEntryInput& input, const Clock& clock) {
  // The transaction starts before any check, so the kind lookup and the request id lookup read the
  // same state the insert writes to.
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  const std::int64_t now = clock.now_unix_ms();

  // Refused before the kind lookup, whether or not "journal" is in entry_kinds.
  if (input.kind == "journal") return fail(invalid_input("use getOrCreateJournal for journal pages"));
  // The kind's dimension both proves the kind known (no row means unknown) and becomes the new
  // row's dimension.
  auto dimension = sql::query_opt_text(conn, "SELECT dimension FROM entry_kinds WHERE kind = ?1", input.kind);
  if (!dimension) return fail(std::move(dimension.error()));
  if (!*dimension) return fail(invalid_input("unknown kind: " + input.kind));

  if (input.client_request_id) {
    if (auto valid = validate_client_request_id(*input.client_request_id); !valid) return fail(valid.error());
    // The lookup is by request id alone, not by kind, so a reused id replays whichever entry first
    // stored it.
    auto existing = find_entry_by_request_id(conn, *input.client_request_id);
    if (!existing) return fail(std::move(existing.error()));
    if (*existing) {
      // A retry: the entry as it stands now, whatever the rest of this input says.
      auto replay = load_entry(conn, attachments_dir, **existing, now);
      if (!replay) return replay;
      // Even a replay commits, ending the transaction that was opened for it.
      if (auto committed = tx->commit(); !committed) return fail(committed.error());
      return replay;
    }
  }

  // Checked after the replay, so a retried letter create still answers its stored entry even when
  // this input is refused.
  if (input.kind == "letter" && (input.occurred_at || input.occurred_precision)) {
    return fail(invalid_input("a letter's occurredAt is derived from unlockAt"));
  }
  if (input.occurred_at) {
    if (auto in_range = check_occurred_at(*input.occurred_at); !in_range) return fail(in_range.error());
  }
  // An absent bodyFormat is "plain"; any other value must pass `is_body_format`.
  const std::string body_format = input.body_format.value_or("plain");
  if (!is_body_format(body_format)) return fail(invalid_input("bad bodyFormat: " + body_format));

  EntryRow draft;
  draft.id = new_uuid_v7_text(clock);
  draft.dimension = **dimension;
  draft.kind = input.kind;
  draft.revision = 1;
  draft.title = input.title.value_or("");
  draft.body = input.body.value_or("");
  draft.body_format = body_format;
  auto text = body_text(draft.body, draft.body_format);
  if (!text) return fail(std::move(text.error()));
  draft.body_text = std::move(*text);
  // Without occurredAt the entry occurs at `now`, the same millisecond as its created_at and
  // updated_at.
  draft.occurred_at = input.occurred_at.value_or(now);
  draft.occurred_precision = occurred_precision_or_default(input.occurred_precision);
  draft.ended_at = input.ended_at;
  draft.mood = input.mood;
  draft.status = status_or_default(input.status, input.kind);
  draft.unlock_at = input.unlock_at;
  draft.starred = input.starred.value_or(false);
  draft.parent_id = input.parent_id;
  draft.meta = input.meta.value_or(Json::object());
  draft.client_request_id = input.client_request_id;
  draft.created_at = now;
  draft.updated_at = now;
  // Runs only after every draft field is set, so it sees the final kind and unlock_at.
  derive_letter_occurrence(draft);

  if (auto valid = validate_entry(conn, draft, now); !valid) return fail(valid.error());
  // No previous row is passed (nullopt), since this is a creation.
  if (auto sealing = check_sealing(std::nullopt, draft, now); !sealing) return fail(sealing.error());
  // Tags are normalized only after the entry passed its checks, so an entry error is reported
  // before a tag error.
  auto tags = normalize_tag_names(input.tags.value_or(std::vector<std::string>{}));
  if (!tags) return fail(std::move(tags.error()));

  // With tags, the row is written as trashed and brought back after its tags: the search row, built from the
  // entry with its tags, is then built once instead of once more for every tag. Nothing outside this
  // transaction ever sees the trashed state.
  const bool hold_back = !tags->empty();
  if (hold_back) draft.deleted_at = now;
  // The returned seq is kept in the draft because `show_held_back_entry` finds the row by it.
  auto seq = insert_entry_row(conn, draft);
  if (!seq) return fail(std::move(seq.error()));
  draft.seq = *seq;
  if (auto tagged = replace_entry_tags(conn, draft.id, *tags, now); !tagged) return fail(tagged.error());
  if (hold_back) {
    draft.deleted_at.reset();
    // The draft's deleted_at is cleared too, so the outbox record and the built entry below see
    // the entry as not trashed.
    if (auto shown = show_held_back_entry(conn, draft.seq); !shown) return fail(shown.error());
  }
  // Recorded after tags and the un-trashing, so it is written from the draft in its final state.
  if (auto queued = record_entry_create(conn, clock, draft); !queued) return fail(queued.error());
  // Built before the commit; a failure here returns uncommitted.
  auto entry = build_entry(conn, attachments_dir, draft, now);
  if (!entry) return entry;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return entry;
}

Answer create_entry_command(App& app, const Args& args) {
  // Input errors are answered before any journal work starts.
  auto input = read_create_entry_input(args[0]);
  if (!input) return reject_error(input.error());
  return entry_answer(run_journal_command(
      app, [&](JournalContext& ctx) { return create_entry_tx(ctx.conn, ctx.attachments_dir, *input, ctx.clock); }));
}

}  // namespace tw
