#pragma once
// The last step of every archive read: proving that the database written out of the archive is a genuine
// portable snapshot of the version its manifest names, and the readers of the portable cloud markers that
// such a snapshot carries in its `settings` table (also run by the restore on the migrated copy).
//
// Nothing here changes a database: the snapshot (the reader's private scratch copy) is opened read-write only so
// that SQLite's integrity check counts CHECK constraints, and nothing is written; the reference schema is built in
// memory. Each verification builds its reference anew; nothing is cached between archives.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "backup/backup_format.hpp"
#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace tw {

// Checks folder/"tarnwick.sqlite3" against `manifest`, in this order: it opens (read-write, never created); its user_version
// below 4 (else CONFLICT "backup database schema requires a newer version of Tarnwick") and equal to the
// manifest's; its `sqlite_schema` rows, ordered by type and name, byte for byte those of an empty database
// migrated to that version; SQLite's integrity and foreign-key checks; from version 3 on the attachments'
// request keys; the portable cloud markers; the entry and attachment counts; every listed attachment's size
// and digest. SQLite's integrity check runs in two halves at once, each on a connection of its own: the
// virtual tables' own checks on a second thread, everything else here. Faults are INVALID_INPUT "invalid backup: {}" (an inner error by its display text); a failure
// to build the reference schema is returned unchanged.
Status verify_snapshot_database(const std::filesystem::path& folder, const BackupManifest& manifest);

// The projections of "tarnwick.windows.cloudProjection.v1" (none without the key), checked against the
// journal on `conn`: a JSON array of tagged records ("invalid portable cloud markers"); canonical, unrepeated
// remote ids and unrepeated local ids ("invalid portable cloud identity"); a withheld letter with a positive
// revision, a canonical sync version and a placeholder sealed letter behind it ("portable withheld letter does
// not match the archived entry"); a tombstone purged no earlier than deleted, of a known kind, whose archived
// entry (if any) has that kind and was trashed at exactly that time, and behind which stands a placeholder
// sealed letter when it is withheld ("portable tombstone does not match the archived entry"). All INVALID_INPUT
// without the archive prefix; DATABASE for a failed query.
Result<std::vector<Projection>> import_portable_projections(sql::Connection& conn);

// The seals of "tarnwick.windows.attachmentSeals.v1" (none without the key): a JSON array of seals ("invalid
// attachment seal markers"), each with a positive revision, a canonical remote id, entry and remote ids not
// seen before in the list, and a letter of that entry id ("invalid attachment seal identity").
Result<std::vector<AttachmentSeal>> import_portable_seals(sql::Connection& conn);

// Whether `id` names a letter that only stands in for one whose content stays on the cloud until it opens:
// sealed, with an unlock time (equal to `unlock_at` when given), empty plain body, meta "{}", no tags and no
// attachments.
Result<bool> is_placeholder_sealed_letter(sql::Connection& conn, std::string_view id,
                                          std::optional<std::int64_t> unlock_at);

}  // namespace tw
