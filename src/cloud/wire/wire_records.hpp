#pragma once
// The records the sync service exchanges: a live entry (`wire::Entry`) or a tombstone for an entry deleted and
// purged on the service. Every record the program receives passes through `parse_record`, which first withholds
// the content of a letter that is still sealed (so no caller ever holds it), then reads and checks the record.
//
// Reading rules of every object here: keys in any order (the tag `recordType` too), unknown keys ignored, no
// conversion between JSON types, integers are JSON integers within the signed 64-bit range, an optional member is
// none when missing or null, a required one may be neither, and an array member may never be null. A record whose
// arrays and objects nest deeper than `kMaxJsonDepth` is refused too. Every fault is CLOUD_REPLY with its fixed
// message; the one other failure is E2EE_REQUIRED, for an encrypted payload.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/base/errors.hpp"
#include "cloud/wire/remote_attachment.hpp"
#include "core/json.hpp"

namespace tw::wire {

struct Tag {
  std::string display_name;
  std::optional<std::string> tag_key;  // its form is not checked
  bool operator==(const Tag&) const = default;
};

// A plan step of a goal.
struct Step {
  std::string id;
  std::string entry_id;
  std::string title;
  std::optional<std::int64_t> done_at;
  std::optional<std::int64_t> due_at;
  double position = 0.0;  // any JSON number on the wire
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const Step&) const = default;
};

// Payload, tagged by `mode`: "plaintext" or "e2ee" (whose other members are ignored).
struct Plaintext {
  std::string body;
  std::string body_format;  // "plain", "markdown", "html" or "prosemirror" in a read record
  Json meta = Json::object();  // keys in ascending byte order; values any JSON
  bool operator==(const Plaintext&) const = default;
};
struct E2ee {
  bool operator==(const E2ee&) const = default;
};
using Payload = std::variant<Plaintext, E2ee>;

// The members in the order the record writers emit them.
struct Entry {
  std::string id;
  std::string kind;
  std::string dimension;
  std::int64_t revision = 0;
  std::string sync_version;
  std::string title;
  std::int64_t occurred_at = 0;
  std::string occurred_precision;
  std::optional<std::int64_t> ended_at;
  std::optional<std::string> local_date;
  std::optional<std::int64_t> mood;
  std::optional<std::string> status;
  std::optional<std::int64_t> unlock_at;
  std::optional<std::int64_t> opened_at;
  bool starred = false;
  std::optional<std::string> parent_id;
  std::optional<std::string> client_request_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;  // set while the entry is in the cloud trash
  bool sealed_locked = false;
  std::optional<Payload> payload;  // none only for a withheld letter
  std::vector<Tag> tags;           // normalised names in byte order
  std::vector<Step> plan_steps;
  std::vector<Remote> attachments;

  // Never on the wire; set by `parse_record`.
  std::string search_text;           // the body's plain search text; empty without a payload
  bool carries_attachments = false;  // the received `attachments` was a non-empty array (after withholding)

  bool operator==(const Entry&) const = default;
};

struct Tombstone {
  std::string id;
  std::string kind;
  std::int64_t deleted_at = 0;
  std::int64_t purged_at = 0;
  bool operator==(const Tombstone&) const = default;
};

// Tagged by `recordType`: "entry" or "tombstone".
using Record = std::variant<Entry, Tombstone>;

// Reads one record. The value is taken over: whatever happens, nothing of it stays with the caller, and a failed
// reading leaves no partial record. `now` (Unix ms) decides which sealed letters are still sealed; callers say
// which clock they pass (the pull passes the latest server time it has received).
CloudResult<Record> parse_record(Json value, std::int64_t now);

// Removes, in place, the content of a letter that is still sealed: an entry object (`recordType` exactly "entry")
// whose `sealedLocked` is true, or whose `status` is "sealed" with an integer `unlockAt` later than `now`, gets
// `sealedLocked` true, `payload` null and empty `tags`, `planSteps` and `attachments`; nothing else changes.
// An entry object without a boolean `sealedLocked` fails with CLOUD_REPLY. Anything else is left alone.
CloudStatusResult withhold_sealed_letter(Json& value, std::int64_t now);

// The small rules the reader shares with other checks of entries.
// True when a parent id is given and is not a canonical UUID, or equals `id` byte for byte.
bool parent_id_invalid(const std::optional<std::string>& parent_id, std::string_view id);
// True when a local day is given and holds a byte above 127 or is no valid "YYYY-MM-DD" day.
bool local_date_invalid(const std::optional<std::string>& local_date);
// True when a client request id is given and is not 8 to 128 characters long.
bool client_request_id_invalid(const std::optional<std::string>& client_request_id);
// True when a step id is not a canonical UUID, a step belongs to another entry, or a step id repeats.
bool plan_steps_invalid(std::span<const Step> steps, std::string_view entry_id);

}  // namespace tw::wire
