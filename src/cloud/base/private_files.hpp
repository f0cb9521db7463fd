#pragma once
// The records of the private cloud files: `Settings` (settings.json) and `Session` with its `Lease` and
// `CloudProfile` (the plaintext of session.bin), their strict readers and their compact writers.
//
// Reading: one JSON value with only white space around it, at most 128 levels deep; keys in any order; unknown
// keys skipped; a key given twice is an error (only the project keys of `revoked` may repeat: the later array
// wins); UUIDs in any of the parser's text forms; booleans only true/false; integers within 64 bits. Any fault
// makes the whole file unreadable.
// Writing: compact, keys in the declared order, UUIDs lower-case hyphenated, `revoked` sorted.
// Tokens and the lease proof are wiped when a record holding them goes away.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"

namespace tw {

inline constexpr std::string_view kDeviceLabel = "Linux";  // the label this device shows the user as "本机设备"

enum class ContentMode { Plaintext, E2ee };
// "plaintext" or "e2ee" exactly; anything else is none.
std::optional<ContentMode> parse_content_mode(std::string_view text);
std::string_view content_mode_text(ContentMode mode);

struct CloudProfile {
  std::string uid;
  std::string username;
  bool operator==(const CloudProfile&) const = default;
};

struct Lease {
  UuidBytes lease_id{};
  std::string lease_proof;  // secret
  std::int64_t lease_until = 0;
  UuidBytes head_cursor{};
  UuidBytes floor_cursor{};
  std::int64_t server_offset_ms = 0;
  ContentMode content_mode = ContentMode::Plaintext;

  Lease() = default;
  Lease(const Lease&) = default;
  Lease(Lease&&) = default;
  Lease& operator=(const Lease&) = default;
  Lease& operator=(Lease&&) = default;
  ~Lease();
};

struct Session {
  std::string project;
  UuidBytes device_id{};
  UuidBytes account_id{};
  std::string access_token;   // secret
  std::string refresh_token;  // secret
  std::int64_t expires_at = 0;
  std::optional<CloudProfile> profile;
  bool profile_missing_confirmed = false;
  std::optional<Lease> lease;
  bool needs_reconciliation = true;

  Session() = default;
  Session(const Session&) = default;
  Session(Session&&) = default;
  Session& operator=(const Session&) = default;
  Session& operator=(Session&&) = default;
  ~Session();
};

struct Settings {
  UuidBytes device_id{};
  bool enabled = false;
  std::map<std::string, std::set<UuidBytes>> revoked;
  bool operator==(const Settings&) const = default;
};

// Readers of the two data files; none when the text is not a valid record.
std::optional<Settings> parse_settings(std::string_view text);
std::optional<Session> parse_session(std::string_view text);

std::string settings_text(const Settings& settings);
// The session's compact JSON text; the caller wipes it after use.
std::string session_text(const Session& session);

// A profile from a service reply: `uid` a JSON integer 1..2^63-1 or a string of ASCII digits of that value,
// padded with "0" to at least 5 characters; `username` a non-empty string. Else CLOUD_REPLY.
CloudResult<CloudProfile> parse_cloud_profile(const Json& value);

// The lease when it is present, its id is not nil and its proof is not blank; else none.
const Lease* usable_lease(const std::optional<Lease>& lease);

// Saturating 64-bit arithmetic for times and offsets.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);
std::int64_t saturating_mul(std::int64_t a, std::int64_t b);

bool is_nil_uuid(const UuidBytes& id);

}  // namespace tw
