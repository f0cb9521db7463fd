/*
 * Builds what the conflict page shows. `list_conflicts` walks the `cloud_conflicts` rows, loads
 * each row's local side and passes it to `summarize_conflict`. That function takes the title,
 * occurrence time and local date from the local projection first and from the cloud entry second,
 * then asks `allowed_actions` which resolutions the checks still permit. `build_conflict_detail`
 * adds both sides: each entry goes through `serialize_conflict_projection`, which blanks the
 * content when sealed, and a cloud tombstone becomes a small tombstone object. A failure that is
 * not stale aborts the whole answer.
 */
#include "cloud/conflicts/conflict_views.hpp"

#include <array>
#include <limits>
#include <utility>
#include <variant>

#include "cloud/wire/record_writing.hpp"

namespace tw {
namespace {

using enum CloudErrorCode;

constexpr std::string_view kListQuery =
    "SELECT conflict_id, local_id, remote_id, code, created_at, remote_projection, local_draft "
    "FROM cloud_conflicts ORDER BY created_at DESC, remote_id";

// The members both projections copy as they stand.
constexpr std::array<std::string_view, 11> kCopied = {"id",        "kind",    "title",     "occurredAt",
                                                      "localDate", "status",  "unlockAt",  "starred",
                                                      "createdAt", "updatedAt", "deletedAt"};
// The members only an open projection carries.
constexpr std::array<std::string_view, 7> kOpenOnly = {"revision", "syncVersion", "occurredPrecision", "endedAt",
                                                       "mood",     "openedAt",    "parentId"};

// A refusal that only says the conflict or an action is not available now.
bool is_stale(const CloudError& error) {
  return error.code == InvalidInput || error.code == Conflict || error.code == NotFound || error.code == Sealed ||
         error.code == Trashed;
}

// Answers JSON null, not an error, when `source` is not an object or lacks the member, so calls
// can be chained without checks.
Json copied(const Json& source, std::string_view name) {
  if (!source.is_object()) return nullptr;
  auto it = source.find(name);
  return it == source.end() ? Json(nullptr) : *it;
}

// A missing or non-object "payload" gives null from the inner call, and the outer call then
// answers null too.
Json payload_member(const Json& source, std::string_view name) {
  return copied(copied(source, "payload"), name);
}

// Takes tags given either as plain strings or as objects with a string "displayName" and silently
// drops anything else; for example ["a", {"displayName":"b"}, 3] gives ["a","b"]. A missing or
// non-array "tags" gives an empty array.
Json tag_names(const Json& source) {
  Json names = Json::array();
  const Json tags = copied(source, "tags");
  if (!tags.is_array()) return names;
  for (const Json& tag : tags) {
    if (tag.is_string()) {
      names.push_back(tag);
    } else if (tag.is_object() && tag.contains("displayName") && tag["displayName"].is_string()) {
      names.push_back(tag["displayName"]);
    }
  }
  return names;
}

Json attachment_ids(const Json& source) {
  // An existing "attachmentIds" member is returned as it stands, unchecked, and wins over any
  // "attachments" array.
  if (source.is_object() && source.contains("attachmentIds")) return source["attachmentIds"];
  Json ids = Json::array();
  const Json attachments = copied(source, "attachments");
  if (!attachments.is_array()) return ids;
  for (const Json& attachment : attachments) {
    if (attachment.is_object() && attachment.contains("id") && attachment["id"].is_string()) {
      ids.push_back(attachment["id"]);
    }
  }
  return ids;
}

// The pointer points into `object` and is only valid while that optional lives; it is null when
// the member is missing or is not a string.
const Json* text_member(const std::optional<Json>& object, std::string_view name) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it != object->end() && it->is_string() ? &*it : nullptr;
}

// Accepts only integers that fit in int64; an unsigned value above INT64_MAX, a float or a string
// gives nullopt, so the caller falls back to the cloud side.
std::optional<std::int64_t> time_member(const std::optional<Json>& object, std::string_view name) {
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(name);
  if (it == object->end()) return std::nullopt;
  // The unsigned case is checked first so that a large unsigned value is refused rather than
  // converted into a wrong signed value.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// The actions offered now; a stale refusal leaves an action out, any other failure fails the answer.
CloudResult<std::vector<ConflictAction>> allowed_actions(sql::Connection& conn, const LoadedConflict& loaded,
                                                         std::int64_t now) {
  std::vector<ConflictAction> allowed;
  auto unsent = is_unsent_entry_conflict(conn, loaded);
  if (!unsent) return std::unexpected(unsent.error());
  // A conflict over an entry the cloud never held offers only useCloud, plus saveAsNew when the
  // entry can be resent; it never runs the per-action checks. A stale refusal leaves the list
  // empty.
  if (*unsent) {
    auto resend = check_unsent_entry_conflict(conn, loaded);
    if (resend) allowed = {ConflictAction::UseCloud};
    if (resend && unsent_entry_can_be_resent(loaded)) allowed.push_back(ConflictAction::SaveAsNew);
    if (!resend && !is_stale(resend.error())) return std::unexpected(resend.error());
    return allowed;
  }
  auto other_page = is_other_page_of_the_day_conflict(conn, loaded);
  if (!other_page) return std::unexpected(other_page.error());
  // A conflict with another page of the same day offers useCloud at most.
  if (*other_page) {
    auto checked = check_other_page_of_the_day(conn, loaded);
    if (checked) allowed = {ConflictAction::UseCloud};
    if (!checked && !is_stale(checked.error())) return std::unexpected(checked.error());
    return allowed;
  }
  auto base = conflict_still_resolvable(conn, loaded);
  if (!base) {
    // A conflict that is stale as a whole offers no action at all.
    if (is_stale(base.error())) return allowed;
    return std::unexpected(base.error());
  }
  // Going through `kConflictActions` in order is what gives the list its fixed order.
  for (ConflictAction action : kConflictActions) {
    auto checked = check_conflict_action(conn, loaded, action, now);
    if (checked) {
      allowed.push_back(action);
    } else if (!is_stale(checked.error())) {
      return std::unexpected(checked.error());
    }
  }
  return allowed;
}

Json tombstone_object(const wire::Tombstone& tombstone) {
  Json object = Json::object();
  object["deletedAt"] = tombstone.deleted_at;
  object["id"] = tombstone.id;
  object["kind"] = tombstone.kind;
  object["purgedAt"] = tombstone.purged_at;
  object["recordType"] = "tombstone";
  return object;
}

}  // namespace

// Missing optional fields are written as JSON null rather than left out, so every summary carries
// the same eight members.
OrderedJson serialize_conflict_summary(const ConflictSummary& summary) {
  OrderedJson out = OrderedJson::object();
  out["conflictId"] = summary.conflict_id;
  out["entryId"] = summary.entry_id ? OrderedJson(*summary.entry_id) : OrderedJson(nullptr);
  out["code"] = summary.code;
  out["title"] = summary.title ? OrderedJson(*summary.title) : OrderedJson(nullptr);
  out["occurredAt"] = summary.occurred_at ? OrderedJson(*summary.occurred_at) : OrderedJson(nullptr);
  out["localDate"] = summary.local_date ? OrderedJson(*summary.local_date) : OrderedJson(nullptr);
  out["createdAt"] = summary.created_at;
  OrderedJson actions = OrderedJson::array();
  for (ConflictAction action : summary.allowed_actions) actions.push_back(conflict_action_name(action));
  out["allowedActions"] = std::move(actions);
  return out;
}

OrderedJson serialize_conflict_detail(const ConflictDetail& detail) {
  auto side = [](const std::optional<Json>& value) {
    // Going through the text keeps the byte order of `Json`'s keys as the insertion order of the
    // `OrderedJson`.
    return value ? OrderedJson::parse(json_text(*value)) : OrderedJson(nullptr);
  };
  OrderedJson out = OrderedJson::object();
  out["conflict"] = serialize_conflict_summary(detail.conflict);
  out["local"] = side(detail.local);
  out["current"] = side(detail.current);
  return out;
}

Json serialize_conflict_projection(const Json& source, bool sealed) {
  Json out = Json::object();
  out["recordType"] = "entry";
  // The sealed defaults below are written first, and an open projection then overwrites them. An
  // open body whose payload lacks "body" therefore ends up null, not "".
  for (std::string_view name : kCopied) out[std::string(name)] = copied(source, name);
  out["sealed"] = sealed;
  out["body"] = "";
  out["bodyFormat"] = "plain";
  out["meta"] = Json::object();
  out["tags"] = Json::array();
  out["planSteps"] = Json::array();
  out["attachmentIds"] = Json::array();
  // A sealed side returns here, before any body, meta, tag, plan step or attachment is read from
  // `source`.
  if (sealed) return out;
  for (std::string_view name : kOpenOnly) out[std::string(name)] = copied(source, name);
  out["planSteps"] = copied(source, "planSteps");
  out["body"] = payload_member(source, "body");
  out["bodyFormat"] = payload_member(source, "bodyFormat");
  out["meta"] = payload_member(source, "meta");
  out["tags"] = tag_names(source);
  out["attachmentIds"] = attachment_ids(source);
  return out;
}

CloudResult<ConflictSummary> summarize_conflict(sql::Connection& conn, const LoadedConflict& loaded,
                                                std::int64_t now) {
  const std::optional<Json>& local = loaded.local_projection;
  // Only an entry record can supply fallbacks; a tombstone supplies none.
  const auto* cloud = loaded.cloud_record ? std::get_if<wire::Entry>(&*loaded.cloud_record) : nullptr;
  ConflictSummary summary;
  summary.conflict_id = loaded.conflict.conflict_id;
  // The entry id is given whenever either side exists, and stays empty only when the conflict has
  // neither side.
  if (local || loaded.cloud_record) summary.entry_id = loaded.conflict.local_id;
  summary.code = loaded.conflict.code;
  if (const Json* title = text_member(local, "title")) {
    summary.title = title->get<std::string>();
  } else if (cloud != nullptr) {
    summary.title = cloud->title;
  }
  summary.occurred_at = time_member(local, "occurredAt");
  if (!summary.occurred_at && cloud != nullptr) summary.occurred_at = cloud->occurred_at;
  if (const Json* day = text_member(local, "localDate")) {
    summary.local_date = day->get<std::string>();
  } else if (cloud != nullptr) {
    summary.local_date = cloud->local_date;
  }
  summary.created_at = loaded.conflict.created_at;
  // The actions come last, and their failure fails the whole summary.
  auto allowed = allowed_actions(conn, loaded, now);
  if (!allowed) return std::unexpected(allowed.error());
  summary.allowed_actions = std::move(*allowed);
  return summary;
}

CloudResult<ConflictDetail> build_conflict_detail(sql::Connection& conn, const LoadedConflict& loaded,
                                                  std::int64_t now) {
  auto summary = summarize_conflict(conn, loaded, now);
  if (!summary) return std::unexpected(summary.error());
  ConflictDetail detail{std::move(*summary), std::nullopt, std::nullopt};
  const bool locked = entry_is_locked_letter(loaded, now);
  if (loaded.local_projection) detail.local = serialize_conflict_projection(*loaded.local_projection, locked);
  if (loaded.cloud_record) {
    if (const auto* entry = std::get_if<wire::Entry>(&*loaded.cloud_record)) {
      // The cloud side counts as sealed when the record says so, or when it is a letter and the
      // local lock check holds at `now`.
      const bool sealed = entry->sealed_locked || (entry->kind == "letter" && locked);
      detail.current = serialize_conflict_projection(wire::entry_to_value(*entry), sealed);
    } else {
      detail.current = tombstone_object(std::get<wire::Tombstone>(*loaded.cloud_record));
    }
  }
  return detail;
}

CloudResult<std::vector<ConflictSummary>> list_conflicts(sql::Connection& conn, std::int64_t now,
                                                         std::int64_t server_offset_ms) {
  auto stmt = conn.prepare(kListQuery);
  if (!stmt) return cloud_fail(Io);
  std::vector<ConflictSummary> summaries;
  // `step` answers an error, or false once the rows run out; each row is loaded and summarized on
  // the same connection while the statement is still open.
  for (;;) {
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    if (!*row) return summaries;
    auto conflict = read_conflict_row(*stmt);
    if (!conflict) return std::unexpected(conflict.error());
    auto loaded = load_conflict_local_side(conn, std::move(*conflict), now, server_offset_ms);
    if (!loaded) return std::unexpected(loaded.error());
    auto summary = summarize_conflict(conn, *loaded, now);
    if (!summary) return std::unexpected(summary.error());
    summaries.push_back(std::move(*summary));
  }
}

}  // namespace tw
