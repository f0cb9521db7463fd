/*
 * Applies pulled cloud records to the local journal. `apply_pulled_records` orders the records by
 * apply_rank, applies each record's letter seal and lets a first-import settling claim it.
 * Otherwise it sends entries to `apply_pulled_entry` and tombstones to `apply_pulled_tombstone`,
 * and records each outcome into the counts. `apply_pulled_entry` runs a fixed sequence of checks:
 * kind, purge, local tombstone, id binding, revision, the sealed-letter guard, duplicates, parent
 * and local edits. Only then does it write the cloud version through `upsert_pulled_entry`. A
 * duplicate by request id or journal day is adopted when the local copy is a matching unsent
 * create, an untouched empty page or identical content; otherwise it becomes a conflict.
 */
#include "cloud/pull/pulled_entries.hpp"

#include <algorithm>
#include <variant>

#include "cloud/apply/letter_seals.hpp"
#include "cloud/apply/remote_revisions.hpp"
#include "cloud/pull/pulled_tombstones.hpp"
#include "cloud/pull/record_attachments.hpp"
#include "cloud/wire/record_compare.hpp"
#include "cloud/wire/record_writing.hpp"
#include "cloud/wire/stored_json.hpp"
#include "core/sha256.hpp"
#include "journal/entry_tags.hpp"
#include "journal/entry_writes.hpp"
#include "journal/outbox.hpp"
#include "journal/rules.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// The step ids come from the cloud record, which is why `plan_step_elsewhere` checks beforehand
// that no other entry holds them.
constexpr std::string_view kInsertPlanStep =
    "INSERT INTO plan_steps(id, entry_id, title, done_at, due_at, position, created_at, updated_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Another live journal page of the same local day, excluding the record's own local id.
constexpr std::string_view kJournalDuplicate =
    "SELECT id FROM entries WHERE kind = 'journal' AND local_date = ?1\n"
    "                 AND deleted_at IS NULL AND id <> ?2";

// Selects the earliest queued row for the id, and only when it is an entry_create. The fourth
// column is 1 when that row is unsent (no request), unblocked, and the id has neither a conflict
// nor any attachment.
constexpr std::string_view kPendingCreate =
    "SELECT q.seq, q.action, q.action_digest,\n"
    "                q.request IS NULL AND q.blocked = 0 AND NOT EXISTS (\n"
    "                    SELECT 1 FROM cloud_conflicts WHERE local_id = ?1\n"
    "                    UNION ALL SELECT 1 FROM attachments WHERE entry_id = ?1)\n"
    "         FROM cloud_outbox q WHERE q.local_id = ?1 AND q.seq = (\n"
    "            SELECT min(seq) FROM cloud_outbox WHERE local_id = ?1)\n"
    "           AND json_extract(q.action, '$.opType') = 'entry_create'";

// Reads the first column of the first row, or an empty optional when there is no row. A failed
// query, step or read is Io.
template <class... Args>
CloudResult<std::optional<std::string>> first_text(sql::Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = sql::query(conn, sql, args...);
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  if (!*row) return std::optional<std::string>();
  auto text = stmt->get_text(0);
  if (!text) return cloud_fail(Io);
  return std::optional<std::string>(std::move(*text));
}

template <class... Args>
CloudStatusResult exec(sql::Connection& conn, std::string_view sql, const Args&... args) {
  if (!sql::execute(conn, sql, args...)) return cloud_fail(Io);
  return {};
}

// Keeps the record's own tag order, which `same_tags` relies on when it compares.
std::vector<std::string> display_names(const wire::Entry& record) {
  std::vector<std::string> names;
  names.reserve(record.tags.size());
  for (const auto& tag : record.tags) names.push_back(tag.display_name);
  return names;
}

// The row's display names (ordered by name) against the record's, in record order.
CloudResult<bool> same_tags(sql::Connection& conn, std::string_view local_id, const wire::Entry& record) {
  auto names = load_entry_tag_names(conn, local_id);
  if (!names) return cloud_fail(Io);
  const auto wanted = display_names(record);
  // Vector equality depends on order, so a record whose tags are not sorted by name compares
  // unequal to the same set of tags.
  return *names == wanted;
}

