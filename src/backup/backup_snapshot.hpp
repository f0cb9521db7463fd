#pragma once
// The operations on snapshot databases that the backup writer, the snapshot verification and the restore share.
//
// A snapshot is a private copy of the journal database in a scratch folder; nothing here writes the live
// database. A portable snapshot has no device identity (`scrub_device_identity`) and no synchronisation objects;
// the few cloud facts a restore needs travel as the portable markers in `settings` (`write_portable_markers`).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace tw {

// An attachment row of a snapshot.
struct AttachmentMeta {
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool operator==(const AttachmentMeta&) const = default;
};

struct SnapshotContents {
  std::uint64_t entry_count = 0;                          // every entry, trashed ones included
  std::map<std::string, AttachmentMeta> attachments;      // by file name, in byte order of the names
};

// Opens `file` read-only, refusing a file name that is a symbolic link, with trusted_schema off and `tw_lower`
// registered (the schema's objects use it). DATABASE on failure.
Result<sql::Connection> open_snapshot_readonly(const std::filesystem::path& file);
// The same read-write, for a private scratch copy only (an extracted archive): SQLite checks CHECK constraints
// in `integrity_check` only on a connection that may write.
Result<sql::Connection> open_snapshot_scratch(const std::filesystem::path& file);

// "PRAGMA user_version". DATABASE on failure.
Result<std::int64_t> read_user_version(sql::Connection& conn);

// Turns secure delete on for the connection (so what is removed from now on is overwritten), then deletes the
// settings row "deviceId". DATABASE on failure.
Status scrub_device_identity(sql::Connection& conn);

// Writes the portable cloud markers into `settings` from the synchronisation tables: the projections, the
// attachment seals (each key deleted when there is nothing to carry) and the tombstones the other platform
// reads. Table names are unqualified: the first schema of the connection that has the table answers, so a
// connection whose main database lacks the synchronisation tables reads them from an attached one. A NULL in a
// column read for the markers, or any failed statement: DATABASE. Runs in the caller's transaction.
Status write_portable_markers(sql::Connection& conn);

// The entry count and the attachment rows. Every row needs a file name that passes the attachment file-name
// rule, a size of 1 to 52428800 bytes and a 64-digit lower-case hex sha256, and no name may repeat: else
// INVALID_INPUT "invalid backup: invalid attachment metadata in database". A column of another type, or a
// failed query: DATABASE.
Result<SnapshotContents> snapshot_contents(sql::Connection& conn);

}  // namespace tw
