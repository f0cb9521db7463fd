#pragma once
// The one strict reader of backup archives. Inspection, restore and the check of the first cloud import's
// safety copy all go through `read_backup`, which proves an archive whole before anything relies on it.
//
// The checks run in a fixed order and the first fault ends the read:
//   open and read the zip directory → read "manifest.json" (at most 32 MiB) and "manifest.sha256" (64 bytes) →
//   the digest matches → (with an expected digest) it is the expected one → the manifest parses strictly →
//   its rules (versions, counts, file records) → the members lie back to back → every listed member is a plain
//   stored file of the listed size and digest → the snapshot database passes `verify_snapshot_database`.
// Layout and count rules come before any member data is read, so a malformed archive fails without hashing it.
//
// Errors: INVALID_INPUT "invalid backup: {fault}" for every fault of the archive (a truncated file included);
// CONFLICT "backup requires a newer version of Tarnwick" for a newer format or schema, CONFLICT "backup changed
// since inspection" for a digest other than the expected one; IO for the archive that cannot be opened, a
// system read error of a member, or a file in the target folder that cannot be created, written or flushed.
//
// Nothing is written outside the target folder, and there only under the manifest's own paths, each created
// new (never over an existing file, never through a link). Files written before a fault stay: the caller made
// the target as a fresh data generation and deletes it whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup_format.hpp"
#include "core/app_error.hpp"
#include "runtime/proven_snapshots.hpp"

namespace tw {

// The newest versions this program reads.
inline constexpr std::uint32_t kNewestReadableFormatVersion = 1;
inline constexpr std::int64_t kNewestReadableSchemaVersion = 3;

// Reads the archive at `archive_path` into `target_folder` (an existing, empty folder).
//   - Without `expected_manifest_sha256` (inspection): only the database member is written, as
//     "tarnwick.sqlite3"; attachment members are read and hashed.
//   - With it (restore, the pre-import check): the folder "attachments" and every member under its manifest
//     path. Nothing is flushed: a caller that keeps the folder calls `flush_backup_files` before it relies on
//     it, by which time the system has written most of it on its own.
// Answers the manifest and the SHA-256 of the "manifest.json" bytes. With `proven`, a snapshot proven before
// is not verified again, and one verified now is added. With `proven`, a successful inspection also hands
// `target_folder` with its proven database over to it as the kept snapshot (`proven->keeps(target_folder)`
// tells; the caller must then leave the folder), unless the file changed during its check; a restore takes the
// kept database of the same manifest digest and the same archive stamp in place of the snapshot member, linked
// into its target folder, neither read nor checked again; the other members are proven as always. A kept
// database that is stale (another digest or archive, or the file itself changed) is deleted and never used.
//
// The snapshot's verification runs on a thread of its own, beside the reading of the attachment members, as
// soon as the snapshot member is out and matched its digest; a fault of a later member still comes first.
Result<BackupInspection> read_backup(const std::filesystem::path& archive_path,
                                     const std::filesystem::path& target_folder,
                                     const std::optional<std::string>& expected_manifest_sha256,
                                     ProvenSnapshots* proven = nullptr);

// Puts what `read_backup` extracted into `folder` on the disk: every file the manifest lists, then the folder
// "attachments" and `folder` itself, so that their names are there too. IO on failure.
Status flush_backup_files(const std::filesystem::path& folder, const BackupManifest& manifest);

// The manifest text as a `BackupManifest`: one JSON object with exactly the manifest's keys in any order (a
// repeated or unknown key refused, at every level), nothing but white space after it. Failures are
// INVALID_INPUT "invalid backup: json: {reader's message}".
Result<BackupManifest> parse_backup_manifest(std::string_view text);

}  // namespace tw
