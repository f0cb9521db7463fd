#pragma once
// Member-by-member reading of the objects the sync service sends (records, attachment projections): keys in any
// order, unknown keys ignored, no conversion between JSON types. A required member that is missing or null is a
// fault; an optional one that is missing or null reads as none. Integers must be JSON integers within the
// signed 64-bit range (1.0 and 1e3 are refused); a "number" is any JSON number, held as a double.
//
// The reader remembers that something failed instead of stopping: a caller reads all members, then asks `ok()`
// once, since every fault of these objects means the same thing to it (the object is unreadable).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tw {

class JsonMembers {
 public:
  // A value that is not an object makes every read fail.
  explicit JsonMembers(const Json& object) : object_(object), ok_(object.is_object()) {}

  std::string text(std::string_view key);
  std::optional<std::string> opt_text(std::string_view key);
  std::int64_t integer(std::string_view key);
  std::optional<std::int64_t> opt_integer(std::string_view key);
  bool boolean(std::string_view key);
  double number(std::string_view key);
  // A required JSON object (any members); a copy of it.
  Json object(std::string_view key);
  // An array member: null is a fault even where the member may be absent. A missing member gives nullptr when
  // `required` is false.
  const Json* array(std::string_view key, bool required = true);
  // Any member that is present and not null, else nullptr.
  const Json* present(std::string_view key) const;

  bool ok() const { return ok_; }
  // Marks the object unreadable (a rule the caller checks beyond the member types).
  void fault() { ok_ = false; }

 private:
  const Json* required(std::string_view key);

  const Json& object_;
  bool ok_;
};

}  // namespace tw
