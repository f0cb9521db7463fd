#pragma once
// The zip layer under the backup reader: one archive opened read-only through libzip (its consistency checks),
// plus this layer's own walk of the central directory, which alone decides both the layout rule and where each
// member's data is read: an archive holding two directories cannot pass the rule on one and be read through
// the other.
//
// The archive file is opened once (never following a link) and every later read goes through that descriptor,
// so the file that was checked is the file that is read. Faults come back already classified:
//   - a fault of the archive itself (libzip's own text, or this layer's for the raw directory walk), a
//     truncated file included: INVALID_INPUT "invalid backup: {text}";
//   - a system read error: IO with the system's text (except for the manifest members, see `MemberReader`).
// Nothing here writes anywhere.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_error.hpp"
#include "platform/unique_fd.hpp"

struct zip;

namespace tw {

// One member as the central directory describes it.
struct ZipMember {
  std::string name;                    // the raw name bytes
  std::uint64_t local_offset = 0;      // where its local header begins
  std::uint64_t compressed_size = 0;   // bytes of data in the file
  std::uint64_t uncompressed_size = 0;
  std::uint16_t method = 0;            // 0 = stored
  std::uint16_t flags = 0;             // general purpose bit flags
  bool encrypted = false;              // libzip's view: any encryption method, traditional or AES
  bool aes_extra = false;              // carries the AES extra field (0x9901)
  std::uint32_t crc32 = 0;             // the directory's CRC-32 of the data
  std::uint8_t made_by_system = 0;     // upper byte of "version made by" (3 = Unix)
  std::uint32_t external_attributes = 0;
};

// How read faults of a member become errors.
enum class ZipReadFaults {
  Classified,  // system read errors are IO, everything else INVALID_INPUT
  AllInvalid,  // every fault is INVALID_INPUT (the manifest members)
};

class ZipArchive;

// A member opened for streaming its stored bytes, read where this layer's own directory walk places them (the
// directory the layout rule was checked on); the CRC-32 is checked when the data ends.
class ZipMemberReader {
 public:
  // Reads up to `buffer.size()` bytes; 0 at the end of the member (after the CRC-32 matched).
  Result<std::size_t> read(std::span<char> buffer);

 private:
  friend class ZipArchive;
  ZipMemberReader(int fd, std::uint64_t offset, std::uint64_t size, std::uint32_t crc32, ZipReadFaults faults)
      : fd_(fd), offset_(offset), remaining_(size), expected_crc_(crc32), faults_(faults) {}
  int fd_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  std::uint32_t expected_crc_;
  std::uint32_t crc_ = 0;
  ZipReadFaults faults_;
};

class ZipArchive {
 public:
  // Opens the file (IO when it cannot be opened; INVALID_INPUT "the backup path must be a regular file" when
  // it is none) and reads the zip directory: libzip with its consistency checks (local headers against the
  // central directory, no duplicate names), then the central directory once more for the header offsets.
  static Result<ZipArchive> open(const std::filesystem::path& path);

  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&&) = delete;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  const std::vector<ZipMember>& members() const { return members_; }
  std::uint64_t central_directory_offset() const { return cd_offset_; }
  // The file's status when it was opened, before any of its bytes were read.
  const struct stat& file_status() const { return status_; }

  // The member of exactly this name (byte for byte), checked to be a plain stored file: a missing name, an
  // encrypted member or another compression method is refused with libzip's text; a name ending in "/" or
  // "\", a Unix symbolic link, encryption flags or AES data, or a compressed size that differs from the
  // uncompressed one is "unexpected ZIP member type". Answers its index in `members()`.
  Result<std::size_t> find_plain_member(std::string_view name) const;

  // The layout rule: the members' local headers and data lie back to back from offset 0 in the order of their
  // offsets (whatever the directory's order), and the central directory begins where the last one ends.
  // "invalid ZIP member length", "unexpected ZIP member layout", "unexpected ZIP directory offset".
  Status check_layout() const;

  Result<ZipMemberReader> open_member(std::size_t index, ZipReadFaults faults) const;

 private:
  ZipArchive(UniqueFd fd, zip* archive) : fd_(std::move(fd)), archive_(archive) {}
  Status read_central_directory();

  UniqueFd fd_;
  zip* archive_;
  std::vector<ZipMember> members_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::uint64_t cd_offset_ = 0;
  std::uint64_t file_size_ = 0;
  struct stat status_ {};
};

}  // namespace tw
