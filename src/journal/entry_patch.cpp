/*
 * Turns a JSON patch, given as an object or as a positional array, into an UpdateEntryPatch. An
 * array is first rebuilt into an object keyed by kPatchFields, so both forms pass through one
 * RecordReader opened with the same key list. All thirteen fields are then read into their Patch
 * members, and the shared error slot is checked only after the last read.
 */
#include "journal/entry_patch.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace tw {

namespace {

// The order is the array form's positions: element 0 is title and element 12 is tags. The same
// list is the key set handed to the reader.
constexpr std::array<std::string_view, 13> kPatchFields = {
    "title", "body",     "bodyFormat", "occurredAt", "occurredPrecision", "endedAt", "mood",
    "status", "unlockAt", "starred",    "parentId",   "meta",              "tags"};

// The array form names its values by position; a shorter array leaves the trailing keys absent, which an
// object with only the given keys expresses exactly.
Result<Json> patch_as_object(const Json& value) {
  // Any non-array value, object or not, passes on unchanged and is judged by the reader.
  if (!value.is_array()) return value;
  // For example, 14 elements fail with "json: invalid length 14, expected fewer elements in
  // array", while 13 or fewer fit.
  if (value.size() > kPatchFields.size()) {
    return fail(invalid_input("json: invalid length " + std::to_string(value.size()) +
                              ", expected fewer elements in array"));
  }
  Json object = Json::object();
  // For example, ["x", null] becomes {"title": "x", "body": null}, so a JSON null stays a null and
  // is not turned into an absent key.
  for (std::size_t i = 0; i < value.size(); ++i) object[std::string(kPatchFields[i])] = value[i];
  return object;
}

}  // namespace

Result<UpdateEntryPatch> deserialize_update_entry_patch(const Json& value) {
  auto object = patch_as_object(value);
  if (!object) return fail(std::move(object.error()));
  auto reader = RecordReader::open(*object, "UpdateEntryPatch", kPatchFields);
  if (!reader) return fail(std::move(reader.error()));
  UpdateEntryPatch patch;
  std::optional<AppError> error;
  read_field(reader->patch_text("title"), patch.title, error);
  read_field(reader->patch_text("body"), patch.body, error);
  read_field(reader->patch_text("bodyFormat"), patch.body_format, error);
  read_field(reader->patch_integer("occurredAt"), patch.occurred_at, error);
  read_field(reader->patch_text("occurredPrecision"), patch.occurred_precision, error);
  read_field(reader->patch_integer("endedAt"), patch.ended_at, error);
  read_field(reader->patch_integer("mood"), patch.mood, error);
  read_field(reader->patch_text("status"), patch.status, error);
  read_field(reader->patch_integer("unlockAt"), patch.unlock_at, error);
  read_field(reader->patch_boolean("starred"), patch.starred, error);
  read_field(reader->patch_text("parentId"), patch.parent_id, error);
  read_field(reader->patch_object("meta"), patch.meta, error);
  read_field(reader->patch_text_list("tags"), patch.tags, error);
  // Only the single error held in the slot is returned.
  if (error) return fail(std::move(*error));
  return patch;
}

}  // namespace tw