std::optional<std::string_view> text_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The record's columns as the journal writes them; views into `record` and `payload`.
CloudEntryColumns cloud_columns(const wire::Entry& record, const wire::PayloadColumns& payload,
                                std::string_view local_id, const std::optional<std::string>& parent_local) {
  // The columns are views. `record`, `payload` and `parent_local` must outlive the returned value
  // until the write is done.
  return CloudEntryColumns{.id = local_id,
                           .kind = record.kind,
                           .dimension = record.dimension,
                           .title = record.title,
                           .body = payload.body,
                           .body_text = record.search_text,
                           .body_format = payload.body_format,
                           .meta = payload.meta,
                           .occurred_at = record.occurred_at,
                           .occurred_precision = record.occurred_precision,
                           .ended_at = record.ended_at,
                           .local_date = text_view(record.local_date),
                           .mood = record.mood,
                           .status = text_view(record.status),
                           .unlock_at = record.unlock_at,
                           .opened_at = record.opened_at,
                           .starred = record.starred,
                           .parent_id = text_view(parent_local),
                           .client_request_id = text_view(record.client_request_id),
                           .created_at = record.created_at,
                           .updated_at = record.updated_at,
                           .deleted_at = record.deleted_at};
}

const wire::Plaintext* plaintext(const wire::Entry& record) {
  // Null when the record carries no payload or a payload of any alternative other than Plaintext.
  // Callers treat null as "cannot compare content".
  return record.payload ? std::get_if<wire::Plaintext>(&*record.payload) : nullptr;
}

bool same_payload(const EntryRow& row, const wire::Plaintext& payload) {
  // meta is compared as JSON values, so equal objects with different text still match.
  return row.body == payload.body && row.body_format == payload.body_format &&
         wire::json_values_equal(row.meta, payload.meta);
}

CloudStatusResult replace_tags(sql::Connection& conn, std::string_view local_id, const wire::Entry& record,
                               std::int64_t now) {
  const auto names = display_names(record);
  if (!replace_entry_tags(conn, local_id, names, now)) return cloud_fail(Io);
  return {};
}

// updated_at is left out, so steps that differ only in their update time count as the same.
bool same_step(const PlanStep& row, const wire::Step& step) {
  return row.id == step.id && row.title == step.title && row.done_at == step.done_at && row.due_at == step.due_at &&
         row.position == step.position && row.created_at == step.created_at;
}

ApplyOutcome parent_dependency(std::string local_id) {
  return ApplyOutcome::conflict(std::move(local_id), ConflictCode::ParentDependency);
}

bool same_unlock(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) { return a == b; }

// Both the revision and the sync version must match. Without a map row the answer is false.
bool same_version(const std::optional<EntryMapRow>& map_row, const wire::Entry& record) {
  return map_row && map_row->remote_revision == record.revision && map_row->sync_version == record.sync_version;
}

// The local row already shows the sealed letter's words (not withheld) for the same unlock time,
// so a locked record may leave them in place.
bool keeps_sealed_body(const EntryRow* row, const std::optional<std::int64_t>& unlock_at) {
  return row != nullptr && !row->withheld && row->status == std::optional<std::string>("sealed") &&
         same_unlock(row->unlock_at, unlock_at);
}

// None means no queued create heads the id's outbox. Adopted means the create was acknowledged
// with the record. Refused means a create exists but cannot be adopted.
enum class PendingCreate { None, Adopted, Refused };

