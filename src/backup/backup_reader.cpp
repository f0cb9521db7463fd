/*
 * Reads a backup zip archive strictly. read_backup opens it, cross-checks the manifest against its
 * digest member, parses and validates the manifest and checks the member layout. read_members then
 * streams every listed member through SHA-256, always writing the snapshot database and writing
 * attachments only on restore. Once the snapshot is out and matches, SnapshotCheck verifies it on
 * its own thread while later members are read, and it is joined before any answer. An optional
 * ProvenSnapshots store skips re-verifying a known manifest digest and lets a restore hard-link
 * the database an inspection kept.
 */
#include "backup/backup_reader.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/backup_zip.hpp"
#include "backup/snapshot_verify.hpp"
#include "core/json.hpp"
#include "core/record_reader.hpp"
#include "core/sha256.hpp"
#include "db/connection.hpp"
#include "platform/unique_fd.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

// Every key a manifest must have and the only ones it may have; the unknown-field message lists
// them in this order.
constexpr std::array<std::string_view, 8> kManifestKeys = {
    "formatVersion", "appVersion", "contractVersion", "schemaVersion",
    "exportedAt",    "entryCount", "attachmentCount", "files"};
constexpr std::array<std::string_view, 3> kFileKeys = {"path", "sizeBytes", "sha256"};
// exportedAt must be a time that a JavaScript number holds exactly.
constexpr std::uint64_t kExportedAtLimit = 9007199254740992;  // 2^53

// ---- the manifest's JSON reader ----

AppError json_fault(const std::string& message) { return invalid_backup("json: " + message); }

// A message of the shared JSON readers ("json: ...") behind the archive prefix.
AppError json_fault(const AppError& reader_error) { return invalid_backup(reader_error.text()); }

// Unknown keys are reported before missing ones. For example, a file record with "path" and an
// extra "x" fails on `x`, listing `path`, `sizeBytes`, `sha256`, before the missing sizeBytes is
// noticed.
Status check_record_keys(const Json& value, std::string_view record, std::span<const std::string_view> keys) {
  if (!value.is_object()) {
    return fail(json_fault("invalid type: " + describe_json_value(value) + ", expected struct " + std::string(record)));
  }
  for (const auto& item : value.items()) {
    bool known = false;
    for (auto key : keys) known = known || item.key() == key;
    if (!known) {
      std::string expected;
      for (auto key : keys) expected += (expected.empty() ? "`" : ", `") + std::string(key) + "`";
      return fail(json_fault("unknown field `" + item.key() + "`, expected one of " + expected));
    }
  }
  for (auto key : keys) {
    if (!value.contains(std::string(key))) return fail(json_fault("missing field `" + std::string(key) + "`"));
  }
  return {};
}

template <class Unsigned>
Result<Unsigned> read_unsigned(const Json& value, std::string_view type) {
  // An unsigned number is range-checked against the target type: formatVersion 4294967296 fails as
  // u32 with an "invalid value" message.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<Unsigned>::max()) {
      return fail(json_fault("invalid value: integer `" + value.dump() + "`, expected " + std::string(type)));
    }
    return static_cast<Unsigned>(number);
  }
  // A negative integer is a value fault; strings, floats and other kinds fall through to the type
  // fault.
  if (value.is_number_integer()) {
    return fail(json_fault("invalid value: integer `" + value.dump() + "`, expected " + std::string(type)));
  }
  return fail(json_fault("invalid type: " + describe_json_value(value) + ", expected " + std::string(type)));
}

Result<std::int64_t> read_signed(const Json& value) {
  auto number = json_as_integer(value);
  if (!number) return fail(json_fault(number.error()));
  return *number;
}

Result<std::string> read_text(const Json& value) {
  auto text = json_as_text(value);
  if (!text) return fail(json_fault(text.error()));
  return text;
}

Result<BackupFile> read_backup_file(const Json& value) {
  if (auto keys = check_record_keys(value, "BackupFile", kFileKeys); !keys) return fail(keys.error());
  BackupFile file;
  auto path = read_text(value.at("path"));
  if (!path) return fail(path.error());
  file.path = std::move(*path);
  auto size = read_unsigned<std::uint64_t>(value.at("sizeBytes"), "u64");
  if (!size) return fail(size.error());
  file.size_bytes = *size;
  auto sha = read_text(value.at("sha256"));
  if (!sha) return fail(sha.error());
  file.sha256 = std::move(*sha);
  return file;
}

