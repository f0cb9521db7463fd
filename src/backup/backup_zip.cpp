/*
 * Opens a backup ZIP through libzip and also through its own parser of the end record and central
 * directory, and refuses the archive when the two disagree. ZipArchive::open keeps a no-follow
 * descriptor and hands libzip a duplicate. read_central_directory then parses each central header,
 * checks it against zip_stat_index and indexes members by name. find_plain_member, check_layout
 * and open_member apply stricter rules using preads on the kept descriptor. ZipMemberReader
 * streams a member's stored bytes and checks the accumulated CRC-32 at the end. ZipReadFaults
 * decides whether a system read error is reported as IO or as an invalid backup.
 */
#include "backup/backup_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "backup/backup_format.hpp"
#include "backup/zip_records.hpp"
#include "backup/zip_writer.hpp"

namespace tw {

namespace {

using namespace zip_records;

// The end record's comment length is a 16-bit field, so the record must lie within the last
// kEndSize + 65535 bytes of the file.
constexpr std::uint64_t kMaxCommentSize = 65535;
constexpr std::uint16_t kAesExtraTag = 0x9901;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint8_t kUnixSystem = 3;
constexpr std::uint32_t kUnixLinkBits = 0xA000;  // S_IFLNK: both 0x8000 and 0x2000

// These read little-endian values; callers must already have checked that the bytes are in range.
std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64_at(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(u32_at(p)) | (static_cast<std::uint64_t>(u32_at(p + 4)) << 32);
}

AppError directory_fault(std::string_view text) { return invalid_backup(text); }

// libzip's text for one of its error codes.
std::string libzip_text(int code) {
  // The temporary zip_error_t only turns a libzip code into its message, and it is released before
  // returning.
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Only a system-level open, read, seek or tell failure with a nonzero errno, in Classified mode,
// becomes IO. Every other failure becomes an invalid backup carrying libzip's message.
AppError classify(zip_error_t* error, ZipReadFaults faults) {
  const int code = zip_error_code_zip(error);
  const int system = zip_error_code_system(error);
  const bool system_read = code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_TELL || code == ZIP_ER_OPEN;
  // A seek to an offset the archive names that no file can have (a corrupt zip64 locator) fails with these:
  // a fault of the archive, not of the system.
  const bool bad_offset = system == EFBIG || system == EINVAL || system == EOVERFLOW;
  if (faults == ZipReadFaults::Classified && system_read && zip_error_system_type(error) == ZIP_ET_SYS &&
      system != 0 && !bad_offset) {
    return AppError::io_errno(system);
  }
  return invalid_backup(zip_error_strerror(error));
}

// Reads exactly `size` bytes at `offset`: a short read is the truncated-file fault, a system error is IO.
Status read_exact_at(int fd, std::uint8_t* out, std::uint64_t size, std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < size) {
    // Reads at most 1 MiB per pread and retries the same chunk after EINTR. For example, 3 MiB at
    // offset 100 takes preads at 100, 100 + 2^20 and 100 + 2^21.
    const std::uint64_t chunk = std::min<std::uint64_t>(size - done, 1u << 20);
    const ssize_t n = ::pread(fd, out + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    // A zero return before size bytes are read means the file ended early.
    if (n == 0) return fail(directory_fault("unexpected end of file"));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Returns true when a + b wraps past 64 bits; callers treat a wrapped sum as a bad offset.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) { return __builtin_add_overflow(a, b, &sum); }

struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
};

// The end-of-central-directory record whose comment reaches exactly to the end of the file, and the zip64
// end record when its locator stands right before it.
Result<EndRecord> read_end_record(int fd, std::uint64_t file_size) {
  if (file_size < kEndSize) return fail(directory_fault("no end of central directory record"));
  // A file smaller than that window is read whole: a 100-byte file is read from offset 0.
  const std::uint64_t tail_size = std::min(file_size, kEndSize + kMaxCommentSize);
  const std::uint64_t tail_start = file_size - tail_size;
  std::vector<std::uint8_t> tail(tail_size);
  if (auto read = read_exact_at(fd, tail.data(), tail_size, tail_start); !read) return fail(read.error());

  std::optional<std::uint64_t> found;
  // Scans backwards from the last position where a whole record fits, so the candidate nearest the
  // file's end is tried first. A position counts only if the signature matches and the comment
  // length at offset 20 ends exactly at the file's end.
  for (std::uint64_t pos = tail_size - kEndSize + 1; pos-- > 0;) {
    const std::uint8_t* p = tail.data() + pos;
    if (u32_at(p) == kEndSignature && pos + kEndSize + u16_at(p + 20) == tail_size) {
      found = pos;
      break;
    }
  }
  if (!found) return fail(directory_fault("no end of central directory record"));
  // A second record that also fits (one hidden in the other's comment) means two directories: libzip might
  // take the other one, so such an archive is refused rather than read through a choice.
  for (std::uint64_t pos = *found; pos-- > 0;) {
    const std::uint8_t* p = tail.data() + pos;
    if (u32_at(p) == kEndSignature && pos + kEndSize + u16_at(p + 20) == tail_size) {
      return fail(directory_fault("more than one end of central directory record"));
    }
  }
  const std::uint8_t* end = tail.data() + *found;
  // Both disk-number fields must be zero; a split archive is refused with libzip's multi-disk
  // text.
  if (u16_at(end + 4) != 0 || u16_at(end + 6) != 0) return fail(directory_fault(libzip_text(ZIP_ER_MULTIDISK)));
  // These 16- and 32-bit values are replaced wholesale below when a zip64 end record is present.
  EndRecord record{u16_at(end + 10), u32_at(end + 12), u32_at(end + 16)};

  const std::uint64_t end_offset = tail_start + *found;
  // A zip64 locator is looked for only when the file has room for one before the end record.
  if (end_offset >= kZip64LocatorSize) {
    std::uint8_t locator[kZip64LocatorSize];
    if (auto read = read_exact_at(fd, locator, kZip64LocatorSize, end_offset - kZip64LocatorSize); !read) {
      return fail(read.error());
    }
    if (u32_at(locator) == kZip64LocatorSignature) {
      // The locator's disk number must be zero and its total disk count at most one.
      if (u32_at(locator + 4) != 0 || u32_at(locator + 16) > 1) {
        return fail(directory_fault(libzip_text(ZIP_ER_MULTIDISK)));
      }
      const std::uint64_t zip64_offset = u64_at(locator + 8);
      std::uint64_t zip64_end = 0;
      // The zip64 record must end at or before the classic end record. The overflow check stops a
      // huge offset from wrapping around that comparison.
      if (add_overflows(zip64_offset, kZip64EndSize, zip64_end) || zip64_end > end_offset) {
        return fail(directory_fault("invalid zip64 end of central directory record"));
      }
      std::uint8_t zip64[kZip64EndSize];
      if (auto read = read_exact_at(fd, zip64, kZip64EndSize, zip64_offset); !read) return fail(read.error());
      if (u32_at(zip64) != kZip64EndSignature) {
        return fail(directory_fault("invalid zip64 end of central directory record"));
      }
      if (u32_at(zip64 + 16) != 0 || u32_at(zip64 + 20) != 0) {
        return fail(directory_fault(libzip_text(ZIP_ER_MULTIDISK)));
      }
      record = EndRecord{u64_at(zip64 + 32), u64_at(zip64 + 40), u64_at(zip64 + 48)};
    }
  }
  return record;
}

// The zip64 extended information of a central header: the 8-byte values present for each field that is
// saturated, in the order uncompressed size, compressed size, local header offset.
Status apply_extra_fields(const std::uint8_t* extra, std::uint16_t extra_size, ZipMember& member, bool need_size,
                          bool need_compressed, bool need_offset) {
  // Walks the tag and size blocks of the extra area. A block that runs past the area, or leftover
  // bytes shorter than a block header, refuse the member. Only the first zip64 block is used, and
  // an AES tag in any block sets aes_extra.
  std::uint32_t pos = 0;
  bool zip64_seen = false;
  while (pos + 4 <= extra_size) {
    const std::uint16_t tag = u16_at(extra + pos);
    const std::uint16_t size = u16_at(extra + pos + 2);
    if (pos + 4u + size > extra_size) return fail(directory_fault("invalid ZIP extra field"));
    const std::uint8_t* data = extra + pos + 4;
    if (tag == kAesExtraTag) member.aes_extra = true;
    if (tag == kZip64ExtraTag && !zip64_seen) {
      zip64_seen = true;
      std::uint32_t at = 0;
      // take consumes the next 8 bytes in order, so the slots shift with which fields are
      // saturated. For example, when only the offset is saturated, the first 8 bytes are the
      // offset.
      auto take = [&](std::uint64_t& value) -> bool {
        if (at + 8u > size) return false;
        value = u64_at(data + at);
        at += 8;
        return true;
      };
      if ((need_size && !take(member.uncompressed_size)) || (need_compressed && !take(member.compressed_size)) ||
          (need_offset && !take(member.local_offset))) {
        return fail(directory_fault("invalid zip64 extra field"));
      }
    }
    pos += 4u + size;
  }
  if (pos != extra_size) return fail(directory_fault("invalid ZIP extra field"));
  // A saturated 32-bit field without a zip64 block has no real value to fall back on.
  if ((need_size || need_compressed || need_offset) && !zip64_seen) {
    return fail(directory_fault("invalid zip64 extra field"));
  }
  return {};
}

}  // namespace

Result<std::size_t> ZipMemberReader::read(std::span<char> buffer) {
  // The CRC is compared only on the call after the last byte has been read, and that call returns
  // 0.
  if (remaining_ == 0) {
    if (crc_ != expected_crc_) return fail(invalid_backup(libzip_text(ZIP_ER_CRC)));
    return std::size_t{0};
  }
  // Each call makes at most one pread of up to the buffer's size, so it may return fewer bytes
  // than asked for.
  const std::uint64_t want = std::min<std::uint64_t>(remaining_, buffer.size());
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), static_cast<std::size_t>(want), static_cast<off_t>(offset_));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (faults_ == ZipReadFaults::Classified) return fail(AppError::io_errno(errno));
      // Outside Classified mode, the errno text is folded into an invalid-backup error.
      return fail(invalid_backup(libzip_text(ZIP_ER_READ) + ": " + std::strerror(errno)));
    }
    // A zero read while bytes remain means the file ended inside the member.
    if (n == 0) return fail(invalid_backup(libzip_text(ZIP_ER_EOF)));
    const auto got = static_cast<std::size_t>(n);
    crc_ = crc32_update(crc_, std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), got));
    offset_ += got;
    remaining_ -= got;
    return got;
  }
}