// A journal page written here before its first sync and the cloud's page of the same day are one page when the
// local one is still a queued, unsent create of the same content: the queued create is acknowledged with the
// record instead of raising a conflict.
CloudResult<PendingCreate> pending_create_matches(sql::Connection& conn, std::string_view local_id,
                                                  const wire::Entry& record) {
  auto stmt = sql::query(conn, kPendingCreate, local_id);
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  if (!*row) return PendingCreate::None;
  auto seq = stmt->get_int(0);
  auto action_text = stmt->get_text(1);
  auto digest = stmt->get_text(2);
  auto free = stmt->get_int(3);
  if (!seq || !action_text || !digest || !free) return cloud_fail(Io);
  auto action = parse_stored_json(*action_text);
  if (!action) return cloud_fail(Io);
  // Adoption needs all of these: the row is free, the stored action text still hashes to its
  // digest, the record is a journal page without attachments, and the action matches the record.
  const bool adopted = *free != 0 && sha256_hex(*action_text) == *digest && record.kind == "journal" &&
                       !record.carries_attachments && wire::record_matches_action(*action, record, false);
  if (!adopted) return PendingCreate::Refused;
  // The queued create, identified by its seq, is settled as acknowledged by this record through
  // store_remote_revision.
  const PushItem item{std::string(local_id), "journal", std::move(*action), *seq, false};
  if (auto stored = store_remote_revision(conn, item, record); !stored) return std::unexpected(stored.error());
  return PendingCreate::Adopted;
}

// The local page of the record's day when nobody wrote in it and nothing of it went to the cloud: its only queued
// row, if any, is an unsent, unblocked create; the page has no conflict. Opening the program makes such a page
// for today on every device, and it is no reason to ask the person anything.
CloudResult<std::optional<PushItem>> untouched_page(sql::Connection& conn, std::string_view local_id,
                                                    const wire::Entry& record) {
  using Answer = std::optional<PushItem>;
  // Only journal pages can be untouched pages.
  if (record.kind != "journal") return Answer();
  auto untouched = journal_page_untouched(conn, local_id);
  if (!untouched) return cloud_fail(Io);
  if (!*untouched) return Answer();
  auto conflicted = row_exists(conn, "SELECT 1 FROM cloud_conflicts WHERE local_id = ?1", local_id);
  if (!conflicted) return std::unexpected(conflicted.error());
  if (*conflicted) return Answer();
  auto stmt = sql::query(
      conn, "SELECT seq, action, request IS NULL AND blocked = 0 FROM cloud_outbox WHERE local_id = ?1", local_id);
  if (!stmt) return cloud_fail(Io);
  Answer create;
  for (;;) {
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    if (!*row) break;
    auto seq = stmt->get_int(0);
    auto text = stmt->get_text(1);
    auto free = stmt->get_int(2);
    if (!seq || !text || !free) return cloud_fail(Io);
    auto action = parse_stored_json(*text);
    if (!action) return cloud_fail(Io);
    const bool unsent_create = *free != 0 && action->is_object() && action->value("opType", "") == "entry_create";
    // The page qualifies only with at most one queued row, and that row an unsent create. A second
    // row, or any other kind of row, gives no page.
    if (create || !unsent_create) return Answer();
    create = PushItem{std::string(local_id), "journal", std::move(*action), *seq, false};
  }
  // An unqueued page is still the empty page: nothing tracked it, or it waits as a first-import item.
  return create ? std::move(create) : Answer(PushItem{std::string(local_id), "journal", Json(), 0, false});
}

// The empty page takes the cloud's page of its day: the cloud's content is written into it and it is bound to
// the cloud's id, so the page the person may have open stays and shows the other device's words. Its queued
// create, if any, is settled by the record; a first-import item of it settles once it is bound.
CloudStatusResult yield_untouched_page(sql::Connection& conn, const wire::Entry& record, const PushItem& page,
                                       std::int64_t now) {
  // The expected revision 1 makes the write fail with Conflict when the page's row no longer
  // stands at revision 1.
  if (auto written = upsert_pulled_entry(conn, record, page.local_id, std::nullopt, false, std::int64_t{1}, now);
      !written) {
    return written;
  }
  // A queued create is settled by the record, which also stores its remote revision.
  if (page.seq != 0) return store_remote_revision(conn, page, record);
  return wire::upsert_entry_map(conn, record, page.local_id, false);
}