// ---- the manifest's rules ----

bool is_listed_path_valid(const BackupFile& file) {
  // The snapshot record must be non-empty. Every other path must be the attachment prefix plus a
  // valid attachment name, sized from 1 to kMaxAttachmentBytes.
  if (file.path == kSnapshotMemberName) return file.size_bytes > 0;
  if (!file.path.starts_with(kAttachmentMemberPrefix)) return false;
  const std::string_view name = std::string_view(file.path).substr(kAttachmentMemberPrefix.size());
  return is_valid_attachment_file_name(name) && file.size_bytes > 0 && file.size_bytes <= kMaxAttachmentBytes;
}

Status validate_manifest(const BackupManifest& manifest, std::size_t member_count) {
  // Newer versions are a conflict rather than a broken archive, and are reported before any other
  // manifest fault.
  if (manifest.format_version > kNewestReadableFormatVersion ||
      manifest.schema_version > kNewestReadableSchemaVersion) {
    return fail(AppError::conflict("backup requires a newer version of Tarnwick"));
  }
  // The max guard keeps attachment_count + 1 from wrapping to 0. For example, attachmentCount 2
  // needs 3 file records and 5 zip members, the two extra being the manifest and its digest.
  const bool files_match = manifest.attachment_count != std::numeric_limits<std::uint64_t>::max() &&
                           manifest.files.size() == manifest.attachment_count + 1;
  if (manifest.format_version == 0 || manifest.schema_version <= 0 || manifest.app_version.empty() ||
      manifest.contract_version.empty() || static_cast<std::uint64_t>(manifest.exported_at) >= kExportedAtLimit ||
      !files_match || member_count != manifest.files.size() + 2) {
    return fail(invalid_backup("unexpected manifest metadata or member count"));
  }
  // The views point into manifest.files, which outlives the loop. A second record with the same
  // path fails the insert.
  std::set<std::string_view> seen;
  bool has_snapshot = false;
  for (const BackupFile& file : manifest.files) {
    if (!is_listed_path_valid(file) || !is_lower_hex_sha256(file.sha256) || !seen.insert(file.path).second) {
      return fail(invalid_backup("invalid or repeated manifest file"));
    }
    has_snapshot = has_snapshot || file.path == kSnapshotMemberName;
  }
  if (!has_snapshot) return fail(invalid_backup("missing SQLite snapshot"));
  return {};
}

// ---- members ----

class Sha256Stream {
 public:
  // ok_ stays false if the context cannot be allocated or initialised. update then does nothing,
  // and finish reports the failure.
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ != nullptr) ok_ = EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(std::span<const char> bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  Result<std::string> finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1 || size != digest.size()) {
      return fail(AppError::internal("sha-256 digest failed"));
    }
    return hex_lower(digest);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

struct MemberDigest {
  std::uint64_t size = 0;
  std::string sha256;
};

Status write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    // Short writes advance the span and EINTR retries, so the whole chunk is written or an IO
    // error is returned.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Streams a member through one chunk buffer into the digest and, with an open file, into the file.
