/*
 * Builds the JSON payload the first import sends for a local entry or tombstone, judges whether a
 * stored payload may be sent, and tells whether an entry now projects differently from its stored
 * text. `import_payload_for_entry` loads the entry row and its plan steps, and judges a sealed
 * letter against the seal time; only an unsealed entry also gets its tag names and content.
 * `validate_import_payload` treats a payload with "revision" as an entry and re-checks it mostly
 * against the local row; any other payload is judged as a tombstone by its "deletedAt".
 * `import_payload_changed` projects the entry whole and compares the parsed stored text by value.
 * Every read goes through the caller's connection, and nothing is written.
 */
#include "cloud/import/import_payloads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "cloud/base/private_files.hpp"
#include "cloud/wire/record_compare.hpp"
#include "cloud/wire/stored_json.hpp"
#include "core/safe_integer.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "db/tw_lower.hpp"
#include "journal/body_text.hpp"
#include "journal/entries.hpp"
#include "journal/outbox.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// 2^53 - 1, the largest integer a double holds exactly; revisions and times outside plus or minus
// this value are refused.
constexpr std::int64_t kMaxSafe = 9007199254740991;

// Orders by the chosen name text (column 1), so the same tags always give the same array.
constexpr std::string_view kTagNames =
    "SELECT coalesce(nullif(et.display_name, ''), t.name)\n"
    "         FROM entry_tags et JOIN tags t ON t.id = et.tag_id\n"
    "         WHERE et.entry_id = ?1 ORDER BY 1";

template <class T>
Json optional_value(const std::optional<T>& value) {
  // An absent value becomes an explicit null, so every entry payload carries the same keys whether
  // or not a field is set.
  return value ? Json(*value) : Json(nullptr);
}

bool within_safe(std::int64_t value) { return value >= -kMaxSafe && value <= kMaxSafe; }
// An absent time counts as within range.
bool within_safe(const std::optional<std::int64_t>& value) { return !value || within_safe(*value); }

// Each step either fails (IO), yields a row, or reports the end of rows (false, which ends the
// loop).
CloudResult<Json> tag_names(sql::Connection& conn, std::string_view entry_id) {
  auto stmt = sql::query(conn, kTagNames, entry_id);
  if (!stmt) return cloud_fail(Io);
  Json names = Json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    if (!*row) break;
    auto name = stmt->get_text(0);
    if (!name) return cloud_fail(Io);
    names.push_back(std::move(*name));
  }
  return names;
}

// Plan steps as the service takes them: the step objects without the member naming their entry.
CloudResult<Json> import_plan_steps(sql::Connection& conn, std::string_view entry_id) {
  auto steps = load_plan_steps(conn, entry_id);
  if (!steps) return cloud_fail(Io);
  Json list = plan_step_json(*steps);
  // A step that is not an object is IO. The "entryId" member is erased because the payload's own
  // "id" already names the entry.
  for (Json& step : list) {
    if (!step.is_object()) return cloud_fail(Io);
    step.erase("entryId");
  }
  return list;
}

// Two tag texts that differ only in case or in white space at their ends would become one tag on the service.
CloudResult<bool> tags_distinct(const Json& payload) {
  const auto tags = payload.find("tags");
  if (tags == payload.end() || !tags->is_array()) return true;
  std::set<std::string> seen;
  for (const Json& tag : *tags) {
    if (!tag.is_string()) continue;
    // Trimmed first, then lower-cased: " Work" and "work " both give "work", so the second is
    // refused. A tag the lower-casing cannot handle makes the payload invalid, not IO. Text-less
    // tags are skipped, and a missing "tags" (a sealed shell) passes.
    auto key = tw_lower_text(trim_white_space(tag.get_ref<const std::string&>()));
    if (!key) return false;
    if (!seen.insert(std::move(*key)).second) return false;
  }
  return true;
}

// Unlike tags, a missing or non-array "planSteps" is invalid; every entry payload built here
// carries it, shells included.
bool plan_steps_valid(const Json& payload) {
  const auto steps = payload.find("planSteps");
  if (steps == payload.end() || !steps->is_array()) return false;
  for (const Json& step : *steps) {
    if (!step.is_object()) return false;
    const auto id = step.find("id");
    if (id == step.end() || !id->is_string() || !is_canonical_uuid(id->get_ref<const std::string&>())) return false;
  }
  return true;
}

// Apart from the tags and plan steps, the checks read the local row rather than the payload's
// fields. A row that cannot be loaded, including a deleted one, is IO.
CloudResult<bool> entry_payload_valid(sql::Connection& conn, const Json& payload, std::string_view id) {
  auto row = load_entry_row(conn, id);
  if (!row) return cloud_fail(Io);
  // The row's (kind, dimension) pair must be listed in entry_kinds; no matching row makes the
  // payload invalid.
  auto kind = sql::query(conn, "SELECT 1 FROM entry_kinds WHERE kind = ?1 AND dimension = ?2", row->kind,
                         row->dimension);
  if (!kind) return cloud_fail(Io);
  auto known = kind->step();
  if (!known) return cloud_fail(Io);
  if (!*known) return false;
  auto distinct = tags_distinct(payload);
  if (!distinct) return std::unexpected(distinct.error());
  if (!*distinct) return false;
  // The revision must lie in 1..kMaxSafe, so 0 and negative revisions are refused.
  if (row->revision < 1 || row->revision > kMaxSafe) return false;
  for (const std::int64_t at : {row->occurred_at, row->created_at, row->updated_at}) {
    if (!within_safe(at)) return false;
  }
  for (const auto& at : {row->ended_at, row->unlock_at, row->opened_at, row->deleted_at}) {
    if (!within_safe(at)) return false;
  }
  if (row->parent_id && !is_canonical_uuid(*row->parent_id)) return false;
  // The body must read back under its stated format.
  if (!body_text(row->body, row->body_format)) return false;
  return plan_steps_valid(payload);
}

}  // namespace

