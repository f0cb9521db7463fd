#pragma once
// SHA-256 digests as 64 lower-case hex characters.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tw {

std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256_bytes(std::span<const std::uint8_t> bytes);

// Lower-case hex of any bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace tw
