/*
 * Matches a JSON object's keys, or an array's positions, against a fixed field list in
 * RecordReader::open and keeps one pointer per field into the given value, so that value must
 * outlive the reader. The typed getters look a field up through find and pass its JSON to one of
 * the json_as_* readers: directly for required fields, through optional_of for optional ones, or
 * through patch_of for patch fields. Every failure, from open or from a getter, is built by
 * json_error and so carries the "json: " prefix.
 */
#include "core/record_reader.hpp"

#include <algorithm>
#include <limits>

namespace tw {

namespace {

AppError json_error(std::string message) { return AppError::invalid_input("json: " + message); }

AppError invalid_type(const Json& value, std::string_view expected) {
  return json_error("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

// Missing (nullptr) and JSON null both give an empty optional; only a present non-null value
// reaches `read`, whose failure is passed on unchanged.
template <class T, class Read>
Result<std::optional<T>> optional_of(const Json* value, Read read) {
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto got = read(*value);
  if (!got) return fail(got.error());
  return std::optional<T>(std::move(*got));
}

// Unlike optional_of, keeps three outcomes apart: nullptr means the key was absent, JSON null
// means clear, and anything else must pass `read`.
template <class T, class Read>
Result<Patch<T>> patch_of(const Json* value, Read read) {
  if (value == nullptr) return Patch<T>::absent();
  if (value->is_null()) return Patch<T>::null();
  auto got = read(*value);
  if (!got) return fail(got.error());
  return Patch<T>::of(std::move(*got));
}

Result<Json> as_object(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "a map"));
  return value;
}

// Stops at the first item that is not a string and reports json_as_text's error for it; an empty
// array gives an empty list.
Result<std::vector<std::string>> as_text_list(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto text = json_as_text(item);
    if (!text) return fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

Result<std::string> json_as_text(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// nlohmann can hold a non-negative integer as unsigned, so both integer kinds are checked; a float
// such as 3.0 is neither and falls through to the type error.
Result<std::int64_t> json_as_integer(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // An unsigned value above INT64_MAX, e.g. 9223372036854775808, is a range error rather than a
    // type error.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(json_error("invalid value: integer `" + value.dump() + "`, expected i64"));
    }
    return static_cast<std::int64_t>(u);
  }
  return fail(invalid_type(value, "i64"));
}

Result<bool> json_as_boolean(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<double> json_as_number(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return fail(invalid_type(value, "f64"));
}

Result<RecordReader> RecordReader::open(const Json& value, std::string_view record,
                                        std::span<const std::string_view> fields) {
  // Every slot starts as nullptr, so a field that the object leaves out reads as missing.
  RecordReader reader(record, fields);
  reader.values_.assign(fields.size(), nullptr);
  const std::string expected = "struct " + std::string(record);
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // Each key is found by linear search in the field list; a key outside the list fails the
      // whole record at once and lists all fields, e.g. fields id and title give "expected one of
      // `id`, `title`".
      const auto it = std::find(fields.begin(), fields.end(), key);
      if (it == fields.end()) {
        std::string names;
        for (const auto& field : fields) names += (names.empty() ? "`" : ", `") + std::string(field) + "`";
        return fail(json_error("unknown field `" + key + "`, expected one of " + names));
      }
      // The slot index is the key's position in `fields`, the same position that find later
      // computes from the field name.
      reader.values_[static_cast<std::size_t>(it - fields.begin())] = &member;
    }
    return reader;
  }
  if (value.is_array()) {
    // The array form has no optional slots: it must carry exactly one element per field, nulls
    // included, so every pointer set below is non-null.
    if (value.size() != fields.size()) {
      return fail(json_error("invalid length " + std::to_string(value.size()) + ", expected " + expected + " with " +
                             std::to_string(fields.size()) + " elements"));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) reader.values_[i] = &value[i];
    return reader;
  }
  return fail(invalid_type(value, expected));
}

// Returns nullptr both for a name that is not in the field list and for a field that the object
// left out; a JSON null comes back as a pointer to that null.
const Json* RecordReader::find(std::string_view field) const {
  const auto it = std::find(fields_.begin(), fields_.end(), field);
  if (it == fields_.end()) return nullptr;
  return values_[static_cast<std::size_t>(it - fields_.begin())];
}

AppError RecordReader::missing(std::string_view field) const {
  return json_error("missing field `" + std::string(field) + "`");
}

// Required readers fail as missing only on nullptr; a present null reaches json_as_text and fails
// there as a wrong type.
Result<std::string> RecordReader::text(std::string_view field) const {
  const Json* value = find(field);
  if (value == nullptr) return fail(missing(field));
  return json_as_text(*value);
}

Result<std::int64_t> RecordReader::integer(std::string_view field) const {
  const Json* value = find(field);
  if (value == nullptr) return fail(missing(field));
  return json_as_integer(*value);
}

Result<bool> RecordReader::boolean(std::string_view field) const {
  const Json* value = find(field);
  if (value == nullptr) return fail(missing(field));
  return json_as_boolean(*value);
}

Result<double> RecordReader::number(std::string_view field) const {
  const Json* value = find(field);
  if (value == nullptr) return fail(missing(field));
  return json_as_number(*value);
}

Result<std::optional<std::string>> RecordReader::opt_text(std::string_view field) const {
  return optional_of<std::string>(find(field), json_as_text);
}
Result<std::optional<std::int64_t>> RecordReader::opt_integer(std::string_view field) const {
  return optional_of<std::int64_t>(find(field), json_as_integer);
}
Result<std::optional<bool>> RecordReader::opt_boolean(std::string_view field) const {
  return optional_of<bool>(find(field), json_as_boolean);
}
Result<std::optional<double>> RecordReader::opt_number(std::string_view field) const {
  return optional_of<double>(find(field), json_as_number);
}
// This identity reader copies out any present value, but null still becomes nullopt through
// optional_of.
Result<std::optional<Json>> RecordReader::opt_value(std::string_view field) const {
  return optional_of<Json>(find(field), [](const Json& v) -> Result<Json> { return v; });
}
Result<std::optional<Json>> RecordReader::opt_object(std::string_view field) const {
  return optional_of<Json>(find(field), as_object);
}
Result<std::optional<std::vector<std::string>>> RecordReader::opt_text_list(std::string_view field) const {
  return optional_of<std::vector<std::string>>(find(field), as_text_list);
}

Result<Patch<std::string>> RecordReader::patch_text(std::string_view field) const {
  return patch_of<std::string>(find(field), json_as_text);
}
Result<Patch<std::int64_t>> RecordReader::patch_integer(std::string_view field) const {
  return patch_of<std::int64_t>(find(field), json_as_integer);
}
Result<Patch<bool>> RecordReader::patch_boolean(std::string_view field) const {
  return patch_of<bool>(find(field), json_as_boolean);
}
Result<Patch<double>> RecordReader::patch_number(std::string_view field) const {
  return patch_of<double>(find(field), json_as_number);
}
Result<Patch<Json>> RecordReader::patch_object(std::string_view field) const {
  return patch_of<Json>(find(field), as_object);
}
Result<Patch<std::vector<std::string>>> RecordReader::patch_text_list(std::string_view field) const {
  return patch_of<std::vector<std::string>>(find(field), as_text_list);
}

}  // namespace tw