// A duplicate by request id or by journal day is adopted or is a conflict under the duplicate's id.
CloudResult<ApplyOutcome> decide_duplicate(sql::Connection& conn, const wire::Entry& record, const Duplicates& dups,
                                           bool mapped, bool has_row, const std::optional<std::string>& parent_local,
                                           std::int64_t now) {
  // A request-id duplicate takes precedence over a journal-day duplicate.
  const ConflictCode code = dups.request ? ConflictCode::DuplicateRequestId : ConflictCode::JournalDateConflict;
  const std::string dup = dups.request ? *dups.request : *dups.journal;
  const ApplyOutcome refused = ApplyOutcome::conflict(dup, code);
  // Refused when the record already has a map row or a local row, or when the request and journal
  // duplicates name different local ids.
  if (mapped || has_row || (dups.journal && *dups.journal != dup)) return refused;
  // A duplicate already bound to some cloud id cannot take a second one.
  auto bound = entry_is_mapped(conn, dup);
  if (!bound) return std::unexpected(bound.error());
  if (*bound) return refused;
  auto pending = pending_create_matches(conn, dup, record);
  if (!pending) return std::unexpected(pending.error());
  if (*pending == PendingCreate::Adopted) return ApplyOutcome::applied();
  // The untouched-page path is open only to journal-day duplicates of records without a parent.
  if (!dups.request && !parent_local) {
    auto page = untouched_page(conn, dup, record);
    if (!page) return std::unexpected(page.error());
    if (*page) {
      if (auto yielded = yield_untouched_page(conn, record, **page, now); !yielded) {
        return std::unexpected(yielded.error());
      }
      return ApplyOutcome::applied();
    }
  }
  // Refused counts only here. An untouched page whose queued create differs from the record still
  // yields above.
  if (*pending == PendingCreate::Refused) return refused;
  auto dup_row = load_entry_row_optional(conn, dup);
  if (!dup_row) return std::unexpected(dup_row.error());
  if (!*dup_row) return refused;
  // When the content is identical, the record is bound to the duplicate's id instead of raising a
  // conflict.
  auto matches = entry_matches_record(conn, **dup_row, record, parent_local);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) return refused;
  if (auto written = wire::upsert_entry_map(conn, record, dup, false); !written) return std::unexpected(written.error());
  return ApplyOutcome::applied();
}

// The parent's local id, or the conflict that the parent is missing or of the wrong kind.
CloudResult<std::variant<std::optional<std::string>, ApplyOutcome>> resolve_parent(sql::Connection& conn,
                                                                                    const wire::Entry& record,
                                                                                    const std::string& local) {
  using Answer = std::variant<std::optional<std::string>, ApplyOutcome>;
  // A record without a parent resolves to no parent.
  if (!record.parent_id) return Answer(std::optional<std::string>());
  auto parent_map = read_entry_map_row(conn, *record.parent_id);
  if (!parent_map) return std::unexpected(parent_map.error());
  // A parent that was never pulled gives a ParentDependency conflict, which the full-pull check
  // looks at again once the parent is in place.
  if (!*parent_map) return Answer(parent_dependency(local));
  // The cloud purged the parent and never gives it back: the child stands on its own here, as every kind may.
  if ((*parent_map)->purged) return Answer(std::optional<std::string>());
  // A parent that is itself held in a conflict also blocks the child.
  auto in_conflict = row_exists(conn, "SELECT 1 FROM cloud_conflicts WHERE remote_id = ?1", *record.parent_id);
  if (!in_conflict) return std::unexpected(in_conflict.error());
  if (*in_conflict) return Answer(parent_dependency(local));
  const std::string& parent_local = (*parent_map)->local_id;
  auto parent_row = load_entry_row_optional(conn, parent_local);
  if (!parent_row) return std::unexpected(parent_row.error());
  if (!*parent_row) {
    // Purged here, its purge on the way: the child stands on its own as it does once the purge is through.
    auto purged_here = row_exists(conn, "SELECT 1 FROM cloud_local_tombstones WHERE id = ?1", parent_local);
    if (!purged_here) return std::unexpected(purged_here.error());
    if (*purged_here) return Answer(std::optional<std::string>());
    return Answer(parent_dependency(local));
  }
  const auto wanted = parent_kind_of(record.kind);
  // A kind without a parent kind, a parent of the wrong kind, or an entry naming itself as its
  // parent is a plain Conflict.
  if (!wanted || *wanted != (*parent_row)->kind || parent_local == local) {
    return Answer(ApplyOutcome::conflict(local, ConflictCode::Conflict));
  }
  return Answer(std::optional<std::string>(parent_local));
}

