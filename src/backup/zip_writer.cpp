/*
 * Writes a zip archive of stored, uncompressed members to a file descriptor, switching to Zip64
 * fields where sizes, offsets or counts do not fit. Each member starts with a local header whose
 * CRC and sizes are placeholders. Data is streamed through write and closed by end_member, which
 * patches those fields in place with pwrite. finish then appends the central directory, the Zip64
 * end records when needed, and the classic end record. Calls must run begin_member, write any
 * number of times, then end_member, and finish only with no member open; members_ and offset_
 * carry the state between calls.
 */
#include "backup/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "backup/zip_records.hpp"

namespace tw {

namespace {

using namespace zip_records;

constexpr std::uint16_t kVersionStored = 10;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kVersionMadeBy = 0x032D;  // Unix, APPNOTE 4.5
constexpr std::uint16_t kDosTime = 0x0000;        // 00:00:00
constexpr std::uint16_t kDosDate = 0x0021;        // 1980-01-01
constexpr std::uint32_t kExternalAttributes = 0x81A40000;  // regular file, 0644
// Counts above this cannot fit the end record's 16-bit fields, so they force the Zip64 end
// records.
constexpr std::uint64_t kMaxClassicEntries = 0xFFFF;
// Offsets inside a local header.
constexpr std::uint64_t kLocalCrcOffset = 14;


// Little-endian record building.
class Bytes {
 public:
  // put appends the low width bytes of v, least significant first; higher bits are dropped. For
  // example, u16(0x1234) appends 34 12.
  Bytes& u16(std::uint64_t v) { return put(v, 2); }
  Bytes& u32(std::uint64_t v) { return put(v, 4); }
  Bytes& u64(std::uint64_t v) { return put(v, 8); }
  Bytes& text(std::string_view s) {
    data_.insert(data_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& bytes(const Bytes& other) {
    data_.insert(data_.end(), other.data_.begin(), other.data_.end());
    return *this;
  }
  std::size_t size() const { return data_.size(); }
  std::span<const std::uint8_t> view() const { return data_; }

 private:
  Bytes& put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) data_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> data_;
};

// When use_zip64 is set, the 32-bit field carries kZip64Limit as a marker and the real value lives
// in the Zip64 extra field; otherwise the field carries the value itself.
std::uint64_t clamp32(std::uint64_t value, bool use_zip64) { return use_zip64 ? kZip64Limit : value; }

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // zlib's table-driven, word-at-a-time CRC-32; a byte-at-a-time loop cost seconds per large export.
  uLong value = crc;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // zlib takes a uInt length, so large spans are hashed in pieces of at most 1 GiB; a 3 GiB span
    // takes three calls.
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    value = ::crc32(value, bytes.data() + done, chunk);
    done += chunk;
  }
  return static_cast<std::uint32_t>(value);
}

IoStatus StoredZipWriter::write_at(std::uint64_t at, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite writes at an explicit offset and loops over short writes, so patching a header never
    // depends on the file position.
    const ssize_t wrote = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno(errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

IoStatus StoredZipWriter::append(std::span<const std::uint8_t> bytes) {
  if (auto written = write_at(offset_, bytes); !written) return written;
  // offset_ advances only after a complete write, so it always equals the bytes actually laid
  // down.
  offset_ += bytes.size();
  // Roughly every kWriteBehindStep bytes, writeback starts for the range since the last hint, so
  // dirty pages do not pile up before the caller's flush.
  if (offset_ - written_behind_ >= kWriteBehindStep) {
    // Only a hint: a failure to start the writing shows in the caller's flush.
    (void)::sync_file_range(fd_, static_cast<off_t>(written_behind_), static_cast<off_t>(offset_ - written_behind_),
                            SYNC_FILE_RANGE_WRITE);
    written_behind_ = offset_;
  }
  return {};
}

IoStatus StoredZipWriter::begin_member(std::string_view name, std::uint64_t announced_size) {
  Member member;
  member.name = std::string(name);
  member.header_offset = offset_;
  // The layout is fixed from the announced size, because the local header cannot grow an extra
  // field once member data follows it.
  member.zip64 = announced_size >= zip64_limit_;

  Bytes extra;
  // The extra field is the tag, a length of 16, and two 8-byte sizes left at zero until
  // end_member.
  if (member.zip64) extra.u16(kZip64ExtraTag).u16(16).u64(0).u64(0);  // sizes patched at the end
  Bytes header;
  header.u32(kLocalHeaderSignature)
      .u16(member.zip64 ? kVersionZip64 : kVersionStored)
      .u16(0)  // flags
      .u16(0)  // stored
      .u16(kDosTime)
      .u16(kDosDate)
      .u32(0)  // CRC-32, patched
      .u32(member.zip64 ? kZip64Limit : 0)
      .u32(member.zip64 ? kZip64Limit : 0)
      .u16(name.size())
      .u16(extra.size())
      .text(name)
      .bytes(extra);
  if (auto written = append(header.view()); !written) return written;
  members_.push_back(std::move(member));
  member_open_ = true;
  return {};
}

IoStatus StoredZipWriter::write(std::span<const std::uint8_t> bytes) {
  // This needs an open member; the CRC and size accumulate across calls.
  Member& member = members_.back();
  if (auto written = append(bytes); !written) return written;
  member.crc = crc32_update(member.crc, bytes);
  member.size += bytes.size();
  return {};
}

IoStatus StoredZipWriter::end_member() {
  Member& member = members_.back();
  member_open_ = false;
  // A member announced below the limit has no room for 64-bit sizes in its header, so growing past
  // the limit is refused.
  if (!member.zip64 && member.size >= zip64_limit_) {
    return io_fail(IoError::invalid_data("a zip member outgrew the size announced in its header"));
  }
  Bytes patch;
  // Stored data means the compressed and uncompressed sizes are equal; the CRC and both sizes are
  // consecutive fields starting at offset 14.
  patch.u32(member.crc).u32(clamp32(member.size, member.zip64)).u32(clamp32(member.size, member.zip64));
  if (auto written = write_at(member.header_offset + kLocalCrcOffset, patch.view()); !written) return written;
  if (member.zip64) {
    Bytes sizes;
    sizes.u64(member.size).u64(member.size);
    // The extra field follows the name; its 4-byte tag and length come first.
    const std::uint64_t at = member.header_offset + kLocalHeaderSize + member.name.size() + 4;
    if (auto written = write_at(at, sizes.view()); !written) return written;
  }
  return {};
}

IoStatus StoredZipWriter::add_member(std::string_view name, std::span<const std::uint8_t> bytes) {
  if (auto begun = begin_member(name, bytes.size()); !begun) return begun;
  if (auto written = write(bytes); !written) return written;
  return end_member();
}

IoStatus StoredZipWriter::finish() {
  if (member_open_) return io_fail(IoError::invalid_input("a zip member is still open"));
  const std::uint64_t directory_offset = offset_;
  Bytes directory;
  for (const Member& member : members_) {
    // A header offset at or past the limit needs a Zip64 extra field even for a small member.
    const bool offset64 = member.header_offset >= zip64_limit_;
    Bytes extra;
    if (member.zip64 || offset64) {
      Bytes fields;
      // The sizes come before the offset, in the order that Zip64 extra fields require.
      if (member.zip64) fields.u64(member.size).u64(member.size);
      if (offset64) fields.u64(member.header_offset);
      extra.u16(kZip64ExtraTag).u16(fields.size()).bytes(fields);
    }
    directory.u32(kCentralHeaderSignature)
        .u16(kVersionMadeBy)
        .u16(member.zip64 ? kVersionZip64 : kVersionStored)
        .u16(0)
        .u16(0)
        .u16(kDosTime)
        .u16(kDosDate)
        .u32(member.crc)
        .u32(clamp32(member.size, member.zip64))
        .u32(clamp32(member.size, member.zip64))
        .u16(member.name.size())
        .u16(extra.size())
        .u16(0)  // comment
        .u16(0)  // disk
        .u16(0)  // internal attributes
        .u32(kExternalAttributes)
        .u32(clamp32(member.header_offset, offset64))
        .text(member.name)
        .bytes(extra);
  }
  if (auto written = append(directory.view()); !written) return written;

  const std::uint64_t count = members_.size();
  const std::uint64_t directory_size = directory.size();
  const bool offset64 = directory_offset >= zip64_limit_;
  const bool size64 = directory_size >= zip64_limit_;
  Bytes end;
  // Zip64 end records are written when any of the count, the directory size or the directory
  // offset overflows its classic field.
  if (count > kMaxClassicEntries || offset64 || size64) {
    const std::uint64_t zip64_end_offset = offset_;
    end.u32(kZip64EndSignature)
        .u64(44)  // the record's size after this field
        .u16(kVersionMadeBy)
        .u16(kVersionZip64)
        .u32(0)
        .u32(0)
        .u64(count)
        .u64(count)
        .u64(directory_size)
        .u64(directory_offset);
    // The locator points back at the Zip64 end record and gives the total disk count as 1.
    end.u32(kZip64LocatorSignature).u32(0).u64(zip64_end_offset).u32(1);
  }
  end.u32(kEndSignature)
      .u16(0)
      .u16(0)
      .u16(count > kMaxClassicEntries ? kMaxClassicEntries : count)
      .u16(count > kMaxClassicEntries ? kMaxClassicEntries : count)
      .u32(clamp32(directory_size, size64))
      .u32(clamp32(directory_offset, offset64))
      .u16(0);
  return append(end.view());
}

}  // namespace tw
