/*
 * Keeps a fake cloud library in memory: each record is stored as compact JSON text by id, and
 * every stored change appends one cursor to a log, so pulls can ask for the latest text of each
 * record changed after a cursor. Entry operations enter through push_op and tag operations through
 * tag_op. Each first checks for a replay by opId, then validates, checks the expected revision or
 * head cursor, and applies the change to a copy. It then commits: the text is stored, journal days
 * and clientRequestIds are reindexed and the change is logged. Only applied results are remembered
 * for replay, and served_record masks what a locked sealed letter hides whenever a record is
 * handed out.
 */
#include "support/cloud_library.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "core/uuid.hpp"
#include "db/tw_lower.hpp"

namespace tw::test {

namespace {

// The kinds and their dimensions, as the journal's kind catalogue has them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kKinds{{
    {"experience", "past"}, {"memory", "past"}, {"decision", "past"}, {"reflection", "past"}, {"review", "past"},
    {"journal", "present"}, {"mood", "present"}, {"thought", "present"}, {"moment", "present"},
    {"dream", "future"}, {"goal", "future"}, {"letter", "future"},
}};

// Linear scan of the twelve catalogue pairs; an unknown kind gives nullopt, which
// entry_from_create turns into INVALID_INPUT.
std::optional<std::string_view> dimension_of(std::string_view kind) {
  for (const auto& [name, dimension] : kKinds) {
    if (name == kind) return dimension;
  }
  return std::nullopt;
}

// The members an entry_update may carry besides the tags, each replacing the stored value.
constexpr std::array<std::string_view, 10> kUpdateMembers{"title",   "occurredAt", "occurredPrecision", "endedAt",
                                                          "mood",    "status",     "unlockAt",          "starred",
                                                          "parentId", "payload"};
// What a locked letter refuses to change.
constexpr std::array<std::string_view, 5> kSealedContent{"title", "payload", "tags", "status", "unlockAt"};

std::string tag_key(std::string_view name) {
  // Trims the six ASCII whitespace characters at both ends; an empty name, or one of only
  // whitespace, has the empty key.
  const auto begin = name.find_first_not_of(" \t\n\v\f\r");
  if (begin == std::string_view::npos) return {};
  const auto end = name.find_last_not_of(" \t\n\v\f\r");
  // end is the index of the last kept character, hence the +1: for " ab " begin is 1, end is 2 and
  // the trimmed view has length 2.
  const std::string_view trimmed = name.substr(begin, end - begin + 1);
  // When tw_lower_text gives no value the trimmed text itself is the key, so a key is always
  // produced.
  auto key = tw_lower_text(trimmed);
  return key ? *key : std::string(trimmed);
}

std::string key_of(const Json& tag) {
  // A stored tagKey wins; a tag without one is matched by the key its displayName would get, so
  // such tags still compare with keyed ones.
  const auto key = tag.find("tagKey");
  if (key != tag.end() && key->is_string()) return key->get<std::string>();
  return tag_key(tag.value("displayName", ""));
}

void sort_tags(Json& tags) {
  // Ordering is by displayName, not by key, and is stable, so tags with equal display names keep
  // their relative order.
  std::stable_sort(tags.begin(), tags.end(), [](const Json& a, const Json& b) {
    return a.value("displayName", "") < b.value("displayName", "");
  });
}

// Tag names as an operation sends them, as stored tags; none when `names` is no array of texts.
std::optional<Json> tags_from_names(const Json& names) {
  if (!names.is_array()) return std::nullopt;
  Json tags = Json::array();
  for (const auto& name : names) {
    // One non-text name rejects the whole list; an empty array yields an empty tag list.
    if (!name.is_string()) return std::nullopt;
    tags.push_back(Json{{"displayName", name}, {"tagKey", tag_key(name.get<std::string>())}});
  }
  sort_tags(tags);
  return tags;
}

bool is_entry(const Json& record) { return record.value("recordType", "") == "entry"; }

// A missing deletedAt counts as null, so an entry without it is live; tombstones are never live.
bool is_live(const Json& record) { return is_entry(record) && record.value("deletedAt", Json(nullptr)).is_null(); }

// Kind is not looked at; a record is locked only while status is "sealed" and unlockAt is an
// integer strictly after now, so at unlockAt equal to now it is already open, and a sealed record
// with no integer unlockAt is not locked.
bool is_locked(const Json& record, std::int64_t now) {
  const auto unlock = record.find("unlockAt");
  return record.value("status", Json(nullptr)) == Json("sealed") && unlock != record.end() &&
         unlock->is_number_integer() && unlock->get<std::int64_t>() > now;
}

