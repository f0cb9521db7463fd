/*
 * Reads a ZIP file's records back so that tests can check how an archive was laid out. The reader
 * starts at the end-of-central-directory record, or at the zip64 end record its locator names, and
 * follows each central header to its local header and stored data with a bounds-checked
 * little-endian cursor. Any malformed or truncated record adds a gtest failure and yields none.
 * The other helpers check the layout and the checksums that the reader found, or run unzip and
 * python3 on the file and report only whether they succeed.
 */
#include "support/zip_layout.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tw::test {

namespace {

// Reads little-endian fields at a moving offset into a string that must outlive it; a read past
// the end clears ok and returns zero or empty, so a caller can read a whole record and check ok
// once.
class Cursor {
 public:
  Cursor(const std::string& bytes, std::uint64_t at) : bytes_(&bytes), at_(at) {}
  bool ok() const { return ok_; }
  std::uint64_t at() const { return at_; }
  std::uint64_t take(int width) {
    if (at_ + static_cast<std::uint64_t>(width) > bytes_->size()) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    // Byte i lands at bit 8*i, so the bytes 50 4B 05 06 read as 0x06054B50.
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>((*bytes_)[at_ + i])) << (8 * i);
    at_ += static_cast<std::uint64_t>(width);
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  std::string text(std::uint64_t n) {
    if (at_ + n > bytes_->size()) {
      ok_ = false;
      return {};
    }
    std::string out = bytes_->substr(at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::string* bytes_;
  std::uint64_t at_;
  bool ok_ = true;
};

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace

std::optional<ZipRecords> read_zip_records(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ZipRecords out;
  out.file_size = bytes.size();
  if (bytes.size() < 22) {
    ADD_FAILURE() << "zip too short";
    return std::nullopt;
  }
  // The end record is looked for only at exactly 22 bytes before the end, where it sits only when
  // the archive has no comment.
  Cursor end(bytes, bytes.size() - 22);
  if (end.u32() != 0x06054B50) {
    ADD_FAILURE() << "no end of central directory record at the end";
    return std::nullopt;
  }
  // Skips both disk numbers, keeps the third field, the entry count of this disk, and skips the
  // total count.
  end.u16();
  end.u16();
  std::uint64_t count = end.u16();
  end.u16();
  out.directory_size = end.u32();
  out.directory_offset = end.u32();
  if (end.u16() != 0) ADD_FAILURE() << "archive comment present";
  // A zip64 locator is 20 bytes long, so it sits directly before the 22-byte end record, 42 bytes
  // from the end.
  if (bytes.size() >= 42) {
    Cursor locator(bytes, bytes.size() - 42);
    if (locator.u32() == 0x07064B50) {
      locator.u32();
      // After the locator's disk number comes the absolute offset of the zip64 end record.
      Cursor zip64(bytes, locator.u64());
      if (zip64.u32() != 0x06064B50) {
        ADD_FAILURE() << "zip64 locator points at no zip64 end record";
        return std::nullopt;
      }
      // Skips the record size, both versions, both disk numbers and this disk's count; the total
      // count, directory size and offset then replace the 32-bit values.
      zip64.u64();
      zip64.u16();
      zip64.u16();
      zip64.u32();
      zip64.u32();
      zip64.u64();
      count = zip64.u64();
      out.directory_size = zip64.u64();
      out.directory_offset = zip64.u64();
      out.zip64_end = true;
    }
  }
  Cursor cd(bytes, out.directory_offset);
  for (std::uint64_t i = 0; i < count; ++i) {
    ZipRecordMember m;
    if (cd.u32() != 0x02014B50) {
      ADD_FAILURE() << "bad central header " << i;
      return std::nullopt;
    }
    m.made_by = cd.u16();
    m.version = cd.u16();
    m.flags = cd.u16();
    m.method = cd.u16();
    m.time = cd.u16();
    m.date = cd.u16();
    m.crc = cd.u32();
    m.compressed_size = cd.u32();
    m.size = cd.u32();
    const auto name_length = cd.u16();
    const auto extra_length = cd.u16();
    const auto comment_length = cd.u16();
    // Skips the starting disk number and the internal attributes.
    cd.u16();
    cd.u16();
    m.external_attributes = cd.u32();
    m.local_offset = cd.u32();
    m.name = cd.text(name_length);
    // Extra blocks are read as tag and length up to the field's declared end; in a zip64 block
    // (tag 1), only the fields whose 32-bit value is 0xFFFFFFFF are read, in the order size,
    // compressed size, local offset.
    const std::uint64_t extra_end = cd.at() + extra_length;
    while (cd.ok() && cd.at() + 4 <= extra_end) {
      const auto tag = cd.u16();
      const auto length = cd.u16();
      if (tag == 0x0001) {
        m.zip64_extra = true;
        if (m.size == kMax32) m.size = cd.u64();
        if (m.compressed_size == kMax32) m.compressed_size = cd.u64();
        if (m.local_offset == kMax32) m.local_offset = cd.u64();
      } else {
        cd.text(length);
      }
    }
    // Restarts past the extra field and the comment, so how far the extra blocks were read cannot
    // shift the next header.
    cd = Cursor(bytes, extra_end + comment_length);

    Cursor local(bytes, m.local_offset);
    if (local.u32() != 0x04034B50) {
      ADD_FAILURE() << "bad local header of " << m.name;
      return std::nullopt;
    }
    m.local_version = local.u16();
    m.local_flags = local.u16();
    m.local_method = local.u16();
    m.local_time = local.u16();
    m.local_date = local.u16();
    m.local_crc = local.u32();
    m.local_compressed_size = local.u32();
    m.local_size = local.u32();
    const auto local_name_length = local.u16();
    const auto local_extra_length = local.u16();
    // A differing local name only adds a failure; reading goes on.
    if (local.text(local_name_length) != m.name) ADD_FAILURE() << "local name differs for " << m.name;
    const std::uint64_t local_extra_end = local.at() + local_extra_length;
    while (local.ok() && local.at() + 4 <= local_extra_end) {
      const auto tag = local.u16();
      const auto length = local.u16();
      if (tag == 0x0001) {
        if (m.local_size == kMax32) m.local_size = local.u64();
        if (m.local_compressed_size == kMax32) m.local_compressed_size = local.u64();
      } else {
        local.text(length);
      }
    }
    // Data starts right after the local extra field, and its length comes from the central
    // header's compressed size, not the local one.
    m.data_offset = local_extra_end;
    Cursor data(bytes, m.data_offset);
    m.data = data.text(m.compressed_size);
    if (!cd.ok() || !local.ok() || !data.ok()) {
      ADD_FAILURE() << "truncated records at " << m.name;
      return std::nullopt;
    }
    out.members.push_back(std::move(m));
  }
  return out;
}

// The first member must start at offset 0, each next one where the previous data ends, and the
// directory right after the last data: a member at 0 with 35 header bytes and 10 data bytes puts
// the next at 45.
bool zip_members_back_to_back(const ZipRecords& records) {
  std::uint64_t expected = 0;
  for (const auto& m : records.members) {
    if (m.local_offset != expected) return false;
    expected = m.data_offset + m.compressed_size;
  }
  return records.directory_offset == expected;
}

// Bitwise reflected CRC-32 with polynomial 0xEDB88320 and all-ones start and final inversion, the
// checksum ZIP stores; 0u - (crc & 1u) is all ones only when the low bit is set.
std::uint32_t reference_crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// True when the shell's command -v finds the name; the name goes into the command unquoted.
bool has_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// unzip -tq tests every member's data; its output is discarded and only its exit status counts.
bool unzip_test_passes(const std::filesystem::path& file) {
  return std::system(("unzip -tq " + quoted(file) + " >/dev/null 2>&1").c_str()) == 0;
}

// python3's zipfile must pass testzip and find every member stored uncompressed, then prints each
// name followed by chr(10); a failed assertion makes pclose nonzero, which yields none.
std::optional<std::string> python_zip_names(const std::filesystem::path& file) {
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "assert all(i.compress_type == zipfile.ZIP_STORED for i in z.infolist())\n"
      "sys.stdout.write(''.join(i.filename + chr(10) for i in z.infolist()))\n";
  // The script goes to the shell inside double quotes and the path inside single quotes; stderr is
  // dropped.
  const std::string command = "python3 -c \"" + script + "\" " + quoted(file) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), got);
  if (::pclose(pipe) != 0) return std::nullopt;
  return output;
}

}  // namespace tw::test