CloudStatusResult update_unsealed_body(sql::Connection& conn, const wire::Entry& record, std::string_view local_id,
                                       std::int64_t now) {
  // Only the body columns and tags are rewritten; the other columns stay as they are. The map
  // entry loses its withheld mark and takes the cloud's deletion time.
  const wire::PayloadColumns columns = wire::payload_columns(record);
  if (!write_unsealed_body(conn, local_id, columns.body, record.search_text, columns.body_format, columns.meta)) {
    return cloud_fail(Io);
  }
  if (auto tagged = replace_tags(conn, local_id, record, now); !tagged) return tagged;
  return exec(conn, "UPDATE cloud_entry_map SET withheld = 0, remote_deleted_at = ?2 WHERE remote_id = ?1", record.id,
              record.deleted_at);
}

// The cloud serves unlocked a letter that went up as a shell while this device kept its words: the words and tags
// go up now as an update, and the letter is an ordinary entry from here on (the mark goes, so `dirty` follows
// the outbox alone).
CloudStatusResult send_kept_words(sql::Connection& conn, const EntryRow& row, std::int64_t now) {
  // The row's current content is recorded as a local change at `now`, which queues the words for
  // the cloud.
  const ManualClock at(now);
  if (!record_entry_content(conn, at, row)) return cloud_fail(Io);
  return exec(conn, "UPDATE cloud_entry_map SET import_body_omitted = 0 WHERE local_id = ?1", row.id);
}

}  // namespace

// For example, a tombstone ranks 0, a deleted top-level entry 1, a live top-level entry 2 and any
// child 3. Parents are therefore written before their children.
int apply_rank(const wire::Record& record) {
  const auto* entry = std::get_if<wire::Entry>(&record);
  if (entry == nullptr) return 0;
  if (entry->parent_id) return 3;
  return entry->deleted_at ? 1 : 2;
}

// Holds pointers into `records`, which must outlive the result. The stable sort keeps arrival
// order within each rank.
std::vector<const wire::Record*> order_for_apply(std::span<const wire::Record> records) {
  std::vector<const wire::Record*> ordered;
  ordered.reserve(records.size());
  for (const auto& record : records) ordered.push_back(&record);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const wire::Record* a, const wire::Record* b) { return apply_rank(*a) < apply_rank(*b); });
  return ordered;
}

CloudResult<bool> guard_sealed_letter(sql::Connection& conn, const std::optional<EntryMapRow>& map_row,
                                      const wire::Entry& record, const EntryRow* row) {
  // Only letters sent up as shells at the first import (import_body_omitted) are guarded. Any
  // other record answers false.
  if (!map_row || !map_row->import_body_omitted) return false;
  // Every condition must hold for the local row to count as the sealed shell this map row
  // describes. Anything else is Sealed.
  const bool sealed_shell =
      row != nullptr && row->id == map_row->local_id && row->kind == "letter" &&
      row->status == std::optional<std::string>("sealed") && row->unlock_at && record.unlock_at &&
      *record.unlock_at == *row->unlock_at && map_row->kind == "letter" && !map_row->purged && !map_row->withheld &&
      map_row->remote_revision && map_row->sync_version && record.kind == "letter" &&
      record.status == std::optional<std::string>("sealed");
  if (!sealed_shell) return cloud_fail(Sealed);
  // A cloud deletion that differs from the local one is Trashed.
  if (record.deleted_at && row->deleted_at != record.deleted_at) return cloud_fail(Trashed);
  // While the cloud still holds the letter locked, the local words are kept.
  if (record.sealed_locked) return true;
  const wire::Plaintext* payload = plaintext(record);
  if (payload == nullptr) return cloud_fail(Conflict);
  // An empty plain payload is the shell itself. A non-empty one must equal the local words.
  const bool empty = payload->body.empty() && payload->body_format == "plain" && payload->meta.empty();
  if (!empty && !same_payload(*row, *payload)) return cloud_fail(Conflict);
  if (!record.tags.empty()) {
    auto tags = same_tags(conn, row->id, record);
    if (!tags) return std::unexpected(tags.error());
    if (!*tags) return cloud_fail(Conflict);
  }
  auto agree = attachments_agree(conn, row->id, record);
  if (!agree) return std::unexpected(agree.error());
  if (!*agree) return cloud_fail(Conflict);
  // true tells the caller to keep the local body and tags (retain).
  return true;
}

