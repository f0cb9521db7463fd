#pragma once
// Strict reading of the commands' input records from a JSON value.
//
// A record is an object whose keys are the record's fields, or an array of exactly one value per field in
// field order. An unknown key is refused (repeated keys are refused earlier, by `parse_json`). Integers must be
// JSON integers within the signed 64-bit range (3.0 is refused). An optional field given as null counts as
// absent; patch fields keep absent, null and a value apart. Every failure is INVALID_INPUT "json: {}".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/json.hpp"

namespace tw {

// A patch field: absent (leave as is), null (clear) or a value (set).
template <class T>
struct Patch {
  enum class State { Absent, Null, Value };
  State state = State::Absent;
  T value{};

  static Patch absent() { return {}; }
  static Patch null() { return {State::Null, T{}}; }
  static Patch of(T v) { return {State::Value, std::move(v)}; }
  bool is_absent() const { return state == State::Absent; }
  bool is_null() const { return state == State::Null; }
  bool has_value() const { return state == State::Value; }
  bool operator==(const Patch&) const = default;
};

class RecordReader {
 public:
  // `record` names the record in messages, for example "CreateEntryInput" ("struct CreateEntryInput").
  // `fields` must outlive the reader.
  static Result<RecordReader> open(const Json& value, std::string_view record, std::span<const std::string_view> fields);

  // Required fields: a missing key fails with "missing field `name`"; null fails as a wrong type.
  Result<std::string> text(std::string_view field) const;
  Result<std::int64_t> integer(std::string_view field) const;
  Result<bool> boolean(std::string_view field) const;
  Result<double> number(std::string_view field) const;

  // Optional fields: missing or null give nullopt.
  Result<std::optional<std::string>> opt_text(std::string_view field) const;
  Result<std::optional<std::int64_t>> opt_integer(std::string_view field) const;
  Result<std::optional<bool>> opt_boolean(std::string_view field) const;
  Result<std::optional<double>> opt_number(std::string_view field) const;
  // Any JSON value except null.
  Result<std::optional<Json>> opt_value(std::string_view field) const;
  // A JSON object (any members).
  Result<std::optional<Json>> opt_object(std::string_view field) const;
  Result<std::optional<std::vector<std::string>>> opt_text_list(std::string_view field) const;

  // Patch fields.
  Result<Patch<std::string>> patch_text(std::string_view field) const;
  Result<Patch<std::int64_t>> patch_integer(std::string_view field) const;
  Result<Patch<bool>> patch_boolean(std::string_view field) const;
  Result<Patch<double>> patch_number(std::string_view field) const;
  Result<Patch<Json>> patch_object(std::string_view field) const;
  Result<Patch<std::vector<std::string>>> patch_text_list(std::string_view field) const;

 private:
  RecordReader(std::string_view record, std::span<const std::string_view> fields) : record_(record), fields_(fields) {}
  // The value of a field, or null when the key is missing.
  const Json* find(std::string_view field) const;
  AppError missing(std::string_view field) const;

  std::string_view record_;
  std::span<const std::string_view> fields_;
  std::vector<const Json*> values_;  // one per field, nullptr when missing
};

// Reads one field into `target`, keeping the first failure in `error`; once a read has failed the later ones
// are skipped, so a record reports its first fault in field order.
template <class T>
void read_field(Result<T> read, T& target, std::optional<AppError>& error) {
  if (error) return;
  if (!read) {
    error = std::move(read.error());
    return;
  }
  target = std::move(*read);
}

// Readers of single JSON values, shared with the record reader. `expected` names the wanted type in messages.
Result<std::string> json_as_text(const Json& value);
Result<std::int64_t> json_as_integer(const Json& value);
Result<bool> json_as_boolean(const Json& value);
Result<double> json_as_number(const Json& value);

}  // namespace tw