std::int64_t integer_or(const Json& record, const char* name, std::int64_t fallback) {
  const auto it = record.find(name);
  // A missing member and a non-integer one, doubles included, both give the fallback.
  return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

Json refusal(const Json& op, const char* status, const std::string& code, const std::string& why, Json current,
             const char* sqlstate = "P0001") {
  // The message is the code followed by the reason, e.g. "NOT_FOUND: no such attachment"; sqlstate
  // is P0001 unless a caller passes another.
  return Json{{"opId", op.value("opId", Json(nullptr))}, {"status", status},     {"code", code},
              {"sqlstate", sqlstate},                     {"message", code + ": " + why}, {"current", std::move(current)}};
}

// Malformed input is always an "error" with SQLSTATE 22023 and a null "current".
Json invalid(const Json& op, const std::string& why) { return refusal(op, "error", "INVALID_INPUT", why, nullptr, "22023"); }

// A letter that becomes sealed, or whose unlock time moves while sealed, must unlock after `now`.
bool unlock_in_past(const Json* before, const Json& after, std::int64_t now) {
  // Only a letter whose new state is sealed can be refused here; any other record returns false at
  // once.
  if (after.value("kind", "") != "letter" || after.value("status", Json(nullptr)) != Json("sealed")) return false;
  // The check applies only when the seal is new or its unlock time moved, so an unchanged sealed
  // letter whose time has passed can still be updated in other ways.
  const bool newly = before == nullptr || before->value("status", Json(nullptr)) != Json("sealed") ||
                     before->value("unlockAt", Json(nullptr)) != after.value("unlockAt", Json(nullptr));
  // A missing or non-integer unlockAt counts as now and so is refused; with now 100, unlockAt 100
  // is refused and 101 accepted.
  return newly && integer_or(after, "unlockAt", now) <= now;
}

// The entry a create asks for, or the refusal of a malformed one.
std::pair<Json, std::optional<Json>> entry_from_create(const Json& op, const std::string& id, std::int64_t now) {
  // On refusal the first member of the pair is an empty Json and must not be used.
  const std::string kind = op.value("kind", "");
  const auto dimension = dimension_of(kind);
  if (!dimension) return {{}, invalid(op, "unknown kind " + kind)};
  const Json title = op.value("title", Json(nullptr));
  const Json occurred = op.value("occurredAt", Json(nullptr));
  const Json created = op.value("createdAt", Json(nullptr));
  const Json starred = op.value("starred", Json(nullptr));
  const Json payload = op.value("payload", Json(nullptr));
  // Only presence and type of these members are checked; occurredPrecision is accepted as any
  // text.
  if (!title.is_string() || !occurred.is_number_integer() || !created.is_number_integer() || !starred.is_boolean() ||
      !op.value("occurredPrecision", Json(nullptr)).is_string()) {
    return {{}, invalid(op, "entry_create needs title, occurredAt, occurredPrecision, starred and createdAt")};
  }
  // Tested before the plaintext check so an end-to-end payload gets E2EE_REQUIRED rather than
  // INVALID_INPUT.
  if (payload.is_object() && payload.value("mode", "") == "e2ee") {
    return {{}, refusal(op, "error", "E2EE_REQUIRED", "this library keeps plain text", nullptr)};
  }
  if (!payload.is_object() || payload.value("mode", "") != "plaintext") return {{}, invalid(op, "payload")};
  // An absent tags member means no tags, but one that is present and null or not an array is
  // refused.
  auto tags = tags_from_names(op.value("tags", Json::array()));
  if (!tags) return {{}, invalid(op, "tags")};
  // Only a letter must carry an integer unlockAt when sealed; other kinds may carry status
  // "sealed" without one.
  if (kind == "letter" && op.value("status", Json(nullptr)) == Json("sealed") &&
      !op.value("unlockAt", Json(nullptr)).is_number_integer()) {
    return {{}, invalid(op, "a sealed letter needs unlockAt")};
  }
  // A new entry always starts at revision 1 with a fresh syncVersion, no plan steps and no
  // attachments, whatever the operation sends; updatedAt is never earlier than the service clock,
  // e.g. createdAt 50 at now 80 gives updatedAt 80.
  Json entry{{"recordType", "entry"},
             {"id", id},
             {"kind", kind},
             {"dimension", *dimension},
             {"revision", 1},
             {"syncVersion", new_uuid_v7_text()},
             {"title", title},
             {"occurredAt", occurred},
             {"occurredPrecision", op["occurredPrecision"]},
             {"openedAt", nullptr},
             {"starred", starred},
             {"createdAt", created},
             {"updatedAt", std::max(created.get<std::int64_t>(), now)},
             {"deletedAt", nullptr},
             {"sealedLocked", false},
             {"payload", payload},
             {"tags", std::move(*tags)},
             {"planSteps", Json::array()},
             {"attachments", Json::array()}};
  // Absent optional members are stored as explicit nulls; a null clientRequestId or localDate is
  // not indexed and never clashes.
  for (const char* name : {"endedAt", "localDate", "mood", "status", "unlockAt", "parentId", "clientRequestId"}) {
    entry[name] = op.value(name, Json(nullptr));
  }
  return {std::move(entry), std::nullopt};
}

// Applies an entry_update's members to `entry`; the refusal of a malformed one (a record the pulls could not
// serve is never stored).
std::optional<Json> apply_update(const Json& op, Json& entry) {
  // An update names only what it changes, so a member is wrong only when present with the wrong
  // type; the test is passed as a pointer to one of Json's is_* members. A tags refusal comes
  // after members were copied and leaves `entry` partly changed, which the caller tolerates
  // because it works on a copy and drops it.
  const auto wrong = [&](const char* name, bool (Json::*is)() const noexcept) {
    const auto it = op.find(name);
    return it != op.end() && !((*it).*is)();
  };
  if (wrong("title", &Json::is_string) || wrong("occurredAt", &Json::is_number_integer) ||
      wrong("occurredPrecision", &Json::is_string) || wrong("starred", &Json::is_boolean)) {
    return invalid(op, "entry_update members");
  }
  if (const auto payload = op.find("payload"); payload != op.end()) {
    if (payload->is_object() && payload->value("mode", "") == "e2ee") {
      return refusal(op, "error", "E2EE_REQUIRED", "this library keeps plain text", nullptr);
    }
    if (!payload->is_object() || payload->value("mode", "") != "plaintext") return invalid(op, "payload");
  }
  // Each named member replaces the stored one as sent, null included; members beyond the four
  // checked above, such as mood or unlockAt, are copied without type checks.
  for (std::string_view name : kUpdateMembers) {
    const auto it = op.find(name);
    if (it != op.end()) entry[std::string(name)] = *it;
  }
  // Tags are replaced as a whole list, not merged; an empty list clears them.
  if (op.contains("tags")) {
    auto tags = tags_from_names(op["tags"]);
    if (!tags) return invalid(op, "tags");
    entry["tags"] = std::move(*tags);
  }
  return std::nullopt;
}

// Applies a plan_step_upsert or plan_step_delete to a goal; the refusal of a malformed one.
std::optional<Json> apply_step(const Json& op, Json& entry, std::int64_t now) {
  // The stepId must be a canonical UUID for both upsert and delete.
  const Json step_id = op.value("stepId", Json(nullptr));
  if (!step_id.is_string() || !is_canonical_uuid(step_id.get<std::string>())) return invalid(op, "stepId");
  Json& steps = entry["planSteps"];
  const auto same = [&](const Json& step) { return step.value("id", Json(nullptr)) == step_id; };
  const auto found = std::find_if(steps.begin(), steps.end(), same);
  // A delete is handled before the goal rule, so it works on any kind, and deleting an absent step
  // changes nothing, which commit reports as changed false.
  if (op.value("opType", "") == "plan_step_delete") {
    if (found != steps.end()) steps.erase(found);
    return std::nullopt;
  }
  if (entry.value("kind", "") != "goal") return invalid(op, "plan steps belong to goals");
  const Json position = op.value("position", Json(nullptr));
  if (!op.value("title", Json(nullptr)).is_string() || !position.is_number() ||
      !op.value("createdAt", Json(nullptr)).is_number_integer()) {
    return invalid(op, "plan_step_upsert needs title, position and createdAt");
  }
  // The new step carries the old updatedAt (or createdAt when new), so the comparison below looks
  // only at the members the operation sets.
  Json step{{"id", step_id},
            {"entryId", entry["id"]},
            {"title", op["title"]},
            {"doneAt", op.value("doneAt", Json(nullptr))},
            {"dueAt", op.value("dueAt", Json(nullptr))},
            {"position", position.get<double>()},
            {"createdAt", op["createdAt"]},
            {"updatedAt", found != steps.end() ? (*found)["updatedAt"] : op["createdAt"]}};
  if (found == steps.end()) {
    steps.push_back(std::move(step));
  } else {
    Json before = *found;
    *found = step;
    // A real change moves updatedAt to the later of now and its old value: old 50 stays 50 at now
    // 40 and becomes 90 at now 90.
    if (before != step) (*found)["updatedAt"] = std::max(now, before.value("updatedAt", std::int64_t{0}));
  }
  // Steps stay ordered by position, stable so equal positions keep their order; a missing position
  // sorts as 0.
  std::stable_sort(steps.begin(), steps.end(), [](const Json& a, const Json& b) {
    return a.value("position", 0.0) < b.value("position", 0.0);
  });
  return std::nullopt;
}

// Applies an attachment operation to the entry `entry`; the refusal of one that cannot be applied.
std::optional<Json> apply_attachment(const Json& op, Json& entry, const CloudLibrary::AttachmentSource& source,
                                     const std::function<Json()>& current) {
  // `current` is called only to fill the NOT_FOUND refusal, so the served record is built only
  // when needed.
  const Json attachment_id = op.value("attachmentId", Json(nullptr));
  if (!attachment_id.is_string() || !is_canonical_uuid(attachment_id.get<std::string>())) {
    return invalid(op, "attachmentId");
  }
  // A missing or non-array attachments member is reset to an empty list before the lookup.
  if (!entry.contains("attachments") || !entry["attachments"].is_array()) entry["attachments"] = Json::array();
  Json& list = entry["attachments"];
  const auto found = std::find_if(list.begin(), list.end(), [&](const Json& attachment) {
    return attachment.value("id", Json(nullptr)) == attachment_id;
  });
  const std::string type = op.value("opType", "");
  if (type == "attachment_delete") {
    // Deleting an absent attachment is a no-op that commit reports as unchanged.
    if (found != list.end()) list.erase(found);
  } else if (type == "attachment_update") {
    const Json position = op.value("position", Json(nullptr));
    if (!op.value("caption", Json(nullptr)).is_string() || !position.is_number()) {
      return invalid(op, "attachment_update needs caption and position");
    }
    // An update of an unknown attachment is a conflict carrying the served record; a delete of one
    // is not.
    if (found == list.end()) return refusal(op, "conflict", "NOT_FOUND", "no such attachment", current());
    (*found)["caption"] = op["caption"];
    (*found)["position"] = position.get<double>();
  } else {
    // Any other type is attachment_add; with no source function, or when it yields nothing, the
    // blob counts as unavailable. An add for an id already listed replaces that attachment.
    auto projection = source ? source(op, entry.value("id", "")) : std::nullopt;
    if (!projection) return refusal(op, "error", "BLOB_UNAVAILABLE", "no blob " + op.value("blobId", ""), nullptr);
    if (found != list.end()) {
      *found = std::move(*projection);
    } else {
      list.push_back(std::move(*projection));
    }
  }
  return std::nullopt;
}

}  // namespace