// archive_ is taken by exchange, so the moved-from object's destructor does not discard the same
// handle.
ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : fd_(std::move(other.fd_)),
      archive_(std::exchange(other.archive_, nullptr)),
      members_(std::move(other.members_)),
      by_name_(std::move(other.by_name_)),
      cd_offset_(other.cd_offset_),
      file_size_(other.file_size_),
      status_(other.status_) {}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO put in the file's place from blocking the open; it is refused just below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(AppError::io_errno(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(AppError::io_errno(errno));
  if (!S_ISREG(info.st_mode)) return fail(invalid_input("the backup path must be a regular file"));

  // libzip gets a duplicate descriptor wrapped in its own FILE stream, while fd stays for the raw
  // preads. pread does not move the shared file offset that libzip's stream reads use.
  UniqueFd libzip_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!libzip_fd) return fail(AppError::io_errno(errno));
  FILE* stream = ::fdopen(libzip_fd.get(), "rb");
  if (stream == nullptr) return fail(AppError::io_errno(errno));
  // The duplicate is released only after fdopen succeeds; from then on the stream owns it, and
  // fclose closes it.
  libzip_fd.release();

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  if (source == nullptr) {
    std::fclose(stream);
    AppError fault = classify(&error, ZipReadFaults::Classified);
    zip_error_fini(&error);
    return fail(std::move(fault));
  }
  // ZIP_CHECKCONS asks libzip to run its stricter consistency checks while opening.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // When zip_open_from_source fails, the source is not taken over, so it is freed here.
    zip_source_free(source);
    AppError fault = classify(&error, ZipReadFaults::Classified);
    zip_error_fini(&error);
    return fail(std::move(fault));
  }
  zip_error_fini(&error);

  ZipArchive opened(std::move(fd), archive);
  // The size and stat come from the fstat taken before libzip read the file, and the later range
  // checks use that size.
  opened.file_size_ = static_cast<std::uint64_t>(info.st_size);
  opened.status_ = info;
  if (auto directory = opened.read_central_directory(); !directory) return fail(directory.error());
  return opened;
}

