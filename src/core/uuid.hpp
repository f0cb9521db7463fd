#pragma once
// Time-ordered UUIDs (version 7) for public ids, generation folders and safety backups, and the check that an id
// taken from outside is in canonical form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace tw {

using UuidBytes = std::array<std::uint8_t, 16>;

// RFC 9562 version 7: 48 bits of Unix milliseconds from `clock`, then 74 bits from the system's cryptographic
// random source; lower-case hyphenated.
std::string new_uuid_v7_text(const Clock& clock);
std::string new_uuid_v7_text();  // from the wall clock

// The version 7 layout for given time and random bits (the random source is separate so the layout is testable).
UuidBytes uuid_v7_from(std::int64_t unix_ms, const std::array<std::uint8_t, 10>& random);

// 8-4-4-4-12 lower-case hex.
std::string uuid_text(const UuidBytes& bytes);

// Parses the textual forms: 32 hex digits, hyphenated 8-4-4-4-12, hyphenated within braces, or with a
// "urn:uuid:" prefix; hex digits of either case.
std::optional<UuidBytes> parse_uuid(std::string_view text);

// True exactly when the text is a non-nil UUID written in its 36-character lower-case hyphenated form.
bool is_canonical_uuid(std::string_view text);

}  // namespace tw