// Non-entries pass through as parsed; sealedLocked is recomputed at `now`, so the same stored text
// is served locked before unlockAt and whole from then on.
Json served_record(const std::string& text, std::int64_t now) {
  Json record = Json::parse(text);
  if (!is_entry(record)) return record;
  const bool locked = is_locked(record, now);
  record["sealedLocked"] = locked;
  // A locked letter keeps its title and dates but loses payload, tags, plan steps and attachments
  // in what is served; the stored text is untouched.
  if (locked) {
    record["payload"] = nullptr;
    record["tags"] = Json::array();
    record["planSteps"] = Json::array();
    record["attachments"] = Json::array();
  }
  return record;
}

// Logs an empty first change, so the log always has a cursor at index 0 and changed_after(0)
// yields every record changed since.
CloudLibrary::CloudLibrary() { append({}); }

void CloudLibrary::append(std::vector<std::string> ids) {
  // Each change gets a new cursor mapped to the index it is about to take, the log size before the
  // push.
  const std::string cursor = new_uuid_v7_text();
  cursor_at_[cursor] = log_.size();
  // Every id in the batch now points at this change, so changed_after serves it here and at no
  // earlier entry.
  for (const auto& id : ids) last_change_[id] = log_.size();
  log_.push_back(Change{cursor, std::move(ids)});
}