Status ZipArchive::read_central_directory() {
  auto end = read_end_record(fd_.get(), file_size_);
  if (!end) return fail(end.error());
  std::uint64_t cd_end = 0;
  // cd_offset + cd_size must not wrap and must stay within the file.
  if (add_overflows(end->cd_offset, end->cd_size, cd_end) || cd_end > file_size_) {
    return fail(directory_fault("invalid central directory"));
  }
  // The entry count must match libzip's. It also cannot exceed how many minimum-size headers fit
  // in cd_size, which bounds the member reservation below.
  const zip_int64_t libzip_count = zip_get_num_entries(archive_, 0);
  if (libzip_count < 0 || static_cast<std::uint64_t>(libzip_count) != end->entries ||
      end->entries > end->cd_size / kCentralHeaderSize) {
    return fail(directory_fault("invalid central directory"));
  }
  cd_offset_ = end->cd_offset;

  // libzip has already read and checked this directory, so its size is bounded by the file's.
  std::vector<std::uint8_t> cd(end->cd_size);
  if (auto read = read_exact_at(fd_.get(), cd.data(), end->cd_size, end->cd_offset); !read) return read;

  std::uint64_t pos = 0;
  members_.reserve(end->entries);
  for (std::uint64_t index = 0; index < end->entries; ++index) {
    // pos never passes cd.size(), so the subtraction cannot underflow. Each header must fit in the
    // bytes left and start with its signature.
    if (cd.size() - pos < kCentralHeaderSize || u32_at(cd.data() + pos) != kCentralHeaderSignature) {
      return fail(directory_fault("invalid central directory"));
    }
    const std::uint8_t* h = cd.data() + pos;
    const std::uint16_t name_size = u16_at(h + 28);
    const std::uint16_t extra_size = u16_at(h + 30);
    const std::uint16_t comment_size = u16_at(h + 32);
    const std::uint64_t record_size = kCentralHeaderSize + name_size + extra_size + comment_size;
    if (cd.size() - pos < record_size) return fail(directory_fault("invalid central directory"));

    ZipMember member;
    // The high byte of version-made-by names the host system, which find_plain_member compares
    // with kUnixSystem.
    member.made_by_system = static_cast<std::uint8_t>(u16_at(h + 4) >> 8);
    member.flags = u16_at(h + 8);
    member.crc32 = u32_at(h + 16);
    member.compressed_size = u32_at(h + 20);
    member.uncompressed_size = u32_at(h + 24);
    member.external_attributes = u32_at(h + 38);
    member.local_offset = u32_at(h + 42);
    member.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_size);
    constexpr std::uint32_t kSaturated = 0xFFFFFFFF;
    // The saturation tests reread the raw 32-bit fields, because apply_extra_fields overwrites the
    // fields in member.
    if (auto extra = apply_extra_fields(h + kCentralHeaderSize + name_size, extra_size, member,
                                        u32_at(h + 24) == kSaturated, u32_at(h + 20) == kSaturated,
                                        u32_at(h + 42) == kSaturated);
        !extra) {
      return extra;
    }

    // libzip's view of the same entry must agree, or the two readers would not describe the same archive.
    zip_stat_t stat;
    zip_stat_init(&stat);
    // ZIP_FL_ENC_RAW makes libzip report the name bytes unconverted, so they compare byte for byte
    // with the parsed name.
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &stat) != 0) {
      return fail(classify(zip_get_error(archive_), ZipReadFaults::Classified));
    }
    if (stat.name == nullptr || member.name != stat.name || stat.comp_size != member.compressed_size ||
        stat.size != member.uncompressed_size) {
      return fail(directory_fault("inconsistent central directory"));
    }
    // The method and encryption come from libzip only; the parsed header's raw bits are kept
    // separately in flags.
    member.method = stat.comp_method;
    member.encrypted = stat.encryption_method != ZIP_EM_NONE;

    // Duplicate names are refused, so by_name_ maps each name to exactly one index in members_.
    if (!by_name_.emplace(member.name, members_.size()).second) {
      return fail(directory_fault(libzip_text(ZIP_ER_EXISTS)));
    }
    members_.push_back(std::move(member));
    pos += record_size;
  }
  // Bytes left over after the last header also refuse the archive.
  if (pos != cd.size()) return fail(directory_fault("invalid central directory"));
  return {};
}

