/*
 * Turns one JSON record from the sync service into a checked `Record`. `parse_record` first runs
 * `withhold_sealed_letter` on the raw value, then refuses records nested past `kMaxJsonDepth` and
 * dispatches on `recordType`. The readers enforce only presence and JSON types through
 * `JsonMembers`. For an entry, `check_entry` then applies the rules between members, derives the
 * search text and rebuilds the tag list in place. The four `*_invalid` helpers at the end hold the
 * rules shared with other entry checks.
 */
#include "cloud/wire/wire_records.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "cloud/base/json_members.hpp"
#include "core/client_request_id.hpp"
#include "core/uuid.hpp"
#include "journal/body_text.hpp"
#include "journal/rules.hpp"
#include "journal/tag_names.hpp"

namespace tw::wire {

namespace {

constexpr std::string_view kPrecisions[] = {"minute", "day", "month", "year"};

std::unexpected<CloudError> unreadable() { return cloud_fail(CloudErrorCode::CloudReplyUnreadable); }

// Whether arrays and objects nest deeper than `limit`, found without recursion. Copying, comparing and writing a
// JSON value recurse once per level, so a record nested deeper than the journal's own parser allows is refused
// here rather than exhausting the stack of whoever handles it next.
bool nests_deeper_than(const Json& value, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // A structured node at depth d opens level d + 1. With a limit of 2, `{"a":[1]}` passes
    // (object at level 1, array at level 2), while `{"a":[[]]}` fails once the inner array reaches
    // level 3.
    if (depth + 1 > limit) return true;
    for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// True only when the member exists, is a JSON string and equals `text` exactly; a number or null
// never matches.
bool is_text(const Json& object, std::string_view key, std::string_view text) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// An integer member within the signed 64-bit range; a fraction, an exponent form or anything larger is none.
std::optional<std::int64_t> exact_integer(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Non-negative integers can be held as unsigned, so they are range-checked: 9223372036854775807
  // is kept, 9223372036854775808 gives none.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // A floating-point value matches neither branch and gives none even when whole, such as 5.0.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<Payload> read_payload(const Json& value) {
  JsonMembers members(value);
  const std::string mode = members.text("mode");
  // ok() is checked before the comparison, so a payload whose `mode` failed to read is refused
  // rather than compared as whatever text came back.
  if (!members.ok()) return std::nullopt;
  // Returned before `body`, `bodyFormat` and `meta` are read, so an encrypted payload needs none
  // of them.
  if (mode == "e2ee") return Payload{E2ee{}};
  if (mode != "plaintext") return std::nullopt;
  Plaintext plain;
  plain.body = members.text("body");
  plain.body_format = members.text("bodyFormat");
  plain.meta = members.object("meta");
  if (!members.ok()) return std::nullopt;
  return Payload{std::move(plain)};
}

std::optional<Tag> read_tag(const Json& value) {
  JsonMembers members(value);
  Tag tag;
  tag.display_name = members.text("displayName");
  tag.tag_key = members.opt_text("tagKey");
  if (!members.ok()) return std::nullopt;
  return tag;
}

std::optional<Step> read_step(const Json& value) {
  JsonMembers members(value);
  Step step;
  step.id = members.text("id");
  step.entry_id = members.text("entryId");
  step.title = members.text("title");
  step.done_at = members.opt_integer("doneAt");
  step.due_at = members.opt_integer("dueAt");
  step.position = members.number("position");
  step.created_at = members.integer("createdAt");
  step.updated_at = members.integer("updatedAt");
  if (!members.ok()) return std::nullopt;
  return step;
}

// Each element of an array member through `read`; none when the array or any element does not read.
template <class T, class Read>
std::optional<std::vector<T>> read_list(const Json* array, Read read) {
  std::vector<T> items;
  // A null pointer stands for an absent optional array and reads as an empty list, not as a
  // failure.
  if (array == nullptr) return items;
  items.reserve(array->size());
  for (const Json& element : *array) {
    auto item = read(element);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

// The members and their types; the rules between members are checked afterwards.
std::optional<Entry> read_entry(const Json& value) {
  JsonMembers members(value);
  Entry entry;
  entry.id = members.text("id");
  entry.kind = members.text("kind");
  entry.dimension = members.text("dimension");
  entry.revision = members.integer("revision");
  entry.sync_version = members.text("syncVersion");
  entry.title = members.text("title");
  entry.occurred_at = members.integer("occurredAt");
  entry.occurred_precision = members.text("occurredPrecision");
  entry.ended_at = members.opt_integer("endedAt");
  entry.local_date = members.opt_text("localDate");
  entry.mood = members.opt_integer("mood");
  entry.status = members.opt_text("status");
  entry.unlock_at = members.opt_integer("unlockAt");
  entry.opened_at = members.opt_integer("openedAt");
  entry.starred = members.boolean("starred");
  entry.parent_id = members.opt_text("parentId");
  entry.client_request_id = members.opt_text("clientRequestId");
  entry.created_at = members.integer("createdAt");
  entry.updated_at = members.integer("updatedAt");
  entry.deleted_at = members.opt_integer("deletedAt");
  entry.sealed_locked = members.boolean("sealedLocked");
  const Json* tags = members.array("tags");
  const Json* steps = members.array("planSteps");
  // Only this array is read with required=false.
  const Json* attachments = members.array("attachments", /*required=*/false);
  if (!members.ok()) return std::nullopt;
  // Without a payload member `entry.payload` stays empty; `check_entry` accepts that only for a
  // sealed-locked entry.
  if (const Json* payload = members.present("payload")) {
    entry.payload = read_payload(*payload);
    if (!entry.payload) return std::nullopt;
  }
  auto tag_list = read_list<Tag>(tags, read_tag);
  auto step_list = read_list<Step>(steps, read_step);
  auto remote_list = read_list<Remote>(attachments, read_remote_attachment);
  if (!tag_list || !step_list || !remote_list) return std::nullopt;
  entry.tags = std::move(*tag_list);
  entry.plan_steps = std::move(*step_list);
  entry.attachments = std::move(*remote_list);
  return entry;
}

std::optional<Tombstone> read_tombstone(const Json& value) {
  JsonMembers members(value);
  Tombstone tombstone;
  tombstone.id = members.text("id");
  tombstone.kind = members.text("kind");
  tombstone.deleted_at = members.integer("deletedAt");
  tombstone.purged_at = members.integer("purgedAt");
  if (!members.ok()) return std::nullopt;
  return tombstone;
}

bool attachments_invalid(const Entry& entry) {
  std::set<std::string_view> seen;
  for (const Remote& remote : entry.attachments) {
    // Each attachment needs a canonical UUID and must point back at this entry; a repeated id
    // refuses the entry.
    if (!is_canonical_uuid(remote.id) || remote.entry_id != entry.id) return true;
    if (!seen.insert(remote.id).second) return true;
  }
  return false;
}

bool status_invalid(const Entry& entry) {
  const auto rule = kind_status_rule(entry.kind);
  // A kind without a status rule must carry no status; a kind with one must carry a status from
  // its allowed list, so a missing status is refused there.
  if (!rule) return entry.status.has_value();
  return !entry.status || std::find(rule->allowed.begin(), rule->allowed.end(), *entry.status) == rule->allowed.end();
}

// The member rules, in their fixed order: only the encrypted-payload refusal has a code of its own, so it must
// come after every rule whose failure would otherwise hide behind it.
CloudStatusResult check_entry(Entry& entry) {
  const bool is_letter = entry.kind == "letter";
  // Each conjunct is one member rule. Among them: `localDate` is present exactly for kind
  // "journal", `mood` exactly for kind "mood" and then within 1 to 5, `unlockAt` and `openedAt`
  // only on letters, plan steps only on goals, and a sealed-locked entry must have status
  // "sealed", which in turn needs `unlockAt`.
  const bool rules_hold =
      !attachments_invalid(entry) && is_canonical_uuid(entry.sync_version) && entry.revision >= 1 &&
      entry.updated_at >= entry.created_at && entry.local_date.has_value() == (entry.kind == "journal") &&
      entry.mood.has_value() == (entry.kind == "mood") && (!entry.mood || (*entry.mood >= 1 && *entry.mood <= 5)) &&
      std::ranges::find(kPrecisions, entry.occurred_precision) != std::end(kPrecisions) &&
      (!entry.ended_at || *entry.ended_at >= entry.occurred_at) &&
      (!entry.sealed_locked || entry.status == "sealed") && (entry.status != "sealed" || entry.unlock_at) &&
      (is_letter || (!entry.unlock_at && !entry.opened_at)) && (entry.kind == "goal" || entry.plan_steps.empty()) &&
      !parent_id_invalid(entry.parent_id, entry.id) && !local_date_invalid(entry.local_date) &&
      !client_request_id_invalid(entry.client_request_id) && !status_invalid(entry);
  if (!rules_hold) return unreadable();

  // A missing payload is the shape `withhold_sealed_letter` leaves; with no body to index, the
  // search text is emptied.
  if (!entry.payload) {
    if (!entry.sealed_locked) return unreadable();
    entry.search_text.clear();
  } else if (std::holds_alternative<E2ee>(*entry.payload)) {
    // A code of its own, so a caller can tell an encrypted entry from a malformed one.
    return cloud_fail(CloudErrorCode::E2eeRequired);
  } else {
    const Plaintext& plain = std::get<Plaintext>(*entry.payload);
    if (!is_body_format(plain.body_format)) return unreadable();
    auto text = body_text(plain.body, plain.body_format);
    if (!text) return unreadable();
    entry.search_text = std::move(*text);
  }

  if (plan_steps_invalid(entry.plan_steps, entry.id)) return unreadable();

  std::vector<std::string> names;
  std::vector<TagSpelling> spellings;
  names.reserve(entry.tags.size());
  spellings.reserve(entry.tags.size());
  for (const Tag& tag : entry.tags) {
    names.push_back(tag.display_name);
    // Each spelling views a name and key still held in `entry.tags`.
    spellings.push_back({tag.display_name, tag.tag_key ? std::optional<std::string_view>(*tag.tag_key) : std::nullopt});
  }
  auto normalized = normalize_tag_names(names);
  if (!normalized) return unreadable();
  // The first argument says whether normalisation kept one name per tag; when `keys` is none,
  // every rebuilt tag gets no key.
  const auto keys = tag_name_set(normalized->size() == entry.tags.size(), spellings);
  std::vector<Tag> tags;
  tags.reserve(normalized->size());
  for (std::string& name : *normalized) {
    std::optional<std::string> key;
    if (keys) {
      if (const auto it = keys->find(name); it != keys->end()) key = it->second;
    }
    tags.push_back({std::move(name), std::move(key)});
  }
  entry.tags = std::move(tags);  // the spellings point into the old list: it goes last
  return {};
}

}  // namespace

CloudStatusResult withhold_sealed_letter(Json& value, std::int64_t now) {
  if (!value.is_object() || !is_text(value, "recordType", "entry")) return {};
  const auto locked = value.find("sealedLocked");
  // Withholding cannot be decided without a boolean `sealedLocked`, so a missing or mistyped one
  // fails before anything reads the record.
  if (locked == value.end() || !locked->is_boolean()) return unreadable();
  bool withhold = locked->get<bool>();
  if (!withhold && is_text(value, "status", "sealed")) {
    const auto unlock_at = exact_integer(value, "unlockAt");
    // The unlock time must be strictly later than `now`: with now = 1000, unlockAt = 1500 is
    // withheld and unlockAt = 1000 is not. A missing or non-integer unlockAt withholds nothing
    // here.
    withhold = unlock_at && *unlock_at > now;
  }
  if (!withhold) return {};
  // The members are overwritten, not removed, so the required arrays still read and the result has
  // the payload-less, sealed-locked shape `check_entry` accepts.
  value["sealedLocked"] = true;
  value["payload"] = nullptr;
  value["tags"] = Json::array();
  value["planSteps"] = Json::array();
  value["attachments"] = Json::array();
  return {};
}

CloudResult<Record> parse_record(Json value, std::int64_t now) {
  // A still-sealed letter loses its content before the depth check and before any reading; a
  // failure here is passed on unchanged.
  if (auto withheld = withhold_sealed_letter(value, now); !withheld) return std::unexpected(withheld.error());
  if (!value.is_object() || nests_deeper_than(value, kMaxJsonDepth)) return unreadable();
  if (is_text(value, "recordType", "tombstone")) {
    auto tombstone = read_tombstone(value);
    // With deletedAt 10, a purgedAt of 10 passes and a purgedAt of 9 is refused.
    if (!tombstone || !is_canonical_uuid(tombstone->id) || tombstone->purged_at < tombstone->deleted_at) {
      return unreadable();
    }
    return Record{std::move(*tombstone)};
  }
  if (!is_text(value, "recordType", "entry")) return unreadable();
  const auto attachments = value.find("attachments");
  // Measured after withholding, so a withheld letter reports false, as do an absent, non-array or
  // empty member.
  const bool carries_attachments = attachments != value.end() && attachments->is_array() && !attachments->empty();
  auto entry = read_entry(value);
  if (!entry || !is_canonical_uuid(entry->id)) return unreadable();
  entry->carries_attachments = carries_attachments;
  if (auto checked = check_entry(*entry); !checked) return std::unexpected(checked.error());
  return Record{std::move(*entry)};
}

bool parent_id_invalid(const std::optional<std::string>& parent_id, std::string_view id) {
  return parent_id && (!is_canonical_uuid(*parent_id) || *parent_id == id);
}

bool local_date_invalid(const std::optional<std::string>& local_date) {
  if (!local_date) return false;
  // Non-ASCII bytes are refused first, so `parse_local_date` only ever sees ASCII text.
  const bool ascii = std::ranges::all_of(*local_date, [](char c) { return static_cast<unsigned char>(c) <= 127; });
  return !ascii || !parse_local_date(*local_date);
}

bool client_request_id_invalid(const std::optional<std::string>& client_request_id) {
  return client_request_id && !validate_client_request_id(*client_request_id);
}

bool plan_steps_invalid(std::span<const Step> steps, std::string_view entry_id) {
  std::set<std::string_view> seen;
  for (const Step& step : steps) {
    if (!is_canonical_uuid(step.id) || step.entry_id != entry_id) return true;
    if (!seen.insert(step.id).second) return true;
  }
  return false;
}

}  // namespace tw::wire
