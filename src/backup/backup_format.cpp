/*
 * Builds the archive's JSON records as ordered objects, turns them into strict compact text, and
 * checks the attachment names and digests that the writer and reader share. The builders nest: the
 * inspection wraps the manifest, which wraps one record per file, and manifest_json_text is how
 * the manifest reaches bytes.
 */
#include "backup/backup_format.hpp"

#include <array>
#include <type_traits>

#include "core/uuid.hpp"

namespace tw {

OrderedJson backup_file_json(const BackupFile& file) {
  OrderedJson out = OrderedJson::object();
  out["path"] = file.path;
  out["sizeBytes"] = file.size_bytes;
  out["sha256"] = file.sha256;
  return out;
}

OrderedJson backup_manifest_json(const BackupManifest& manifest) {
  OrderedJson files = OrderedJson::array();
  for (const auto& file : manifest.files) files.push_back(backup_file_json(file));
  OrderedJson out = OrderedJson::object();
  // OrderedJson keeps insertion order, so these assignments fix the key order of "manifest.json";
  // reordering them changes the bytes and therefore manifest.sha256.
  out["formatVersion"] = manifest.format_version;
  out["appVersion"] = manifest.app_version;
  out["contractVersion"] = manifest.contract_version;
  out["schemaVersion"] = manifest.schema_version;
  out["exportedAt"] = manifest.exported_at;
  out["entryCount"] = manifest.entry_count;
  out["attachmentCount"] = manifest.attachment_count;
  out["files"] = std::move(files);
  return out;
}

OrderedJson backup_inspection_json(const BackupInspection& inspection) {
  OrderedJson out = OrderedJson::object();
  out["manifest"] = backup_manifest_json(inspection.manifest);
  out["manifestSha256"] = inspection.manifest_sha256;
  return out;
}

OrderedJson projection_json(const Projection& projection) {
  OrderedJson out = OrderedJson::object();
  // The branch depends on the variant's alternative: TombstoneProjection writes type "tombstone",
  // and the only other alternative, WithheldLetterProjection, writes "withheldLetter", each with
  // its own keys.
  std::visit(
      [&out](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, TombstoneProjection>) {
          out["type"] = "tombstone";
          out["localId"] = p.local_id;
          out["remoteId"] = p.remote_id;
          out["kind"] = p.kind;
          out["deletedAt"] = p.deleted_at;
          out["purgedAt"] = p.purged_at;
          out["androidMirror"] = p.android_mirror;
          out["withheld"] = p.withheld;
        } else {
          out["type"] = "withheldLetter";
          out["localId"] = p.local_id;
          out["remoteId"] = p.remote_id;
          out["remoteRevision"] = p.remote_revision;
          out["syncVersion"] = p.sync_version;
          out["unlockAt"] = p.unlock_at;
          out["dirty"] = p.dirty;
        }
      },
      projection);
  return out;
}

OrderedJson attachment_seal_json(const AttachmentSeal& seal) {
  OrderedJson out = OrderedJson::object();
  out["entryId"] = seal.entry_id;
  out["remoteId"] = seal.remote_id;
  out["revision"] = seal.revision;
  out["unlockAt"] = seal.unlock_at;
  out["locked"] = seal.locked;
  return out;
}

Result<std::string> archive_json_text(const OrderedJson& value) {
  try {
    // An indent of -1 gives compact output, ensure_ascii false keeps UTF-8 bytes as they are, and
    // the strict handler throws on invalid UTF-8 instead of substituting; the catch turns that
    // into INVALID_INPUT.
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::invalid_input(std::string("json: ") + e.what()));
  }
}

Result<std::string> manifest_json_text(const BackupManifest& manifest) {
  return archive_json_text(backup_manifest_json(manifest));
}

AppError invalid_backup(std::string_view message) {
  return AppError::invalid_input("invalid backup: " + std::string(message));
}

bool is_valid_attachment_file_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kExtensions = {"png", "jpg", "gif", "bmp", "webp", "avif", "heic"};
  // The first dot splits stem from extension, so "x.y.png" gets the extension "y.png", which
  // matches nothing and is refused; a name without a dot is refused.
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view stem = name.substr(0, dot);
  const std::string_view extension = name.substr(dot + 1);
  bool known = false;
  // Matching is exact, so "PNG" or "jpeg" fail.
  for (auto candidate : kExtensions) known = known || extension == candidate;
  if (!known) return false;
  // Any version, the nil UUID included; only the exact canonical spelling passes.
  const auto parsed = parse_uuid(stem);
  // The parsed UUID is printed again and compared with the stem, so any spelling that parses but
  // prints differently is refused.
  return parsed && uuid_text(*parsed) == stem;
}

// For example, "a.png" becomes "attachments/a.png".
std::string attachment_member_name(std::string_view file_name) {
  return std::string(kAttachmentMemberPrefix) + std::string(file_name);
}

bool is_lower_hex_sha256(std::string_view text) {
  // Upper-case digits fail, so a digest containing 'A' is refused.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tw
