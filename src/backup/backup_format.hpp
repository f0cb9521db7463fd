#pragma once
// The backup archive (".tarnwick"): what its writer produces and its reader accepts.
//
// An archive is a zip file whose members are all stored (no compression, no encryption) and lie back to back
// from the first byte, in this order: "tarnwick.sqlite3" (the portable snapshot database), one
// "attachments/<file name>" per attachment row in ascending byte order of the file name, "manifest.json"
// (the `BackupManifest` as compact JSON) and "manifest.sha256" (the 64 lower-case hex digits of the manifest
// bytes' SHA-256). Every member carries the date 1980-01-01 00:00:00; the moment of export is only in the
// manifest.
//
// The portable snapshot has schema version 3, no device identity and no synchronisation tables; the few cloud
// facts a restored journal needs travel as JSON arrays in its `settings` table (the portable cloud markers).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_error.hpp"
#include "core/json.hpp"

namespace tw {

// Versions.
inline constexpr std::uint32_t kBackupFormatVersion = 1;
inline constexpr std::string_view kBackupContractVersion = "1.6.0";
inline constexpr std::int64_t kPortableSchemaVersion = 3;
// Snapshots of these schema versions carry synchronisation state that the export strips.
inline constexpr std::int64_t kFirstStrippedSchemaVersion = 4;
inline constexpr std::int64_t kLastStrippedSchemaVersion = 18;

// Limits.
inline constexpr std::uint64_t kManifestSizeLimit = 33554432;  // a manifest of exactly this size is allowed
inline constexpr std::uint64_t kManifestDigestSize = 64;
inline constexpr std::uint64_t kMaxAttachmentBytes = 52428800;
inline constexpr std::size_t kBackupCopyChunk = 65536;

// Member names.
inline constexpr std::string_view kSnapshotMemberName = "tarnwick.sqlite3";
inline constexpr std::string_view kAttachmentMemberPrefix = "attachments/";
inline constexpr std::string_view kManifestMemberName = "manifest.json";
inline constexpr std::string_view kManifestDigestMemberName = "manifest.sha256";

// File names of the archives.
inline constexpr std::string_view kBackupExtension = "tarnwick";  // compared ignoring ASCII case

// Settings keys: the device identity (never exported) and the portable cloud markers.
inline constexpr std::string_view kDeviceIdSettingKey = "deviceId";
inline constexpr std::string_view kCloudProjectionKey = "tarnwick.windows.cloudProjection.v1";
inline constexpr std::string_view kAttachmentSealsKey = "tarnwick.windows.attachmentSeals.v1";
inline constexpr std::string_view kAndroidTombstonesKey = "tarnwick.android.tombstones.v1";

// One member described in the manifest.
struct BackupFile {
  std::string path;  // the member name
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hex digits
  bool operator==(const BackupFile&) const = default;
};

// The content of "manifest.json".
struct BackupManifest {
  std::uint32_t format_version = kBackupFormatVersion;
  std::string app_version;
  std::string contract_version{kBackupContractVersion};
  std::int64_t schema_version = kPortableSchemaVersion;
  std::int64_t exported_at = 0;  // Unix ms
  std::uint64_t entry_count = 0;
  std::uint64_t attachment_count = 0;
  std::vector<BackupFile> files;  // the snapshot first, then the attachments in member order
  bool operator==(const BackupManifest&) const = default;
};

// What writing or reading an archive proves: its manifest and the digest of the manifest bytes.
struct BackupInspection {
  BackupManifest manifest;
  std::string manifest_sha256;
  bool operator==(const BackupInspection&) const = default;
};

// Portable cloud markers.
struct TombstoneProjection {
  std::string local_id;
  std::string remote_id;
  std::string kind;
  std::int64_t deleted_at = 0;
  std::int64_t purged_at = 0;
  bool android_mirror = false;
  bool withheld = false;
  bool operator==(const TombstoneProjection&) const = default;
};

struct WithheldLetterProjection {
  std::string local_id;
  std::string remote_id;
  std::int64_t remote_revision = 0;
  std::string sync_version;
  std::int64_t unlock_at = 0;
  bool dirty = false;
  bool operator==(const WithheldLetterProjection&) const = default;
};

using Projection = std::variant<TombstoneProjection, WithheldLetterProjection>;

struct AttachmentSeal {
  std::string entry_id;
  std::string remote_id;
  std::int64_t revision = 0;
  std::int64_t unlock_at = 0;
  bool locked = false;
  bool operator==(const AttachmentSeal&) const = default;
};

// JSON records, members in the archive's order: BackupFile {path, sizeBytes, sha256}; BackupManifest
// {formatVersion, appVersion, contractVersion, schemaVersion, exportedAt, entryCount, attachmentCount, files};
// BackupInspection {manifest, manifestSha256}; Projection {type "tombstone" | "withheldLetter", ...};
// AttachmentSeal {entryId, remoteId, revision, unlockAt, locked}.
OrderedJson backup_file_json(const BackupFile& file);
OrderedJson backup_manifest_json(const BackupManifest& manifest);
OrderedJson backup_inspection_json(const BackupInspection& inspection);
OrderedJson projection_json(const Projection& projection);
OrderedJson attachment_seal_json(const AttachmentSeal& seal);

// Compact JSON text of a record as the archive stores it (UTF-8, no white space, no line end). Text that is
// not valid UTF-8 is refused rather than replaced, since the bytes are digested: INVALID_INPUT "json: {}".
Result<std::string> archive_json_text(const OrderedJson& value);
// The manifest as the bytes of "manifest.json".
Result<std::string> manifest_json_text(const BackupManifest& manifest);

// INVALID_INPUT "invalid backup: {message}": every fault of an archive or of a snapshot's contents.
AppError invalid_backup(std::string_view message);

// The attachment file-name rule: a UUID in its canonical lower-case hyphenated form (any version), one ".",
// then exactly one of png, jpg, gif, bmp, webp, avif, heic (lower case; nothing after it).
bool is_valid_attachment_file_name(std::string_view name);

// "attachments/" followed by the file name.
std::string attachment_member_name(std::string_view file_name);

// Exactly 64 characters, each 0-9 or a-f.
bool is_lower_hex_sha256(std::string_view text);

}  // namespace tw