std::optional<std::size_t> CloudLibrary::index_of(const std::string& cursor) const {
  const auto it = cursor_at_.find(cursor);
  if (it == cursor_at_.end()) return std::nullopt;
  return it->second;
}

// Walks the log after index `after`; an id is listed only at its last change, so each record
// appears once, ordered by its latest change and with its current text. Example: A changed at 2
// and 5, B at 3; after 1 yields B then A.
std::vector<std::shared_ptr<const std::string>> CloudLibrary::changed_after(std::size_t after) const {
  std::vector<std::shared_ptr<const std::string>> out;
  for (std::size_t i = after + 1; i < log_.size(); ++i) {
    for (const auto& id : log_[i].ids) {
      if (last_change_.at(id) == i) out.push_back(texts_.at(id));
    }
  }
  return out;
}

// Returns the stored record parsed and unmasked, unlike served_record; nullopt for an unknown id.
std::optional<Json> CloudLibrary::record(const std::string& id) const {
  const auto it = texts_.find(id);
  if (it == texts_.end()) return std::nullopt;
  return Json::parse(*it->second);
}

void CloudLibrary::store(const std::string& id, const Json& record) {
  // operator[] creates an empty slot for a new id, so the null check tells a first store from a
  // replacement.
  auto& text = texts_[id];
  // The old version is unindexed first, so a changed localDate, a deletion or a new
  // clientRequestId leaves no stale key.
  if (text) index(id, Json::parse(*text), false);
  index(id, record, true);
  // revisions_ follows an entry's own revision (1 when missing); a tombstone leaves it as it was,
  // so commit sets it afterwards.
  if (is_entry(record)) revisions_[id] = record.value("revision", std::int64_t{1});
  // A new shared text replaces the pointer, so texts already handed out by changed_after keep the
  // version they had.
  text = std::make_shared<const std::string>(record.dump());
}

