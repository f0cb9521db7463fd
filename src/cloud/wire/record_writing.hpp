#pragma once
// Writing the sync service's records back out, and binding a record to its local entry.
//
// Texts are compact JSON (no white space) in the format the program stores and compares as text: a record's
// members in declaration order, `meta` members in ascending byte order of their names, strings escaped as
// `JsonWriter` escapes them (`"` and `\`, \b \t \n \f \r, every other control character as \u00xx, everything
// else as its UTF-8 bytes), integers in decimal, doubles in the shortest form that reads back with a whole
// number keeping ".0" (2 is "2.0"), a double that is not finite as null. Conflict identities are renewed when
// a stored projection's text changes, so these choices are part of the stored format.
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/wire/wire_records.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "db/sqlite.hpp"

namespace tw::wire {

// The compact text of a record: `recordType` first, then every member in declaration order; optional members
// that are none are null, a tag without a key has no `tagKey` member. `search_text` and `carries_attachments`
// are not written.
std::string record_to_json(const Record& record);

// An entry as a JSON value, for comparisons: the same members and values as `record_to_json` (no
// `recordType`), keys in ascending byte order. Plan-step and attachment positions are always doubles.
Json entry_to_value(const Entry& entry);

// The local `entries` columns `body`, `body_format` and `meta` of an entry. Without a plaintext payload (a
// withheld letter, an encrypted payload): "", "plain" and "{}".
struct PayloadColumns {
  std::string body;
  std::string body_format;
  std::string meta;
  bool operator==(const PayloadColumns&) const = default;
};
PayloadColumns payload_columns(const Entry& entry);

// The member `meta` (its name, then `write_meta_object`) and the object writer behind it: an opening brace, the
// members by ascending name, a closing brace. `meta` must be a JSON object; an empty one gives {}.
void write_meta_field(JsonWriter& writer, const Json& meta);
void write_meta_object(JsonWriter& writer, const Json& meta);

// Binds a record to the local entry that mirrors it in `cloud_entry_map`, inside the caller's open
// transaction. A new row takes the local id, kind and a clean `dirty`; an existing row keeps its local id and
// kind and becomes clean (the local copy is in step with the record). `withheld` is set for a locked letter
// unless the entry went to the service without its body during the first import. Any SQL failure, including a
// local id already bound to another remote id, is IO.
CloudStatusResult upsert_entry_map(sql::Connection& conn, const Entry& entry, std::string_view local_id,
                                   bool import_body_omitted);

}  // namespace tw::wire
