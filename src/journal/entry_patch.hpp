#pragma once
// The patch of an entry update: every key is absent (keep), null (clear, where clearing is allowed) or a value
// (set). The update command reads it from its argument "patch"; the cloud's conflict resolution builds one from
// a local draft and reapplies it. Both hand it to `apply_entry_patch` (entry_writes.hpp), which writes it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "core/record_reader.hpp"

namespace tw {

// Integers are JSON integers in the signed 64-bit range. Null is refused by the writer (INVALID_INPUT "{key}
// can't be null") for every key except endedAt, unlockAt and parentId, where it clears.
struct UpdateEntryPatch {
  Patch<std::string> title;
  Patch<std::string> body;
  Patch<std::string> body_format;
  Patch<std::int64_t> occurred_at;
  Patch<std::string> occurred_precision;
  Patch<std::int64_t> ended_at;
  Patch<std::int64_t> mood;
  Patch<std::string> status;
  Patch<std::int64_t> unlock_at;
  Patch<bool> starred;
  Patch<std::string> parent_id;
  Patch<Json> meta;                       // an object; replaces the whole object
  Patch<std::vector<std::string>> tags;  // replaces the whole tag set

  bool operator==(const UpdateEntryPatch&) const = default;

  // Whether applying the patch would seal a letter: "status" is given as "sealed".
  bool seals() const { return status.has_value() && status.value == "sealed"; }
};

// Reads a patch from a JSON object, or from an array of at most 13 values in the order of the struct's members
// (missing trailing values count as absent), keeping absent, null and a value apart. An unknown key, a wrong
// value type or any other JSON value fails with INVALID_INPUT "json: {}" and the reader's message.
Result<UpdateEntryPatch> deserialize_update_entry_patch(const Json& value);

}  // namespace tw