// Only entries are indexed; the journal-day index holds live journal pages only, while the
// request-id index holds every entry with a text clientRequestId, deleted ones too.
void CloudLibrary::index(const std::string& id, const Json& record, bool add) {
  const auto note = [&](std::map<std::string, std::set<std::string>>& index, const Json& key) {
    if (!key.is_string()) return;
    if (add) {
      index[key.get<std::string>()].insert(id);
    } else if (auto it = index.find(key.get<std::string>()); it != index.end()) {
      it->second.erase(id);
      // A key whose last holder goes is erased, so clash never meets an empty set.
      if (it->second.empty()) index.erase(it);
    }
  };
  if (!is_entry(record)) return;
  if (is_live(record) && record.value("kind", "") == "journal") note(journal_dates_, record.value("localDate", Json()));
  note(request_ids_, record.value("clientRequestId", Json()));
}

// Looks for another record holding the same key; the entry's own id is skipped so an entry never
// clashes with its stored self, as on restore.
std::optional<Json> CloudLibrary::clash(const Json& op, const Json& entry, std::int64_t now) const {
  const std::string id = entry.value("id", "");
  const auto other = [&](const std::map<std::string, std::set<std::string>>& index,
                         const Json& key) -> std::optional<std::string> {
    if (!key.is_string()) return std::nullopt;
    const auto it = index.find(key.get<std::string>());
    if (it == index.end()) return std::nullopt;
    for (const auto& holder : it->second) {
      if (holder != id) return holder;
    }
    return std::nullopt;
  };
  // A deleted or non-journal entry holds no day; the day is checked first, so when both keys clash
  // JOURNAL_DATE_CONFLICT is the answer.
  if (is_live(entry) && entry.value("kind", "") == "journal") {
    if (auto page = other(journal_dates_, entry.value("localDate", Json()))) {
      return refusal(op, "conflict", "JOURNAL_DATE_CONFLICT", "another page holds that day",
                     served_record(*texts_.at(*page), now));
    }
  }
  // The request id is checked for any entry, live or not.
  if (auto holder = other(request_ids_, entry.value("clientRequestId", Json()))) {
    return refusal(op, "conflict", "DUPLICATE_REQUEST_ID", "another entry carries that clientRequestId",
                   served_record(*texts_.at(*holder), now));
  }
  return std::nullopt;
}

Json CloudLibrary::commit(const Json& op, const std::string& id, const Json* before, Json after, Json outcome,
                          std::int64_t now) {
  // `before` is null for a create. changed is judged before any revision bump, so an operation
  // that leaves the record as it was stores nothing, logs nothing and reports the existing
  // revision and syncVersion with changed false.
  const bool changed = before == nullptr || *before != after;
  // For a new id operator[] yields 0, which is overwritten below because a create is always a
  // change.
  std::int64_t revision = revisions_[id];
  std::string version = before != nullptr ? before->value("syncVersion", "") : after.value("syncVersion", "");
  if (changed) {
    if (before != nullptr) {
      // A change of a stored record takes its old revision plus one and a new syncVersion; only
      // entries carry them in their text, a purge's tombstone does not.
      revision = before->value("revision", std::int64_t{0}) + 1;
      version = new_uuid_v7_text();
      if (is_entry(after)) {
        after["revision"] = revision;
        after["syncVersion"] = version;
        // updatedAt never moves back: before updatedAt 200, createdAt 100 and now 150 give 200.
        after["updatedAt"] = std::max({now, integer_or(after, "createdAt", now), integer_or(*before, "updatedAt", now)});
      }
    } else {
      revision = 1;
    }
    store(id, after);
    // Set after store, because store gives a tombstone no revision of its own.
    revisions_[id] = revision;
    append({id});
  }
  // These members are merged into the type-specific outcome, such as deletedAt, purgedAt,
  // openedAt, stepId or attachmentId.
  outcome["opId"] = op["opId"];
  outcome["status"] = "applied";
  outcome["changed"] = changed;
  outcome["entryId"] = id;
  outcome["revision"] = revision;
  outcome["syncVersion"] = version;
  return outcome;
}

