#pragma once
// Writes JSON text straight into a string, byte for byte as `json_text` writes the same value built as a DOM
// (compact, non-ASCII as UTF-8, control characters escaped as nlohmann escapes them, ill-formed UTF-8 replaced by
// U+FFFD), without building the DOM. For replies with many records, such as pages of entry summaries.
//
// Commas are placed by the writer: a value or a key written after another value in the same object or array is
// preceded by one. The caller keeps keys and values paired and objects and arrays balanced.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tw {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member name, followed by its value.
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(std::int64_t value);
  void boolean(bool value);
  void null();
  // A floating-point number as json_text writes it ("1.0", "0.5", "1e+20").
  void real(double value);
  // A whole value, through json_text.
  void value(const Json& value);
  void value(const OrderedJson& value);

  void optional(const std::optional<std::int64_t>& value) { value ? integer(*value) : null(); }
  void optional(const std::optional<std::string>& value) { value ? string(*value) : null(); }

 private:
  void separate();

  std::string& out_;
  bool comma_ = false;  // a value was written at this level, so the next one needs a comma
};

}  // namespace tw
