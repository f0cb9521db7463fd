/*
 * Compares cloud JSON records with local entries by value. `json_values_equal` sorts each value
 * into a Kind, keeping integers apart from doubles, and recurses through arrays and objects.
 * `member_of` turns a missing member into one shared null, so absent and null compare alike.
 * `record_matches_action` renders the entry through `entry_to_value` and compares the action's
 * fields against that value. In full mode it then compares the payload, tags and plan steps; in
 * shell mode it compares revision and times instead and requires an empty body.
 */
#include "cloud/wire/record_compare.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "cloud/wire/record_writing.hpp"

namespace tw::wire {

namespace {

// A single static null returned by reference, so a missing member needs no temporary and the
// reference stays valid.
const Json kNull = nullptr;

const Json& member_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool is_integer(const Json& value) { return value.is_number_integer(); }  // signed or unsigned

bool integers_equal(const Json& a, const Json& b) {
  // nlohmann reads non-negative integers as unsigned and builds others as signed; both are integers here.
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  // With mixed signedness the values are equal only when the signed side is non-negative and
  // matches. Signed -1 never equals unsigned 18446744073709551615, even though their bits agree.
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const auto signed_value = s.get<std::int64_t>();
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

// The JSON kind of a value, with integers and doubles apart.
enum class Kind { Null, Boolean, Integer, Double, String, Array, Object, Binary, Other };

// Integers are tested before floats, so 1 is Integer and 1.0 is Double, and the two kinds never
// compare equal.
Kind kind_of(const Json& value) {
  if (value.is_null()) return Kind::Null;
  if (value.is_boolean()) return Kind::Boolean;
  if (is_integer(value)) return Kind::Integer;
  if (value.is_number_float()) return Kind::Double;
  if (value.is_string()) return Kind::String;
  if (value.is_array()) return Kind::Array;
  if (value.is_object()) return Kind::Object;
  if (value.is_binary()) return Kind::Binary;
  return Kind::Other;
}

// The pointer refers into `value` and is null when `value` has no planSteps array.
const std::vector<Json>* steps_of(const Json& value) {
  const Json& steps = member_of(value, "planSteps");
  return steps.is_array() ? &steps.get_ref<const Json::array_t&>() : nullptr;
}

}  // namespace

bool json_values_equal(const Json& a, const Json& b) {
  const Kind kind = kind_of(a);
  if (kind != kind_of(b)) return false;
  switch (kind) {
    case Kind::Null: return true;
    case Kind::Boolean: return a.get<bool>() == b.get<bool>();
    case Kind::Integer: return integers_equal(a, b);
    case Kind::Double: return a.get<double>() == b.get<double>();
    case Kind::String: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Kind::Array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      // Equal sizes, plus every key of `a` being found in `b` with an equal value, means the key
      // sets agree whatever the order.
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        const auto it = b.find(key);
        if (it == b.end() || !json_values_equal(value, *it)) return false;
      }
      return true;
    }
    case Kind::Binary: return a.get_binary() == b.get_binary();
    // Values of unknown kind always differ, even from themselves.
    case Kind::Other: return false;
  }
  return false;
}

bool same_member(const Json& a, const Json& b, std::string_view key) {
  return json_values_equal(member_of(a, key), member_of(b, key));
}

bool same_texts(std::span<const std::string> a, std::span<const std::string> b, std::size_t count) {
  // This guard comes before `std::equal`, which would otherwise read past the end of a shorter
  // list.
  if (a.size() < count || b.size() < count) return false;
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(count), b.begin());
}

std::vector<std::string> collect_text_values(const Json* array) {
  std::vector<std::string> texts;
  if (array == nullptr || !array->is_array()) return texts;
  // Non-string elements are dropped without notice, so ["a", 1] gives one text.
  for (const Json& element : *array) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

bool same_plan_steps(std::span<const Json> steps, const Json& value) {
  // An empty list is true even when `value` has no planSteps at all.
  if (steps.empty()) return true;
  const auto* remote_steps = steps_of(value);
  if (remote_steps == nullptr) return false;
  static constexpr std::string_view kCompared[] = {"id", "title", "doneAt", "dueAt", "position", "createdAt"};
  // Each local step needs some remote step that matches on all six keys. A remote step may serve
  // several local steps, and extra remote steps are ignored, so callers check the counts
  // themselves.
  return std::ranges::all_of(steps, [&](const Json& step) {
    return std::ranges::any_of(*remote_steps, [&](const Json& remote) {
      return std::ranges::all_of(kCompared, [&](std::string_view key) { return same_member(step, remote, key); });
    });
  });
}

bool same_remote(std::span<const Remote> list, const Remote& remote) {
  return std::ranges::any_of(list, [&](const Remote& other) {
    // Both projections must agree on identity, stored bytes and codec, plus whatever
    // `attachment_fields_equal` compares.
    return other.id == remote.id && other.entry_id == remote.entry_id && other.blob_id == remote.blob_id &&
           other.object_key == remote.object_key && other.sha256 == remote.sha256 && other.codec == remote.codec &&
           other.blob_state == remote.blob_state && attachment_fields_equal(other, remote);
  });
}

bool record_matches_action(const Json& action, const Entry& entry, bool shell_mode) {
  // The entry is rendered by the same writer used for sending, so its members carry wire names and
  // wire types.
  const Json value = entry_to_value(entry);
  static constexpr std::string_view kFields[] = {
      "kind",    "title",    "occurredAt", "occurredPrecision", "endedAt",         "localDate", "mood",
      "status",  "unlockAt", "openedAt",   "starred",           "parentId",        "clientRequestId", "deletedAt",
  };
  const auto same = [&](std::string_view key) { return same_member(action, value, key); };
  // Each listed field is compared with missing treated as null, so an action lacking "mood"
  // matches an entry whose mood is null.
  if (!std::ranges::all_of(kFields, same)) return false;

  if (shell_mode) {
    // In shell mode, revision and times must also agree, since they are all the service received.
    if (!same("revision") || !same("createdAt") || !same("updatedAt")) return false;
    // A sealed-locked entry matches without any body test.
    if (entry.sealed_locked) return true;
    // A shell carries no body: the record matches only while it has none either.
    return payload_columns(entry) == PayloadColumns{"", "plain", "{}"};
  }

  // Outside shell mode, a locked entry never matches.
  if (entry.sealed_locked) return false;
  if (!same("payload")) return false;

  // Only the action's string tags count. They are sorted and then compared with the entry's
  // display names in stored order. For example, action ["b","a"] becomes ["a","b"], which matches
  // only an entry whose tags are "a" then "b".
  std::vector<std::string> tags = collect_text_values(&member_of(action, "tags"));
  if (tags.size() >= 2) std::ranges::sort(tags);
  if (tags.size() != entry.tags.size()) return false;
  std::vector<std::string> entry_tags;
  entry_tags.reserve(entry.tags.size());
  for (const Tag& tag : entry.tags) entry_tags.push_back(tag.display_name);
  if (!same_texts(tags, entry_tags, tags.size())) return false;

  const Json& steps = member_of(action, "planSteps");
  const std::span<const Json> action_steps =
      steps.is_array() ? std::span<const Json>(steps.get_ref<const Json::array_t&>()) : std::span<const Json>();
  // The counts must agree first, because `same_plan_steps` only looks for one counterpart per
  // local step.
  if (action_steps.size() != entry.plan_steps.size()) return false;
  return same_plan_steps(action_steps, value);
}

}  // namespace tw::wire