// Stores a record as given, with no new revision or syncVersion and no clash checks, and logs it
// as one change.
void CloudLibrary::keep(const Json& record) {
  const std::string id = record.value("id", "");
  store(id, record);
  append({id});
}

std::optional<Json> CloudLibrary::put(Json record) {
  // Only objects with recordType entry or tombstone and a text id are stored; anything else yields
  // nullopt and nothing changes.
  if (!record.is_object()) return std::nullopt;
  const std::string type = record.value("recordType", "");
  const auto id = record.find("id");
  if ((type != "entry" && type != "tombstone") || id == record.end() || !id->is_string()) return std::nullopt;
  const std::string key = id->get<std::string>();
  if (type == "entry") {
    // An entry gets the revision after the last one known for its id (1 for a new id) and a fresh
    // syncVersion; tombstones are stored as sent, and no clash or conflict checks apply.
    record["revision"] = revisions_[key] + 1;
    record["syncVersion"] = new_uuid_v7_text();
    if (!record.contains("sealedLocked")) record["sealedLocked"] = false;
  }
  store(key, record);
  append({key});
  return record;
}

// `tag` chooses the reply shape of tag_op over that of push_op.
std::optional<Json> CloudLibrary::replay(const Json& op, bool tag) {
  const auto it = applied_.find(op.value("opId", ""));
  if (it == applied_.end()) return std::nullopt;
  // The whole operation is compared as compact JSON text, so any member that differs makes this a
  // reuse of the opId.
  if (it->second.request != op.dump()) {
    return refusal(op, "error", "IDEMPOTENCY_KEY_REUSED", "this opId was applied with another request", nullptr);
  }
  const Json& first = it->second.result;
  // A tag replay reports the present head but the cursor of the first batch; when the first call
  // changed nothing its batchCursor is null and its headCursor is used.
  if (tag) {
    const Json batch = first.value("batchCursor", Json(nullptr));
    return Json{{"opId", first["opId"]},
                {"status", "replayed"},
                {"detail", Json{{"changed", first["changed"]}, {"opType", op["opType"]}}},
                {"headCursor", head()},
                {"cursor", batch.is_null() ? first["headCursor"] : batch}};
  }
  // An entry replay moves the first result's own members into detail and keeps that first result's
  // revision and syncVersion at top level, even if the record changed since.
  Json detail = first;
  for (const char* name : {"opId", "status", "revision", "syncVersion"}) detail.erase(name);
  return Json{{"opId", first["opId"]},
              {"status", "replayed"},
              {"detail", std::move(detail)},
              {"revision", first["revision"]},
              {"syncVersion", first["syncVersion"]}};
}

Json CloudLibrary::push_op(const Json& op, std::int64_t now, const AttachmentSource& attachments) {
  // Tag operations are refused here by their opType prefix, and a replay is answered before
  // anything is applied.
  if (!op.is_object() || !op.value("opId", Json(nullptr)).is_string()) return invalid(op, "an operation needs its opId");
  if (op.value("opType", "").starts_with("tag_")) return invalid(op, "tag operations go through tag_ops");
  if (auto replayed = replay(op, false)) return *replayed;
  Json result = apply_entry_op(op, now, attachments);
  // Only applied results are remembered, so a refused opId can be sent again and is judged anew.
  if (result["status"] == "applied") applied_[op["opId"].get<std::string>()] = Applied{op.dump(), result};
  return result;
}

Json CloudLibrary::tag_op(const Json& op, std::int64_t now) {
  // No prefix check here; apply_tag_op refuses every type but tag_rename, tag_merge and
  // tag_delete.
  if (!op.is_object() || !op.value("opId", Json(nullptr)).is_string()) return invalid(op, "an operation needs its opId");
  if (auto replayed = replay(op, true)) return *replayed;
  Json result = apply_tag_op(op, now);
  if (result["status"] == "applied") applied_[op["opId"].get<std::string>()] = Applied{op.dump(), result};
  return result;
}