Result<MemberDigest> stream_member(const ZipArchive& zip, std::size_t index, int out_fd) {
  auto reader = zip.open_member(index, ZipReadFaults::Classified);
  if (!reader) return fail(reader.error());
  std::vector<char> chunk(kBackupCopyChunk);
  Sha256Stream digest;
  MemberDigest result;
  for (;;) {
    // The size is summed from the bytes actually read, independent of the zip directory's figure,
    // so read_members can check it against the record as well.
    auto n = reader->read(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    const std::span<const char> bytes(chunk.data(), *n);
    // A negative fd means hashing only, which is how verify_member reads attachments during an
    // inspection.
    if (out_fd >= 0) {
      if (auto written = write_all(out_fd, bytes); !written) return fail(written.error());
    }
    digest.update(bytes);
    result.size += *n;
  }
  auto sha = digest.finish();
  if (!sha) return fail(sha.error());
  result.sha256 = std::move(*sha);
  return result;
}

Result<MemberDigest> verify_member(const ZipArchive& zip, std::size_t index) { return stream_member(zip, index, -1); }

// Creates `file` new (never over an existing file, never through a link) and streams the member into it.
Result<MemberDigest> extract_member(const ZipArchive& zip, std::size_t index, const fs::path& file) {
  // O_EXCL refuses an existing name and O_NOFOLLOW refuses a link at the name; the new file is
  // readable only by its owner.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(AppError::io_errno(errno));
  auto digest = stream_member(zip, index, fd.get());
  if (!digest) return digest;
  // The descriptor is released and closed here so that a close error is returned rather than lost.
  if (::close(fd.release()) != 0) return fail(AppError::io_errno(errno));
  return digest;
}

Result<std::string> read_manifest_member(const ZipArchive& zip, std::string_view name, std::uint64_t limit) {
  auto index = zip.find_plain_member(name);
  if (!index) return fail(index.error());
  // The declared size is checked against the limit before a buffer of that size is allocated.
  const std::uint64_t size = zip.members()[*index].uncompressed_size;
  if (size > limit) return fail(invalid_backup("manifest metadata exceeds its size limit"));
  auto reader = zip.open_member(*index, ZipReadFaults::AllInvalid);
  if (!reader) return fail(reader.error());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t filled = 0;
  // One read past the declared size lets the reader reach the member's end and check its CRC-32.
  std::array<char, 1> spare{};
  for (;;) {
    std::span<char> window = filled < bytes.size() ? std::span<char>(bytes.data() + filled, bytes.size() - filled)
                                                   : std::span<char>(spare);
    auto n = reader->read(window);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // A byte beyond the declared size, landing in the spare window, refuses the member. Fewer
    // bytes than declared just shrink the result below.
    if (filled >= bytes.size()) return fail(invalid_backup("manifest metadata exceeds its size limit"));
    filled += *n;
  }
  bytes.resize(filled);
  return bytes;
}

// The proven database an inspection kept, put at `file` in place of the snapshot member's bytes: it must still
// be the file that was proven (its stamp), and it gets the new name as a second link (never over an existing file,
// never through a link). False when it cannot be used; the member is then read.
bool adopt_kept_database(const KeptSnapshot& kept, const fs::path& file) {
  UniqueFd fd(::open(kept.database.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat info {};
  // The file is opened without following links and compared by stamp, so a replaced or altered
  // database is not adopted.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || file_stamp(info) != kept.database_stamp) {
    return false;
  }
  // link fails when the target name already exists; the kept file stays in place and gains a
  // second name.
  return ::link(kept.database.c_str(), file.c_str()) == 0;
}

std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return file_stamp(info);
}

// Reads every listed member in manifest order, each checked against its record; `snapshot_out` runs once the
// snapshot member is written and matched its record, with whether it is the kept database (`kept`, when given
// and still usable) rather than the member's bytes.
template <class OnSnapshot>
Status read_members(const ZipArchive& zip, const BackupManifest& manifest, const fs::path& target_folder,
                    bool extract, const std::optional<KeptSnapshot>& kept, OnSnapshot snapshot_out) {
  for (const BackupFile& file : manifest.files) {
    auto index = zip.find_plain_member(file.path);
    if (!index) return fail(index.error());
    // The directory's size is compared before any data is read, so a mismatch costs no hashing.
    if (zip.members()[*index].uncompressed_size != file.size_bytes) {
      return fail(invalid_backup("file size differs from manifest"));
    }
    const bool is_snapshot = file.path == kSnapshotMemberName;
    // Proven under this very manifest, so its bytes are the listed ones.
    if (is_snapshot && kept && adopt_kept_database(*kept, target_folder / file.path)) {
      snapshot_out(true);
      continue;
    }
    // The snapshot always goes to a file, because its verification reads the target folder.
    // Attachments are written only when extracting and are otherwise just hashed.
    auto digest = extract || is_snapshot ? extract_member(zip, *index, target_folder / file.path)
                                         : verify_member(zip, *index);
    if (!digest) return fail(digest.error());
    if (digest->size != file.size_bytes || digest->sha256 != file.sha256) {
      return fail(invalid_backup("file checksum differs from manifest"));
    }
    // The callback fires only after size and digest matched, so the check never starts on unproven
    // bytes.
    if (is_snapshot) snapshot_out(false);
  }
  return {};
}

// `verify_snapshot_database` on a thread of its own while the other members are read (inline when no thread
// can be started); not started at all for a snapshot proven before.
class SnapshotCheck {
 public:
  SnapshotCheck() = default;
  SnapshotCheck(const SnapshotCheck&) = delete;
  SnapshotCheck& operator=(const SnapshotCheck&) = delete;
  // Joining in the destructor keeps a running thread from outliving `this` and the manifest on an
  // early return.
  ~SnapshotCheck() { (void)finish(); }

  void start(const fs::path& folder, const BackupManifest& manifest) {
    started_ = true;
    try {
      // The folder is copied into the thread, but the manifest is captured by reference and must
      // stay alive until finish joins.
      thread_ = std::thread([this, folder, &manifest] { result_ = verify_snapshot_database(folder, manifest); });
    } catch (const std::system_error&) {
      result_ = verify_snapshot_database(folder, manifest);
    }
  }

  // For a snapshot proven before.
  void skip() { started_ = true; }

  // The check's outcome: a failure when it never started (no snapshot member was read) is left to the members'
  // own fault, which always exists then.
  Status finish() {
    if (thread_.joinable()) thread_.join();
    // Reached only when no snapshot was handed over; read_backup reports the members' fault before
    // this one.
    if (!started_) return fail(invalid_backup("missing SQLite snapshot"));
    return result_;
  }

 private:
  bool started_ = false;
  Status result_;
  std::thread thread_;
};

Status flush_path(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags));
  if (!fd) return fail(AppError::io_errno(errno));
  if (::fsync(fd.get()) != 0) return fail(AppError::io_errno(errno));
  if (::close(fd.release()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

}  // namespace

Status flush_backup_files(const fs::path& folder, const BackupManifest& manifest) {
  for (const BackupFile& file : manifest.files) {
    if (auto flushed = flush_path(folder / file.path, 0); !flushed) return flushed;
  }
  // Files come first, then the attachments folder and the target folder, so the new names reach
  // the disk after their contents.
  if (auto flushed = flush_path(folder / kAttachmentsFolderName, O_DIRECTORY); !flushed) return flushed;
  return flush_path(folder, O_DIRECTORY);
}

Result<BackupManifest> parse_backup_manifest(std::string_view text) {
  // A UTF-8 byte order mark is refused before parsing, with its own message.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(json_fault(std::string("unexpected byte order mark")));
  auto parsed = parse_json(text);
  if (!parsed) return fail(json_fault(parsed.error()));
  const Json& value = *parsed;
  if (auto keys = check_record_keys(value, "BackupManifest", kManifestKeys); !keys) return fail(keys.error());

  BackupManifest manifest;
  // Fields are read in this fixed order, which decides the reported fault when several are wrong.
  auto format = read_unsigned<std::uint32_t>(value.at("formatVersion"), "u32");
  if (!format) return fail(format.error());
  manifest.format_version = *format;
  auto app_version = read_text(value.at("appVersion"));
  if (!app_version) return fail(app_version.error());
  manifest.app_version = std::move(*app_version);
  auto contract = read_text(value.at("contractVersion"));
  if (!contract) return fail(contract.error());
  manifest.contract_version = std::move(*contract);
  auto schema = read_signed(value.at("schemaVersion"));
  if (!schema) return fail(schema.error());
  manifest.schema_version = *schema;
  auto exported = read_signed(value.at("exportedAt"));
  if (!exported) return fail(exported.error());
  manifest.exported_at = *exported;
  auto entries = read_unsigned<std::uint64_t>(value.at("entryCount"), "u64");
  if (!entries) return fail(entries.error());
  manifest.entry_count = *entries;
  auto attachments = read_unsigned<std::uint64_t>(value.at("attachmentCount"), "u64");
  if (!attachments) return fail(attachments.error());
  manifest.attachment_count = *attachments;

  const Json& files = value.at("files");
  if (!files.is_array()) {
    return fail(json_fault("invalid type: " + describe_json_value(files) + ", expected a sequence"));
  }
  manifest.files.reserve(files.size());
  for (const Json& item : files) {
    auto file = read_backup_file(item);
    if (!file) return fail(file.error());
    manifest.files.push_back(std::move(*file));
  }
  return manifest;
}

Result<BackupInspection> read_backup(const fs::path& archive_path, const fs::path& target_folder,
                                     const std::optional<std::string>& expected_manifest_sha256,
                                     ProvenSnapshots* proven) {
  auto zip = ZipArchive::open(archive_path);
  if (!zip) return fail(zip.error());

  auto manifest_bytes = read_manifest_member(*zip, kManifestMemberName, kManifestSizeLimit);
  if (!manifest_bytes) return fail(manifest_bytes.error());
  auto digest_bytes = read_manifest_member(*zip, kManifestDigestMemberName, kManifestDigestSize);
  if (!digest_bytes) return fail(digest_bytes.error());

  std::string manifest_sha256 = sha256_hex(*manifest_bytes);
  // The digest member must equal the computed hex text byte for byte; any extra byte, such as a
  // trailing newline, makes them differ.
  if (*digest_bytes != manifest_sha256) return fail(invalid_backup("manifest checksum mismatch"));
  // On restore, the manifest must be the one inspected; this is checked before parsing or reading
  // any member.
  if (expected_manifest_sha256 && *expected_manifest_sha256 != manifest_sha256) {
    return fail(AppError::conflict("backup changed since inspection"));
  }

  auto manifest = parse_backup_manifest(*manifest_bytes);
  if (!manifest) return fail(manifest.error());
  if (auto valid = validate_manifest(*manifest, zip->members().size()); !valid) return fail(valid.error());
  if (auto layout = zip->check_layout(); !layout) return fail(layout.error());

  const bool extract = expected_manifest_sha256.has_value();
  const fs::path attachments_folder = target_folder / kAttachmentsFolderName;
  // mkdir fails if the folder exists, so the target must not already hold an attachments folder.
  if (extract && ::mkdir(attachments_folder.c_str(), 0700) != 0) return fail(AppError::io_errno(errno));

  // The database the inspection of this very file kept, if any; its folder goes when this read ends.
  const FileStamp archive = file_stamp(zip->file_status());
  std::optional<KeptSnapshot> kept;
  // Only a restore takes a kept database, and only one matching this manifest digest and this
  // archive's stamp.
  if (extract && proven != nullptr) kept = proven->take(manifest_sha256, archive);
  // Removes the taken kept folder on every return from here on. After a successful link, the
  // restored name still holds the database.
  struct KeptFolder {
    const std::optional<KeptSnapshot>& kept;
    ~KeptFolder() {
      std::error_code ignored;
      if (kept) fs::remove_all(kept->folder, ignored);
    }
  } kept_folder{kept};

  // Fixed before reading, so a snapshot proven by an earlier read is not verified again.
  const bool proven_before = proven != nullptr && proven->contains(manifest_sha256);
  const fs::path database = target_folder / kSnapshotMemberName;
  std::optional<FileStamp> written;
  SnapshotCheck check;
  auto members = read_members(*zip, *manifest, target_folder, extract, kept, [&](bool adopted) {
    // The stamp is taken before the check starts, so a change made by the check itself shows at
    // the end.
    if (!adopted) written = stamp_of(database);
    if (adopted || proven_before) {
      check.skip();
    } else {
      check.start(target_folder, *manifest);
    }
  });
  // Joined before any answer: the check reads the target folder, which the caller may delete next.
  Status verified = check.finish();
  // A member fault wins over the check's result when both failed.
  if (!members) return fail(members.error());
  if (!verified) return fail(verified.error());
  // The digest is recorded only after every member and the snapshot passed.
  if (proven != nullptr && !proven_before) proven->add(manifest_sha256);
  // An inspection leaves its proven database to the restore that may follow, unless the check changed it.
  if (!extract && proven != nullptr && written && stamp_of(database) == written) {
    proven->keep(KeptSnapshot{manifest_sha256, archive, target_folder, database, *written});
  }
  return BackupInspection{std::move(*manifest), std::move(manifest_sha256)};
}

}  // namespace tw