CloudResult<Duplicates> find_duplicate_entry(sql::Connection& conn, const wire::Entry& record,
                                             std::string_view local_id) {
  Duplicates dups;
  auto request = first_text(conn, "SELECT id FROM entries WHERE client_request_id = ?1 AND id <> ?2",
                            record.client_request_id, local_id);
  if (!request) return std::unexpected(request.error());
  dups.request = std::move(*request);
  // A deleted record claims no journal day, so only live records are checked for a same-day page.
  if (!record.deleted_at) {
    auto journal = first_text(conn, kJournalDuplicate, record.local_date, local_id);
    if (!journal) return std::unexpected(journal.error());
    dups.journal = std::move(*journal);
  }
  return dups;
}

CloudResult<bool> plan_step_elsewhere(sql::Connection& conn, std::span<const wire::Step> steps,
                                      std::string_view local_id) {
  for (const auto& step : steps) {
    auto used = row_exists(conn, "SELECT 1 FROM plan_steps WHERE id = ?1 AND entry_id <> ?2", step.id, local_id);
    if (!used) return std::unexpected(used.error());
    // One step id held by another entry is enough to refuse the write.
    if (*used) return false;
  }
  return true;
}

CloudResult<bool> entry_matches_record(sql::Connection& conn, const EntryRow& row, const wire::Entry& record,
                                       const std::optional<std::string>& parent_local) {
  const wire::Plaintext* payload = plaintext(record);
  // Every content column must match. The parent is compared by local id, so the caller passes the
  // resolved parent.
  if (payload == nullptr || row.kind != record.kind || row.title != record.title || !same_payload(row, *payload) ||
      row.occurred_at != record.occurred_at || row.occurred_precision != record.occurred_precision) {
    return false;
  }
  if (row.ended_at != record.ended_at || row.local_date != record.local_date || row.mood != record.mood ||
      row.status != record.status || row.unlock_at != record.unlock_at || row.opened_at != record.opened_at ||
      row.starred != record.starred || row.parent_id != parent_local ||
      row.client_request_id != record.client_request_id || row.deleted_at != record.deleted_at) {
    return false;
  }
  auto agree = attachments_agree(conn, row.id, record);
  if (!agree) return std::unexpected(agree.error());
  if (!*agree) return false;
  auto tags = same_tags(conn, row.id, record);
  if (!tags) return std::unexpected(tags.error());
  if (!*tags) return false;
  auto steps = load_plan_steps(conn, row.id);
  if (!steps) return cloud_fail(Io);
  // With equal counts and each local step found in the record, the steps match regardless of their
  // order.
  if (steps->size() != record.plan_steps.size()) return false;
  for (const auto& step : *steps) {
    const bool found = std::any_of(record.plan_steps.begin(), record.plan_steps.end(),
                                   [&](const wire::Step& wanted) { return same_step(step, wanted); });
    if (!found) return false;
  }
  return true;
}

CloudStatusResult upsert_pulled_entry(sql::Connection& conn, const wire::Entry& record, std::string_view local_id,
                                      const std::optional<std::string>& parent_local, bool retain,
                                      std::optional<std::int64_t> expected_revision, std::int64_t now) {
  // The payload views must live until write_cloud_entry returns.
  const wire::PayloadColumns payload = wire::payload_columns(record);
  auto written = write_cloud_entry(conn, cloud_columns(record, payload, local_id, parent_local), retain,
                                   expected_revision);
  if (!written) return cloud_fail(Io);
  // An existing row at another revision changed meanwhile: the decision was made on a version that is gone.
  if (*written != 1) return cloud_fail(Conflict);
  // A retained row keeps its local body and tags, so its tags are not replaced.
  if (!retain) {
    if (auto tagged = replace_tags(conn, local_id, record, now); !tagged) return tagged;
  }
  // Only goals carry plan steps, and they are replaced as a whole: delete all, then insert the
  // record's.
  if (record.kind != "goal") return {};
  if (auto cleared = exec(conn, "DELETE FROM plan_steps WHERE entry_id = ?1", local_id); !cleared) return cleared;
  for (const auto& step : record.plan_steps) {
    if (auto added = exec(conn, kInsertPlanStep, step.id, local_id, step.title, step.done_at, step.due_at,
                          step.position, step.created_at, step.updated_at);
        !added) {
      return added;
    }
  }
  return {};
}