// Creates need an id the library does not hold; every other type needs a stored entry whose
// revision and syncVersion match the operation's expectations.
Json CloudLibrary::apply_entry_op(const Json& op, std::int64_t now, const AttachmentSource& attachments) {
  const std::string type = op.value("opType", "");
  static constexpr std::array<std::string_view, 11> kTypes{
      "entry_create", "entry_update",     "entry_delete",     "entry_restore",  "entry_purge",      "letter_open",
      "plan_step_upsert", "plan_step_delete", "attachment_add", "attachment_update", "attachment_delete"};
  if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) return invalid(op, "unsupported opType " + type);
  const Json entry_id = op.value("entryId", Json(nullptr));
  if (!entry_id.is_string() || !is_canonical_uuid(entry_id.get<std::string>())) return invalid(op, "entryId");
  const std::string id = entry_id.get<std::string>();
  const auto found = texts_.find(id);
  std::optional<Json> before;
  if (found != texts_.end()) before = Json::parse(*found->second);
  // Built lazily and reads `found`, so it is called only on paths where the id is stored.
  const auto current = [&] { return served_record(*found->second, now); };

  if (type == "entry_create") {
    // An id already used, even by a tombstone, cannot be created again.
    if (before) {
      const bool tomb = !is_entry(*before);
      return refusal(op, "conflict", tomb ? "TOMBSTONED" : "ALREADY_EXISTS", "the library holds " + id, current());
    }
    auto [entry, refused] = entry_from_create(op, id, now);
    if (refused) return *refused;
    // Checks run in order: shape, clashes with other records, then a past unlock time.
    if (auto clashed = clash(op, entry, now)) return *clashed;
    if (unlock_in_past(nullptr, entry, now)) {
      return refusal(op, "error", "LETTER_UNLOCK_IN_PAST", "the unlock time has passed", nullptr);
    }
    return commit(op, id, nullptr, std::move(entry), Json::object(), now);
  }
  if (!before) return refusal(op, "conflict", "NOT_FOUND", "no entry " + id, nullptr);
  if (!is_entry(*before)) return refusal(op, "conflict", "TOMBSTONED", "entry " + id + " was purged", current());
  // Both expectations must equal the stored values; an operation that omits them compares null
  // with a stored value and is a CONFLICT.
  if (op.value("expectedRevision", Json(nullptr)) != before->value("revision", Json(nullptr)) ||
      op.value("expectedSyncVersion", Json(nullptr)) != before->value("syncVersion", Json(nullptr))) {
    return refusal(op, "conflict", "CONFLICT", "entry " + id + " changed on the cloud", current());
  }

  Json after = *before;
  Json outcome = Json::object();
  if (type == "entry_update") {
    if (auto refused = apply_update(op, after)) return *refused;
    // The lock is judged on the stored letter: while locked, members outside kSealedContent such
    // as starred or mood may change, but a change to any sealed member, tags included, refuses the
    // whole update.
    if (is_locked(*before, now)) {
      for (std::string_view name : kSealedContent) {
        const std::string key(name);
        if (after.value(key, Json(nullptr)) != before->value(key, Json(nullptr))) {
          return refusal(op, "error", "SEALED", "the letter is sealed", current());
        }
      }
    }
    if (unlock_in_past(&*before, after, now)) {
      return refusal(op, "error", "LETTER_UNLOCK_IN_PAST", "the unlock time has passed", current());
    }
  } else if (type == "entry_delete") {
    // Deleting twice keeps the first deletedAt, so the second delete is reported as unchanged.
    if (after["deletedAt"].is_null()) after["deletedAt"] = now;
    outcome["deletedAt"] = after["deletedAt"];
  } else if (type == "entry_restore") {
    after["deletedAt"] = nullptr;
    // Restoring re-runs the clash checks, since a deleted journal page held no day and another
    // live page may have taken it.
    if (auto refused = clash(op, after, now)) return *refused;
  } else if (type == "entry_purge") {
    // A purge may hit a live entry, whose deletedAt is then now; purgedAt is never before
    // deletedAt.
    const std::int64_t deleted = integer_or(*before, "deletedAt", now);
    Json tomb{{"recordType", "tombstone"},
              {"id", id},
              {"kind", before->value("kind", "")},
              {"deletedAt", deleted},
              {"purgedAt", std::max(now, deleted)}};
    outcome["purgedAt"] = tomb["purgedAt"];
    // The tombstone replaces the entry and drops payload, tags and all else; commit raises the
    // revision count but writes none into the tombstone.
    return commit(op, id, &*before, std::move(tomb), std::move(outcome), now);
  } else if (type == "letter_open") {
    if (before->value("kind", "") != "letter" || before->value("status", Json(nullptr)) != Json("sealed")) {
      return invalid(op, "only a sealed letter opens");
    }
    if (is_locked(*before, now)) return refusal(op, "error", "SEALED", "the letter is still sealed", current());
    // openedAt is set once; opening again reports the first time and no change.
    if (after["openedAt"].is_null()) after["openedAt"] = now;
    outcome["openedAt"] = after["openedAt"];
  } else if (type.starts_with("attachment_")) {
    // While locked, no attachment change is allowed, delete included.
    if (is_locked(*before, now)) return refusal(op, "error", "SEALED", "the letter is sealed", current());
    if (auto refused = apply_attachment(op, after, attachments, current)) return *refused;
    outcome["attachmentId"] = op["attachmentId"];
  } else {
    // The remaining types are plan_step_upsert and plan_step_delete.
    if (auto refused = apply_step(op, after, now)) return *refused;
    outcome["stepId"] = op["stepId"];
  }
  return commit(op, id, &*before, std::move(after), std::move(outcome), now);
}

