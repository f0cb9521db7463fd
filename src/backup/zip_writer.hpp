#pragma once
// The zip writer of backup archives: stored members only, every header field fixed, members back to back.
//
// Each member is a local header followed at once by its data; CRC-32 and sizes are patched into the local
// header after the data (never a data descriptor), so the first header starts at offset 0 and the central
// directory right after the last member's data. Every member has the date 1980-01-01 00:00:00, flags 0,
// "version made by" 0x032D (Unix, 4.5) and external attributes 0x81A40000 (a regular file, mode 0644).
//
// Zip64 (APPNOTE 4.5): a member announced with 0xFFFFFFFF bytes or more has version 45 and its sizes in a zip64
// extra field (local and central); a local header at that offset or beyond has its offset in the central
// extra field; the zip64 end records precede the classic one when there are 65536 members or more, or the
// central directory's offset or size reaches that limit.
//
// The writer owns no file: it writes at explicit offsets into a descriptor that the caller opened (empty). Each
// time another 16 MiB were appended it asks the system to start writing them to the disk, so that the caller's
// flush at the end waits for the last few megabytes instead of the whole archive.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

namespace tw {

inline constexpr std::uint64_t kZip64Limit = 0xFFFFFFFFu;

// CRC-32 (ISO-HDLC, as zip uses it) continued over `bytes`; start with 0.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

class StoredZipWriter {
 public:
  // `zip64_limit` is the size and offset from which zip64 fields are used; only tests lower it.
  explicit StoredZipWriter(int fd, std::uint64_t zip64_limit = kZip64Limit) : fd_(fd), zip64_limit_(zip64_limit) {}

  // Writes the local header of a new member. `announced_size` decides whether it is a zip64 member.
  IoStatus begin_member(std::string_view name, std::uint64_t announced_size);
  // Appends data to the open member.
  IoStatus write(std::span<const std::uint8_t> bytes);
  // Patches CRC-32 and sizes into the member's local header. A member that was not announced as zip64 but
  // reached the limit fails (InvalidData): its header has no room for the size.
  IoStatus end_member();
  // A whole member from memory.
  IoStatus add_member(std::string_view name, std::span<const std::uint8_t> bytes);
  // The central directory and the end records. No member may be open.
  IoStatus finish();

  // Bytes written so far (the end of the archive after `finish`).
  std::uint64_t offset() const { return offset_; }

 private:
  struct Member {
    std::string name;
    std::uint64_t header_offset = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool zip64 = false;
  };

  IoStatus write_at(std::uint64_t at, std::span<const std::uint8_t> bytes);
  IoStatus append(std::span<const std::uint8_t> bytes);

  int fd_;
  std::uint64_t zip64_limit_;
  static constexpr std::uint64_t kWriteBehindStep = 16u << 20;

  std::uint64_t offset_ = 0;
  std::uint64_t written_behind_ = 0;  // the end of the bytes whose writing was started
  std::vector<Member> members_;
  bool member_open_ = false;
};

}  // namespace tw
