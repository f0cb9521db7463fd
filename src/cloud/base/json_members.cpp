/*
 * Reads the members of one JSON object through a single reader that records faults instead of
 * stopping: each typed read returns a default value (empty text, 0, false, 0.0, an empty object or
 * nullptr) and clears `ok_` when the member is missing, null or of the wrong type, so a caller
 * reads every member and then checks `ok()` once. `present` is the shared lookup, `required` adds
 * the fault for absence, and the optional reads treat absence as none but a wrong type as a fault.
 */
#include "cloud/base/json_members.hpp"

#include "core/record_reader.hpp"

namespace tw {

namespace {

// The read value, or `fallback` with `ok` cleared.
template <class T>
T take(Result<T> read, bool& ok, T fallback = T{}) {
  if (!read) {
    ok = false;
    return fallback;
  }
  return std::move(*read);
}

}  // namespace

const Json* JsonMembers::present(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto it = object_.find(key);
  // A null member counts as absent here, which is what lets optional reads treat null as none.
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* JsonMembers::required(std::string_view key) {
  const Json* value = present(key);
  if (value == nullptr) ok_ = false;
  return value;
}

std::string JsonMembers::text(std::string_view key) {
  const Json* value = required(key);
  return value == nullptr ? std::string() : take(json_as_text(*value), ok_);
}

std::optional<std::string> JsonMembers::opt_text(std::string_view key) {
  const Json* value = present(key);
  if (value == nullptr) return std::nullopt;
  // A present value that is not a string is a fault even though the member itself is optional.
  if (!value->is_string()) {
    ok_ = false;
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::int64_t JsonMembers::integer(std::string_view key) {
  const Json* value = required(key);
  return value == nullptr ? 0 : take(json_as_integer(*value), ok_);
}

std::optional<std::int64_t> JsonMembers::opt_integer(std::string_view key) {
  const Json* value = present(key);
  if (value == nullptr) return std::nullopt;
  auto read = json_as_integer(*value);
  if (!read) {
    ok_ = false;
    return std::nullopt;
  }
  return *read;
}

bool JsonMembers::boolean(std::string_view key) {
  const Json* value = required(key);
  return value == nullptr ? false : take(json_as_boolean(*value), ok_);
}

double JsonMembers::number(std::string_view key) {
  const Json* value = required(key);
  return value == nullptr ? 0.0 : take(json_as_number(*value), ok_);
}

Json JsonMembers::object(std::string_view key) {
  const Json* value = required(key);
  // A present value of another type, such as an array, is a fault too, and the empty object keeps
  // the return shape.
  if (value == nullptr || !value->is_object()) {
    ok_ = false;
    return Json::object();
  }
  return *value;
}

// Does not use `present`, because that folds null into absent, while here null must be a fault and
// only a truly missing key may be allowed.
const Json* JsonMembers::array(std::string_view key, bool is_required) {
  if (!object_.is_object()) {
    ok_ = false;
    return nullptr;
  }
  const auto it = object_.find(key);
  if (it == object_.end()) {
    if (is_required) ok_ = false;
    return nullptr;
  }
  if (!it->is_array()) {
    ok_ = false;  // null included
    return nullptr;
  }
  return &*it;
}

}  // namespace tw
