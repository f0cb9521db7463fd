#pragma once
// The zip record signatures and fixed sizes that the backup archive's writer and its strict reader share.
#include <cstdint>

namespace tw::zip_records {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
inline constexpr std::uint32_t kEndSignature = 0x06054B50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
inline constexpr std::uint16_t kZip64ExtraTag = 0x0001;
inline constexpr std::uint64_t kLocalHeaderSize = 30;
inline constexpr std::uint64_t kCentralHeaderSize = 46;
inline constexpr std::uint64_t kEndSize = 22;
inline constexpr std::uint64_t kZip64LocatorSize = 20;
inline constexpr std::uint64_t kZip64EndSize = 56;

}  // namespace tw::zip_records