// For example, with now 1000 and offset -300 the result is 700; with offset +300 it is min(1000,
// 1300) = 1000. `saturating_add` keeps an extreme offset from overflowing.
std::int64_t import_seal_time(std::int64_t now, std::int64_t server_offset_ms) {
  return std::min(now, saturating_add(now, server_offset_ms));
}

CloudResult<ImportProjection> import_payload_for_entry(sql::Connection& conn, std::string_view entry_id,
                                                       std::int64_t seal_time) {
  auto row = load_entry_row(conn, entry_id);
  if (!row) return cloud_fail(Io);
  // A letter is sealed only when its status is exactly "sealed", it has an unlock time, and that
  // time is after the seal time. With unlock 5000, a seal time of 4999 gives a shell and 5000
  // gives the whole letter.
  const bool sealed = row->status == std::optional<std::string>("sealed") && row->unlock_at &&
                      *row->unlock_at > seal_time;
  // Plan steps are loaded even for a shell, since a payload without them fails validation.
  auto steps = import_plan_steps(conn, entry_id);
  if (!steps) return std::unexpected(steps.error());

  Json payload = Json::object();
  payload["id"] = row->id;
  payload["kind"] = row->kind;
  payload["revision"] = row->revision;
  payload["title"] = row->title;
  payload["occurredAt"] = row->occurred_at;
  payload["occurredPrecision"] = row->occurred_precision;
  payload["endedAt"] = optional_value(row->ended_at);
  payload["localDate"] = optional_value(row->local_date);
  payload["mood"] = optional_value(row->mood);
  payload["status"] = optional_value(row->status);
  payload["starred"] = row->starred;
  payload["parentId"] = optional_value(row->parent_id);
  payload["clientRequestId"] = optional_value(row->client_request_id);
  payload["unlockAt"] = optional_value(row->unlock_at);
  payload["openedAt"] = optional_value(row->opened_at);
  payload["createdAt"] = row->created_at;
  payload["updatedAt"] = row->updated_at;
  payload["deletedAt"] = optional_value(row->deleted_at);
  payload["planSteps"] = std::move(*steps);
  // A shell leaves out both "tags" and "payload" as keys, rather than setting them to null.
  if (!sealed) {
    auto tags = tag_names(conn, entry_id);
    if (!tags) return std::unexpected(tags.error());
    payload["tags"] = std::move(*tags);
    payload["payload"] = entry_content_payload(*row);
  }
  // Tier 1 for an entry without a parent and tier 2 for one with a parent, so parents go in
  // earlier batches than their children.
  return ImportProjection{row->parent_id ? 2 : 1, sealed, std::move(payload)};
}

ImportProjection tombstone_import_payload(std::string_view id, std::string_view kind, std::int64_t deleted_at) {
  Json payload = Json::object();
  payload["id"] = id;
  payload["kind"] = kind;
  payload["deletedAt"] = deleted_at;
  return ImportProjection{0, false, std::move(payload)};
}

CloudResult<bool> validate_import_payload(sql::Connection& conn, const Json& payload) {
  // A payload that is not an object, or that lacks a text id, is IO. A malformed but textual id is
  // merely invalid.
  if (!payload.is_object()) return cloud_fail(Io);
  const auto id = payload.find("id");
  if (id == payload.end() || !id->is_string()) return cloud_fail(Io);
  const std::string& text = id->get_ref<const std::string&>();
  if (!is_canonical_uuid(text)) return false;
  // Tombstone payloads have no "revision", so the presence of that key alone marks an entry.
  if (payload.contains("revision")) return entry_payload_valid(conn, payload, text);
  const auto deleted = payload.find("deletedAt");
  if (deleted == payload.end() || !deleted->is_number_integer()) return false;
  // A non-negative integer may be stored unsigned. Comparing it as unsigned keeps a value above
  // the int64 range from being read back as a negative int64.
  if (deleted->is_number_unsigned()) return deleted->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxSafe);
  return within_safe(deleted->get<std::int64_t>());
}

CloudResult<bool> import_payload_changed(sql::Connection& conn, std::string_view entry_id,
                                         std::string_view stored_payload) {
  // The row is loaded only to tell a deleted entry (counted as changed) from a failing read (IO);
  // the projection below loads it again.
  auto row = load_entry_row(conn, entry_id);
  if (!row) {
    if (row.error().kind() == ErrorKind::NotFound) return true;
    return cloud_fail(Io);
  }
  // No unlock time exceeds the int64 maximum, so no letter projects as a shell here.
  auto now = import_payload_for_entry(conn, entry_id, std::numeric_limits<std::int64_t>::max());
  if (!now) return std::unexpected(now.error());
  auto stored = parse_stored_json(stored_payload);
  if (!stored) return std::unexpected(stored.error());
  // The comparison is of parsed JSON values, so a difference in key order or spacing in the stored
  // text counts as no change.
  return !wire::json_values_equal(now->payload, *stored);
}

}  // namespace tw
