#pragma once
// What the first import sends of a local entry or tombstone, and whether the service may take it.
//
// A payload is a key-ordered JSON object (`json_text` makes its compact stored text). An entry's payload holds
// the entry's fields, its tag names (display name, else the tag's own name; byte order), its plan steps without
// "entryId" and its content {"mode", "body", "bodyFormat", "meta"}. A sealed letter still locked at the seal time
// goes as a shell, without "payload" and "tags" (its words follow once the cloud serves it unlocked); one whose
// unlock time has passed goes whole, as every other entry, so the cloud holds its words from the start. A tombstone's payload is {"deletedAt", "id", "kind"}. Tier 0 is a tombstone, 1 an entry
// without a parent, 2 one with a parent: the batches send them in that order.
//
// Everything runs inside the caller's transaction and writes nothing. Unreadable local data is IO.
#include <cstdint>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace tw {

struct ImportProjection {
  int tier = 1;
  bool body_omitted = false;  // a sealed letter's shell
  Json payload;
};

// The time a letter's seal is judged at: the earlier of the device's clock and the service's as last measured, so
// a letter goes whole only once both see its unlock time passed.
std::int64_t import_seal_time(std::int64_t now, std::int64_t server_offset_ms);

// The payload of the local entry `entry_id` (IO when it cannot be loaded); a sealed letter is a shell while its
// unlock time lies after `seal_time`.
CloudResult<ImportProjection> import_payload_for_entry(sql::Connection& conn, std::string_view entry_id,
                                                       std::int64_t seal_time);
// The payload of a local tombstone, tier 0.
ImportProjection tombstone_import_payload(std::string_view id, std::string_view kind, std::int64_t deleted_at);

// Whether the service may take `payload`: a canonical id; a tombstone with an integer "deletedAt" within
// ±(2^53 - 1); an entry whose local row has a known kind pair, a revision and times within the safe integer
// range, a canonical parent id, a readable body, tags unique once trimmed and lower-cased, and plan steps with
// canonical ids. A payload without a text "id" is IO (it cannot have been written by this program).
CloudResult<bool> validate_import_payload(sql::Connection& conn, const Json& payload);

// Whether the entry now projects to another payload than the stored text (true when the entry is gone). The
// entry is projected whole: a shell goes up dirty whatever this answers.
CloudResult<bool> import_payload_changed(sql::Connection& conn, std::string_view entry_id,
                                         std::string_view stored_payload);

}  // namespace tw