// Renames, merges or deletes a tag across the library as one batch, guarded by the head cursor the
// client last saw.
Json CloudLibrary::apply_tag_op(const Json& op, std::int64_t now) {
  const std::string type = op.value("opType", "");
  const bool removes = type == "tag_delete";
  if (type != "tag_rename" && type != "tag_merge" && !removes) return invalid(op, "unsupported opType " + type);
  const Json source = op.value("sourceTag", Json(nullptr));
  const Json target = op.value("targetTag", Json(nullptr));
  const Json expected = op.value("expectedHeadCursor", Json(nullptr));
  // targetTag may be absent only for tag_delete.
  if (!source.is_string() || (!removes && !target.is_string()) || !expected.is_string()) {
    return invalid(op, "a tag operation needs sourceTag, targetTag and expectedHeadCursor");
  }
  // Every mismatch reply carries the present head so the client can retry from it.
  const auto mismatch = [&](const std::string& why) {
    Json result = refusal(op, "conflict", "HEAD_CURSOR_MISMATCH", why, nullptr);
    result["headCursor"] = head();
    return result;
  };
  const auto since = index_of(expected.get<std::string>());
  if (!since) return mismatch("unknown cursor");
  const std::string key = tag_key(source.get<std::string>());
  std::vector<std::pair<std::string, Json>> holders;
  for (const auto& [id, text] : texts_) {
    Json record = Json::parse(*text);
    // Deleted entries and locked letters are skipped; a locked letter's tags are hidden when
    // served.
    if (!is_live(record) || is_locked(record, now)) continue;
    const Json& tags = record["tags"];
    if (std::none_of(tags.begin(), tags.end(), [&](const Json& tag) { return key_of(tag) == key; })) continue;
    // One holder changed after the expected cursor refuses the whole batch before anything is
    // stored; changes to records without the tag do not matter.
    if (last_change_.at(id) > *since) return mismatch("entry " + id + " changed after the expected cursor");
    holders.emplace_back(id, std::move(record));
  }
  // With no holders nothing is logged: changed is false, headCursor echoes the expected cursor and
  // batchCursor is null.
  if (holders.empty()) {
    return Json{{"opId", op["opId"]}, {"status", "applied"}, {"changed", false}, {"headCursor", expected},
                {"batchCursor", nullptr}};
  }
  std::vector<std::string> ids;
  for (auto& [id, record] : holders) {
    Json tags = Json::array();
    const std::string target_key = removes ? std::string() : tag_key(target.get<std::string>());
    // A record that already holds the target, under a key other than the source's, just loses the
    // source tag, so a merge of "work" into "home" leaves one "home". A target whose key equals
    // the source key never counts as held, so the tag is rewritten with the target's display name.
    const bool has_target = !removes && std::any_of(record["tags"].begin(), record["tags"].end(), [&](const Json& t) {
      return key_of(t) == target_key && target_key != key;
    });
    for (const auto& tag : record["tags"]) {
      if (key_of(tag) != key) {
        tags.push_back(tag);
      } else if (!removes && !has_target) {
        tags.push_back(Json{{"displayName", target}, {"tagKey", target_key}});
      }
    }
    sort_tags(tags);
    record["tags"] = std::move(tags);
    // Only syncVersion is renewed; revision and updatedAt stay, and the record is stored directly
    // rather than through commit.
    record["syncVersion"] = new_uuid_v7_text();
    store(id, record);
    ids.push_back(id);
  }
  // All holders share one log entry, so the batch has one cursor, returned as both headCursor and
  // batchCursor.
  append(std::move(ids));
  return Json{{"opId", op["opId"]}, {"status", "applied"}, {"changed", true}, {"headCursor", head()},
              {"batchCursor", head()}};
}

}  // namespace tw::test