CloudResult<ApplyOutcome> apply_pulled_entry(sql::Connection& conn, const wire::Entry& record, std::int64_t now) {
  // 1. A kind this version does not know fails the whole apply.
  auto known = row_exists(conn, "SELECT 1 FROM entry_kinds WHERE kind = ?1 AND dimension = ?2", record.kind,
                      record.dimension);
  if (!known) return std::unexpected(known.error());
  if (!*known) return cloud_fail(CloudReplyUnreadable);

  // 2-4. Purged, locally deleted, or the id bound to another cloud id.
  auto map_row = read_entry_map_row(conn, record.id);
  if (!map_row) return std::unexpected(map_row.error());
  if (*map_row && (*map_row)->purged) {
    return ApplyOutcome::conflict((*map_row)->local_id, ConflictCode::TombstoneVsLiveEntry);
  }
  // The local id comes from the map row, or is the cloud id itself when nothing is mapped yet.
  const std::string local = record_local_id(*map_row, record.id);
  auto tombstoned = row_exists(conn, "SELECT 1 FROM cloud_local_tombstones WHERE id = ?1", local);
  if (!tombstoned) return std::unexpected(tombstoned.error());
  if (*tombstoned) return ApplyOutcome::conflict(local, ConflictCode::TombstoneVsLiveEntry);
  if (!*map_row) {
    auto bound = entry_is_mapped(conn, record.id);
    if (!bound) return std::unexpected(bound.error());
    // The cloud id is unmapped here but already serves as another record's local id.
    if (*bound) return ApplyOutcome::conflict(record.id, ConflictCode::Conflict);
  }

  // 5-6. An older version never overwrites a newer one; the same version is current.
  if (*map_row && (*map_row)->remote_revision && *(*map_row)->remote_revision > record.revision) {
    return ApplyOutcome::current();
  }
  const bool same = same_version(*map_row, record);
  // Same version is current, except when the words were omitted at import, or when a withheld row
  // is now served unlocked.
  if (same && !(*map_row)->import_body_omitted && (record.sealed_locked || !(*map_row)->withheld)) {
    return ApplyOutcome::current();
  }

  // 7-9. The local row and the sealed-letter guard.
  auto row = load_entry_row_optional(conn, local);
  if (!row) return std::unexpected(row.error());
  const EntryRow* local_row = *row ? &**row : nullptr;
  auto keep = guard_sealed_letter(conn, *map_row, record, local_row);
  if (!keep) {
    const CloudErrorCode code = keep.error().code;
    // Guard failures become conflicts. Any other error, such as Io, fails the apply.
    if (code == Conflict || code == Sealed) return ApplyOutcome::conflict(local, ConflictCode::Sealed);
    if (code == Trashed) return ApplyOutcome::conflict(local, ConflictCode::Trashed);
    return std::unexpected(keep.error());
  }
  // At the same version a kept shell needs no write. Once the cloud serves it unlocked, the kept
  // words go up.
  if (same && *keep) {
    if (!record.sealed_locked) {
      if (auto sent = send_kept_words(conn, *local_row, now); !sent) return std::unexpected(sent.error());
    }
    return ApplyOutcome::current();
  }

  // 10-12. Duplicates and the parent.
  auto dups = find_duplicate_entry(conn, record, local);
  if (!dups) return std::unexpected(dups.error());
  auto parent = resolve_parent(conn, record, local);
  if (!parent) return std::unexpected(parent.error());
  // Parent refusals are answered before duplicates are considered.
  if (const auto* refused = std::get_if<ApplyOutcome>(&*parent)) return *refused;
  const auto& parent_local = std::get<std::optional<std::string>>(*parent);
  if (dups->request || dups->journal) {
    return decide_duplicate(conn, record, *dups, map_row->has_value(), local_row != nullptr, parent_local, now);
  }

  // 13. An existing local entry.
  if (local_row != nullptr) {
    if (local_row->kind != record.kind || local_row->local_date != record.local_date) {
      return ApplyOutcome::conflict(local, ConflictCode::Conflict);
    }
    // A dirty map row, or none at all, means local changes may not have reached the cloud.
    const bool clean = *map_row && !(*map_row)->dirty;
    if (!clean) {
      // A withheld sealed letter served unlocked at the same version and unlock time only gets its
      // body filled in.
      if (same && local_row->withheld && local_row->kind == "letter" &&
          local_row->status == std::optional<std::string>("sealed") && record.status == local_row->status &&
          same_unlock(record.unlock_at, local_row->unlock_at) && !record.sealed_locked) {
        if (auto opened = update_unsealed_body(conn, record, local, now); !opened) return std::unexpected(opened.error());
        return ApplyOutcome::applied();
      }
      // When local changes equal the record, the entry is just bound to the new version. Otherwise
      // both sides disagree and a conflict is raised.
      auto matches = entry_matches_record(conn, *local_row, record, parent_local);
      if (!matches) return std::unexpected(matches.error());
      if (!*matches) return ApplyOutcome::conflict(local, ConflictCode::Conflict);
      if (auto mapped = wire::upsert_entry_map(conn, record, local, *keep); !mapped) {
        return std::unexpected(mapped.error());
      }
      return ApplyOutcome::applied();
    }
  }

  // 14. Write the cloud version.
  auto steps_free = plan_step_elsewhere(conn, record.plan_steps, local);
  if (!steps_free) return std::unexpected(steps_free.error());
  if (!*steps_free) return ApplyOutcome::conflict(local, ConflictCode::Conflict);
  // The local body is also retained when the record is still locked and the row already shows the
  // sealed words.
  const bool retain = *keep || (record.sealed_locked && keeps_sealed_body(local_row, record.unlock_at));
  const std::optional<std::int64_t> expected =
      local_row != nullptr ? std::optional<std::int64_t>(local_row->revision) : std::nullopt;
  if (auto written = upsert_pulled_entry(conn, record, local, parent_local, retain, expected, now); !written) {
    return std::unexpected(written.error());
  }
  if (auto mapped = wire::upsert_entry_map(conn, record, local, *keep); !mapped) return std::unexpected(mapped.error());
  // The retained body stays visible, so the map's withheld mark is cleared.
  if (!*keep && retain) {
    if (auto shown = exec(conn, "UPDATE cloud_entry_map SET withheld = 0 WHERE local_id = ?1", local); !shown) {
      return std::unexpected(shown.error());
    }
  }
  return ApplyOutcome::applied();
}