// Accepts only stored, unencrypted, regular members. Encryption is judged by libzip's method and
// also by the raw flag bits and the AES extra tag.
Result<std::size_t> ZipArchive::find_plain_member(std::string_view name) const {
  const auto found = by_name_.find(std::string(name));
  if (found == by_name_.end()) return fail(directory_fault(libzip_text(ZIP_ER_NOENT)));
  const ZipMember& member = members_[found->second];
  if (member.encrypted) return fail(directory_fault(libzip_text(ZIP_ER_ENCRNOTSUPP)));
  if (member.method != ZIP_CM_STORE) return fail(directory_fault(libzip_text(ZIP_ER_COMPNOTSUPP)));

  // A name ending in either a slash or a backslash counts as a folder.
  const bool folder_name = !member.name.empty() && (member.name.back() == '/' || member.name.back() == '\\');
  const bool unix_link = member.made_by_system == kUnixSystem &&
                         ((member.external_attributes >> 16) & kUnixLinkBits) == kUnixLinkBits;
  const bool encryption_marks = (member.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || member.aes_extra;
  // A stored member's compressed and uncompressed sizes must be equal.
  if (folder_name || unix_link || encryption_marks || member.compressed_size != member.uncompressed_size) {
    return fail(invalid_backup("unexpected ZIP member type"));
  }
  return found->second;
}

// Requires the members to tile the file from offset 0 with no gap or overlap, followed directly by
// the central directory. For example, spans 0–120 and 120–300 need cd_offset_ 300; a second span
// starting at 130 fails.
Status ZipArchive::check_layout() const {
  struct Span {
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Span> spans;
  spans.reserve(members_.size());
  for (const ZipMember& member : members_) {
    std::uint8_t header[kLocalHeaderSize];
    if (member.local_offset > file_size_ || file_size_ - member.local_offset < kLocalHeaderSize) {
      return fail(invalid_backup("unexpected ZIP member layout"));
    }
    if (auto read = read_exact_at(fd_.get(), header, kLocalHeaderSize, member.local_offset); !read) return read;
    if (u32_at(header) != kLocalHeaderSignature) return fail(invalid_backup("unexpected ZIP member layout"));
    std::uint64_t data_start = 0;
    std::uint64_t end = 0;
    // A span covers the local header, its name and extra field (lengths at offsets 26 and 28), and
    // the compressed data.
    if (add_overflows(member.local_offset, kLocalHeaderSize + u16_at(header + 26) + u16_at(header + 28),
                      data_start) ||
        add_overflows(data_start, member.compressed_size, end)) {
      return fail(invalid_backup("invalid ZIP member length"));
    }
    spans.push_back({member.local_offset, end});
  }
  // Sorting by start makes the check independent of the order of the central directory.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::uint64_t expected = 0;
  for (const Span& span : spans) {
    if (span.start != expected || span.end <= span.start) return fail(invalid_backup("unexpected ZIP member layout"));
    expected = span.end;
  }
  if (cd_offset_ != expected) return fail(invalid_backup("unexpected ZIP directory offset"));
  return {};
}

Result<ZipMemberReader> ZipArchive::open_member(std::size_t index, ZipReadFaults faults) const {
  // members_.at throws on an out-of-range index rather than reading past the vector.
  const ZipMember& member = members_.at(index);
  const auto inconsistent = [] { return fail(directory_fault(libzip_text(ZIP_ER_INCONS))); };
  if (member.local_offset > file_size_ || file_size_ - member.local_offset < kLocalHeaderSize) return inconsistent();
  std::uint8_t header[kLocalHeaderSize];
  if (auto read = read_exact_at(fd_.get(), header, kLocalHeaderSize, member.local_offset); !read) {
    // In AllInvalid mode an IO fault on the header becomes an invalid backup, while an error from
    // the name read below is passed through unchanged.
    if (faults == ZipReadFaults::AllInvalid && read.error().kind() == ErrorKind::Io) {
      return fail(invalid_backup(read.error().text()));
    }
    return fail(read.error());
  }
  const std::uint16_t name_size = u16_at(header + 26);
  // The data start uses the local extra-field length, which may differ from the central one.
  const std::uint64_t data_start = member.local_offset + kLocalHeaderSize + name_size + u16_at(header + 28);
  std::uint64_t data_end = 0;
  if (u32_at(header) != kLocalHeaderSignature || name_size != member.name.size() ||
      add_overflows(data_start, member.compressed_size, data_end) || data_end > file_size_) {
    return inconsistent();
  }
  std::string local_name(name_size, '\0');
  if (auto read = read_exact_at(fd_.get(), reinterpret_cast<std::uint8_t*>(local_name.data()), name_size,
                                member.local_offset + kLocalHeaderSize);
      !read) {
    return fail(read.error());
  }
  if (local_name != member.name) return inconsistent();
  // The reader gets the raw descriptor, not ownership, so it must not outlive this archive.
  return ZipMemberReader(fd_.get(), data_start, member.compressed_size, member.crc32, faults);
}

}  // namespace tw
