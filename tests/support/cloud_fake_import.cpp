/*
 * Applies "bulk_import" payloads to an account's CloudLibrary under one mutex. bulk_import checks
 * the payload's shape. answer_batch makes each opId idempotent per account by remembering the
 * payload text and its receipt. import_items writes tombstones and then entries, reporting
 * conflicts and scripted item failures in place of writes. A per-account index of clientRequestId
 * and journal localDate holders is caught up from the library's change log at each import, so
 * records put by other means also count. Scripted lost replies apply the batch and then answer
 * 503.
 */
#include "support/cloud_fake_import.hpp"

#include <algorithm>

#include "core/unicode_text.hpp"

#include "core/uuid.hpp"
#include "db/tw_lower.hpp"

namespace tw::test {

namespace {

std::string dimension_of(const std::string& kind) {
  static const std::map<std::string, std::string> kDimensions = {
      {"experience", "past"},  {"memory", "past"},   {"decision", "past"},  {"reflection", "past"},
      {"review", "past"},      {"journal", "present"}, {"mood", "present"}, {"thought", "present"},
      {"moment", "present"},   {"dream", "future"},  {"goal", "future"},    {"letter", "future"}};
  const auto it = kDimensions.find(kind);
  // Kinds not listed, including an empty kind, fall in "present": "dream" gives "future", and
  // "note" gives "present".
  return it == kDimensions.end() ? std::string("present") : it->second;
}

// A missing member reads as null, so fields the item lacks are stored as null instead of being
// left out.
Json member(const Json& object, const char* key) { return object.value(key, Json(nullptr)); }

// A sealed letter's shell comes without its words: the library keeps it with an empty plain text, which is what
// the letter shows once its unlock time has passed.
Json payload_of(const Json& item) {
  if (const auto it = item.find("payload"); it != item.end()) return *it;
  return Json{{"mode", "plaintext"}, {"body", ""}, {"bodyFormat", "plain"}, {"meta", Json::object()}};
}

// The library's record of an imported entry payload.
Json entry_record(const Json& item) {
  const std::string id = item.value("id", "");
  Json tags = Json::array();
  for (const Json& name : item.value("tags", Json::array())) {
    // The tag key is tw_lower_text of the trimmed name, or the raw name when that answers none;
    // displayName keeps the name as sent.
    auto key = tw_lower_text(trim_white_space(name.get<std::string>()));
    tags.push_back(Json{{"displayName", name}, {"tagKey", key ? *key : name.get<std::string>()}});
  }
  Json steps = Json::array();
  for (Json step : item.value("planSteps", Json::array())) {
    // Each plan step is copied with entryId set to the item's id, overwriting any entryId it
    // carried.
    step["entryId"] = id;
    steps.push_back(std::move(step));
  }
  const std::string kind = item.value("kind", "");
  // Every import gives the record a fresh syncVersion; sealedLocked starts false and attachments
  // empty, whatever the item carried.
  return Json{{"recordType", "entry"},
              {"id", id},
              {"kind", kind},
              {"dimension", dimension_of(kind)},
              {"revision", member(item, "revision")},
              {"syncVersion", new_uuid_v7_text()},
              {"title", member(item, "title")},
              {"occurredAt", member(item, "occurredAt")},
              {"occurredPrecision", member(item, "occurredPrecision")},
              {"endedAt", member(item, "endedAt")},
              {"localDate", member(item, "localDate")},
              {"mood", member(item, "mood")},
              {"status", member(item, "status")},
              {"unlockAt", member(item, "unlockAt")},
              {"openedAt", member(item, "openedAt")},
              {"starred", item.value("starred", false)},
              {"parentId", member(item, "parentId")},
              {"clientRequestId", member(item, "clientRequestId")},
              {"createdAt", member(item, "createdAt")},
              {"updatedAt", member(item, "updatedAt")},
              {"deletedAt", member(item, "deletedAt")},
              {"sealedLocked", false},
              {"payload", payload_of(item)},
              {"tags", std::move(tags)},
              {"planSteps", std::move(steps)},
              {"attachments", Json::array()}};
}

bool live_entry(const Json& record) {
  // Trashed entries (those with deletedAt set) and tombstones are not live.
  return record.value("recordType", "") == "entry" && member(record, "deletedAt").is_null();
}

Json reported(const std::string& id, const char* type) { return Json{{"id", id}, {"recordType", type}}; }

FakeAnswer invalid_input(const std::string& message) {
  // Status 400 with code 22023 and the INVALID_INPUT prefix, in the REST layer's error shape.
  return FakeAnswer{400, Json{{"code", "22023"}, {"message", "INVALID_INPUT: " + message}, {"details", nullptr},
                              {"hint", nullptr}}};
}

}  // namespace

void FakeImports::fail_item(const std::string& id, const std::string& sqlstate) {
  std::lock_guard lock(mutex_);
  // Keyed by item id for tombstones and entries alike. The failure answers the first item with
  // that id, once; a second call for the same id replaces its sqlstate.
  failures_[id] = sqlstate;
}

void FakeImports::lose_replies(int count) {
  std::lock_guard lock(mutex_);
  // Replaces any count still left instead of adding to it.
  lost_replies_ = count;
}

void FakeImports::note(Index& index, const Json& record) {
  if (record.value("recordType", "") != "entry") return;
  const std::string id = record.value("id", "");
  // Every entry with a string clientRequestId is indexed, trashed or not, but only live journal
  // entries are indexed by localDate. A later record with the same value takes over the slot.
  if (const Json request = member(record, "clientRequestId"); request.is_string()) {
    index.request_ids[request.get<std::string>()] = id;
  }
  if (const Json day = member(record, "localDate");
      day.is_string() && record.value("kind", "") == "journal" && live_entry(record)) {
    index.days[day.get<std::string>()] = id;
  }
}

// The live record that still holds `key` in `member`, as the index last saw it.
std::optional<Json> FakeImports::holder(const CloudLibrary& library, const std::map<std::string, std::string>& by,
                                        const std::string& key, const std::string& member_name) {
  const auto it = by.find(key);
  if (it == by.end()) return std::nullopt;
  auto record = library.record(it->second);
  // The index can be stale, since the record may have been deleted, trashed or changed. Only a
  // live record that still holds the same value counts.
  if (!record || !live_entry(*record) || member(*record, member_name.c_str()) != Json(key)) return std::nullopt;
  return record;
}

Json FakeImports::import_items(const std::string& user, const Json& payload, std::int64_t now,
                               CloudLibrary& library) {
  Index& index = indexes_[user];
  // Catches the index up with every change since the last import, including puts from other
  // devices, before setting the mark at the head. index_of(head) must answer a value here.
  for (const auto& text : library.changed_after(index.mark)) note(index, Json::parse(*text));
  index.mark = *library.index_of(library.head());
  Json conflicts = Json::array();
  Json errors = Json::array();
  std::int64_t entries = 0, tombstones = 0, skipped = 0;
  // A scripted failure is checked before anything else and consumed: the item is reported in
  // errors and not written, and a later import of the same id goes through.
  auto failed = [&](const std::string& id, const char* type) {
    const auto it = failures_.find(id);
    if (it == failures_.end()) return false;
    errors.push_back(reported(id, type));
    errors.back()["sqlstate"] = it->second;
    failures_.erase(it);
    return true;
  };
  auto conflict = [&](const std::string& id, const char* type, const char* code, Json current) {
    Json element = reported(id, type);
    element["code"] = code;
    element["current"] = std::move(current);
    conflicts.push_back(std::move(element));
  };
  // Tombstones go first. When one payload holds an entry and a tombstone with the same id, the
  // tombstone is kept and the entry is reported ALREADY_EXISTS.
  for (const Json& item : payload["tombstones"]) {
    const std::string id = item.value("id", "");
    if (failed(id, "tombstone")) continue;
    auto existing = library.record(id);
    // An existing tombstone is counted as skipped; any existing entry, live or trashed, is a
    // conflict.
    if (existing && existing->value("recordType", "") == "tombstone") {
      ++skipped;
    } else if (existing) {
      conflict(id, "tombstone", "TOMBSTONE_VS_LIVE_ENTRY", *existing);
    } else {
      const Json deleted = member(item, "deletedAt");
      // purgedAt is never before now: at now 5000, deletedAt 7000 gives 7000, deletedAt 3000 gives
      // 5000, and a non-integer deletedAt gives 5000.
      const std::int64_t purged = deleted.is_number_integer() ? std::max(now, deleted.get<std::int64_t>()) : now;
      library.keep(Json{{"recordType", "tombstone"}, {"id", id}, {"kind", member(item, "kind")},
                         {"deletedAt", deleted}, {"purgedAt", purged}});
      ++tombstones;
    }
  }
  for (const Json& item : payload["entries"]) {
    const std::string id = item.value("id", "");
    if (failed(id, "entry")) continue;
    // Any existing record with the id, tombstones included, is ALREADY_EXISTS, with that record as
    // current.
    if (auto existing = library.record(id)) {
      conflict(id, "entry", "ALREADY_EXISTS", *existing);
      continue;
    }
    Json record = entry_record(item);
    // The request id is checked before the journal date, so an entry that clashes on both reports
    // only DUPLICATE_REQUEST_ID.
    if (const Json request = member(record, "clientRequestId"); request.is_string()) {
      if (auto other = holder(library, index.request_ids, request.get<std::string>(), "clientRequestId")) {
        conflict(id, "entry", "DUPLICATE_REQUEST_ID", *other);
        continue;
      }
    }
    if (const Json day = member(record, "localDate");
        day.is_string() && record.value("kind", "") == "journal" && live_entry(record)) {
      if (auto other = holder(library, index.days, day.get<std::string>(), "localDate")) {
        conflict(id, "entry", "JOURNAL_DATE_CONFLICT", *other);
        continue;
      }
    }
    library.keep(record);
    // Noted right away, so later items of the same payload see this entry as a holder.
    note(index, record);
    ++entries;
  }
  return Json{{"conflicts", std::move(conflicts)}, {"errors", std::move(errors)}, {"importedEntries", entries},
              {"importedTombstones", tombstones}, {"skippedTombstones", skipped}};
}

FakeAnswer FakeImports::bulk_import(const std::string& user, const Json& payload, std::int64_t now,
                                    CloudLibrary& library) {
  std::lock_guard lock(mutex_);
  // entries and tombstones must both be arrays, and a missing member reads as null and is refused;
  // a missing or non-string opId is refused too.
  if (!payload.is_object() || !payload.contains("opId") || !payload["opId"].is_string() ||
      !payload.value("entries", Json()).is_array() || !payload.value("tombstones", Json()).is_array()) {
    return invalid_input("p_payload");
  }
  const std::string op_id = payload["opId"].get<std::string>();
  // The batch is answered and remembered before the lost-reply check, so a lost reply still
  // applies it, and a retry with the same opId is answered as replayed.
  FakeAnswer answer = answer_batch(user, op_id, payload, now, library);
  if (lost_replies_ > 0) {
    --lost_replies_;
    return FakeAnswer{503, Json{{"code", "PGRST000"}, {"message", "the reply was lost"}, {"details", nullptr},
                                {"hint", nullptr}}};
  }
  return answer;
}

FakeAnswer FakeImports::answer_batch(const std::string& user, const std::string& op_id, const Json& payload,
                                     std::int64_t now, CloudLibrary& library) {
  const std::string text = payload.dump();
  auto& seen = seen_[user];
  if (const auto it = seen.find(op_id); it != seen.end()) {
    // Payloads are compared by their dumped text, so the same opId with any different content is
    // IDEMPOTENCY_KEY_REUSED, still answered with status 200.
    if (it->second.payload != text) {
      return FakeAnswer{200, Json{{"opId", op_id}, {"status", "error"}, {"code", "IDEMPOTENCY_KEY_REUSED"},
                                  {"serverNowMs", now}}};
    }
    return FakeAnswer{200, Json{{"opId", op_id}, {"status", "replayed"}, {"detail", it->second.receipt},
                                {"serverNowMs", now}}};
  }
  Json receipt = import_items(user, payload, now, library);
  // The receipt is stored before opId, status and serverNowMs are added. A replay's detail
  // therefore holds only counts, conflicts and errors, and its serverNowMs comes from the replay's
  // clock.
  seen.emplace(op_id, Seen{text, receipt});
  Json reply = std::move(receipt);
  reply["opId"] = op_id;
  reply["status"] = "applied";
  reply["serverNowMs"] = now;
  return FakeAnswer{200, std::move(reply)};
}

}  // namespace tw::test