CloudResult<SyncSummary> apply_pulled_records(sql::Connection& conn, std::span<const wire::Record> records,
                                              std::int64_t now, ImportSettling* import) {
  SyncSummary counts;
  for (const wire::Record* record : order_for_apply(records)) {
    // Each record's letter seal is applied first, including records a settling then claims.
    if (auto sealed = apply_letter_seal(conn, *record); !sealed) return std::unexpected(sealed.error());
    if (import != nullptr) {
      auto settled = import->settle(conn, *record);
      if (!settled) return std::unexpected(settled.error());
      // A record claimed by the import follows its attachments, counts as applied and skips the
      // ordinary apply.
      if (*settled) {
        if (auto followed = apply_record_attachments(conn, *record); !followed) return std::unexpected(followed.error());
        ++counts.applied;
        continue;
      }
    }
    CloudResult<ApplyOutcome> outcome =
        std::holds_alternative<wire::Entry>(*record)
            ? apply_pulled_entry(conn, std::get<wire::Entry>(*record), now)
            : apply_pulled_tombstone(conn, std::get<wire::Tombstone>(*record));
    if (!outcome) return std::unexpected(outcome.error());
    if (auto recorded = record_apply_outcome(conn, *record, *outcome, counts); !recorded) {
      return std::unexpected(recorded.error());
    }
  }
  // pulled counts every record handed in, settled ones included.
  counts.pulled = records.size();
  return counts;
}

}  // namespace tw
