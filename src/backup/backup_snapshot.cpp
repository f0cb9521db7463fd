/*
 * Reads the synchronisation tables of a snapshot connection and rewrites the portable markers in
 * settings. It also opens snapshot files, removes the device id, and collects the entry count and
 * attachment rows. write_portable_markers drives the marker flow: tombstone projections are read
 * first, withheld letters are appended to the same vector, and that combined list is written under
 * one key. The attachment seals and the other-platform tombstone list are written after it. Each
 * reader walks its statement row by row and returns the first failed column read as its error.
 */
#include "backup/backup_snapshot.hpp"

#include <string_view>
#include <vector>

#include "backup/backup_format.hpp"
#include "core/json.hpp"
#include "db/connection.hpp"
#include "db/key_ends.hpp"
#include "db/tw_lower.hpp"

namespace tw {

namespace {

// Yields one row per purged remote entry, ordered by remote id. android_mirror is true under the
// same conditions as the second branch of kAndroidTombstonesSql, but without that statement's
// id-length and deleted_at filters. withheld needs both the map flag and a live local entry.
constexpr std::string_view kTombstoneProjectionsSql =
    "SELECT m.local_id, m.remote_id, m.kind, m.remote_deleted_at, m.remote_purged_at, "
    "NOT EXISTS (SELECT 1 FROM cloud_local_tombstones t WHERE t.id = m.remote_id) "
    "AND NOT EXISTS (SELECT 1 FROM entries e WHERE e.id = m.local_id OR e.id = m.remote_id) AS android_mirror, "
    "m.withheld = 1 AND EXISTS (SELECT 1 FROM entries e WHERE e.id = m.local_id) AS withheld "
    "FROM cloud_entry_map m WHERE m.remote_purged_at IS NOT NULL ORDER BY m.remote_id";

// The inner join drops withheld rows whose local entry is gone, and purged rows are left to the
// tombstone query above.
constexpr std::string_view kWithheldLettersSql =
    "SELECT m.local_id, m.remote_id, m.remote_revision, m.sync_version, e.unlock_at, m.dirty "
    "FROM cloud_entry_map m JOIN entries e ON e.id = m.local_id "
    "WHERE m.withheld = 1 AND m.remote_purged_at IS NULL ORDER BY m.remote_id";

// Ordering by entry id makes the same table contents produce the same marker text.
constexpr std::string_view kAttachmentSealsSql =
    "SELECT entry_id, remote_id, revision, unlock_at, locked FROM cloud_attachment_seals ORDER BY entry_id";

// updated_at is set only when the row is first inserted; on conflict only value changes, so an
// existing row keeps its updated_at.
constexpr std::string_view kUpsertMarkerSql =
    "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, 0) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Used both for an empty marker in write_marker and for the device id in scrub_device_identity.
constexpr std::string_view kDeleteSettingSql = "DELETE FROM settings WHERE key = ?1";

// The tombstones a journal on the other platform understands: every local tombstone, and every purged remote
// entry that has none and whose ids name no entry. The key is rewritten whenever it existed, so a stale list
// from an earlier restore never outlives the state it described.
constexpr std::string_view kAndroidTombstonesSql =
    "WITH tombstones (id, kind, deleted_at) AS ("
    " SELECT t.id, t.kind, t.deleted_at FROM cloud_local_tombstones t"
    " UNION ALL"
    " SELECT m.remote_id, m.kind, m.remote_deleted_at FROM cloud_entry_map m"
    " WHERE m.remote_purged_at IS NOT NULL"
    " AND NOT EXISTS (SELECT 1 FROM cloud_local_tombstones t WHERE t.id = m.remote_id)"
    " AND NOT EXISTS (SELECT 1 FROM entries e WHERE e.id = m.local_id OR e.id = m.remote_id)"
    ") "
    "INSERT INTO settings (key, value, updated_at) "
    "SELECT ?1, json_group_array(json_object('id', id, 'kind', kind, 'deleted_at', deleted_at) ORDER BY id), 0 "
    "FROM tombstones WHERE length(id) = 36 AND deleted_at IS NOT NULL "
    "HAVING count(*) > 0 OR EXISTS (SELECT 1 FROM settings WHERE key = ?1) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// A flag column read as a non-null integer: 1 is true.
Result<bool> get_flag(const sql::Statement& stmt, int column) {
  // Any value other than 1, such as 0 or 2, reads as false. An error from get_int, such as a NULL
  // under the header's contract, is passed on unchanged.
  auto value = stmt.get_int(column);
  if (!value) return fail(std::move(value.error()));
  return *value == 1;
}

// All seven columns are read before any is checked, so when several fail the error reported is the
// first in column order.
Result<std::vector<Projection>> read_tombstone_projections(sql::Connection& conn) {
  auto stmt = conn.prepare(kTombstoneProjectionsSql);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<Projection> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    // step() yields false after the last row, so the vector is returned as built: it is empty when
    // no entry is purged.
    if (!*row) return out;
    TombstoneProjection p;
    auto local_id = stmt->get_text(0);
    auto remote_id = stmt->get_text(1);
    auto kind = stmt->get_text(2);
    auto deleted_at = stmt->get_int(3);
    auto purged_at = stmt->get_int(4);
    auto android_mirror = get_flag(*stmt, 5);
    auto withheld = get_flag(*stmt, 6);
    if (!local_id) return fail(std::move(local_id.error()));
    if (!remote_id) return fail(std::move(remote_id.error()));
    if (!kind) return fail(std::move(kind.error()));
    if (!deleted_at) return fail(std::move(deleted_at.error()));
    if (!purged_at) return fail(std::move(purged_at.error()));
    if (!android_mirror) return fail(std::move(android_mirror.error()));
    if (!withheld) return fail(std::move(withheld.error()));
    p.local_id = std::move(*local_id);
    p.remote_id = std::move(*remote_id);
    p.kind = std::move(*kind);
    p.deleted_at = *deleted_at;
    p.purged_at = *purged_at;
    p.android_mirror = *android_mirror;
    p.withheld = *withheld;
    out.emplace_back(std::move(p));
  }
}

// Appends to the caller's vector instead of returning a new one, so the withheld letters follow
// the tombstone projections in the single list written under kCloudProjectionKey.
Status read_withheld_letters(sql::Connection& conn, std::vector<Projection>& out) {
  auto stmt = conn.prepare(kWithheldLettersSql);
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    auto local_id = stmt->get_text(0);
    auto remote_id = stmt->get_text(1);
    auto remote_revision = stmt->get_int(2);
    // sync_version is read as text, while remote_revision and unlock_at are read as integers.
    auto sync_version = stmt->get_text(3);
    auto unlock_at = stmt->get_int(4);
    auto dirty = get_flag(*stmt, 5);
    if (!local_id) return fail(std::move(local_id.error()));
    if (!remote_id) return fail(std::move(remote_id.error()));
    if (!remote_revision) return fail(std::move(remote_revision.error()));
    if (!sync_version) return fail(std::move(sync_version.error()));
    if (!unlock_at) return fail(std::move(unlock_at.error()));
    if (!dirty) return fail(std::move(dirty.error()));
    out.emplace_back(WithheldLetterProjection{std::move(*local_id), std::move(*remote_id), *remote_revision,
                                              std::move(*sync_version), *unlock_at, *dirty});
  }
}

// Builds one AttachmentSeal per row, with its fields in the order of the selected columns.
Result<std::vector<AttachmentSeal>> read_attachment_seals(sql::Connection& conn) {
  auto stmt = conn.prepare(kAttachmentSealsSql);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<AttachmentSeal> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    auto entry_id = stmt->get_text(0);
    auto remote_id = stmt->get_text(1);
    auto revision = stmt->get_int(2);
    auto unlock_at = stmt->get_int(3);
    auto locked = get_flag(*stmt, 4);
    if (!entry_id) return fail(std::move(entry_id.error()));
    if (!remote_id) return fail(std::move(remote_id.error()));
    if (!revision) return fail(std::move(revision.error()));
    if (!unlock_at) return fail(std::move(unlock_at.error()));
    if (!locked) return fail(std::move(locked.error()));
    out.push_back({std::move(*entry_id), std::move(*remote_id), *revision, *unlock_at, *locked});
  }
}

// Writes the array under `key`, or deletes the key when there is nothing to carry.
template <class Record, class ToJson>
Status write_marker(sql::Connection& conn, std::string_view key, const std::vector<Record>& records,
                    ToJson to_json) {
  // An empty list deletes the key instead of writing an empty array, so a marker from an earlier
  // write does not survive into this snapshot.
  if (records.empty()) {
    auto deleted = sql::execute(conn, kDeleteSettingSql, key);
    if (!deleted) return fail(std::move(deleted.error()));
    return {};
  }
  OrderedJson array = OrderedJson::array();
  for (const auto& record : records) array.push_back(to_json(record));
  // When the JSON cannot be rendered its error is returned and the setting is left untouched.
  auto text = archive_json_text(array);
  if (!text) return fail(std::move(text.error()));
  auto written = sql::execute(conn, kUpsertMarkerSql, key, *text);
  if (!written) return fail(std::move(written.error()));
  return {};
}

}  // namespace

// The projection marker holds the tombstones first and then the withheld letters. Each part is
// sorted by remote id on its own, so the combined array is not sorted as a whole.
Status write_portable_markers(sql::Connection& conn) {
  auto projections = read_tombstone_projections(conn);
  if (!projections) return fail(std::move(projections.error()));
  if (auto letters = read_withheld_letters(conn, *projections); !letters) return letters;
  if (auto written = write_marker(conn, kCloudProjectionKey, *projections, projection_json); !written) {
    return written;
  }
  auto seals = read_attachment_seals(conn);
  if (!seals) return fail(std::move(seals.error()));
  if (auto written = write_marker(conn, kAttachmentSealsKey, *seals, attachment_seal_json); !written) return written;
  // This is a single statement. The aggregate always yields one row, and HAVING drops it when no
  // tombstone passes the filters and the key is absent. An empty array is therefore written only
  // over a key that already exists.
  auto tombstones = sql::execute(conn, kAndroidTombstonesSql, kAndroidTombstonesKey);
  if (!tombstones) return fail(std::move(tombstones.error()));
  return {};
}

namespace {

enum class SnapshotAccess { ReadOnly, ReadWrite };

Result<sql::Connection> open_snapshot(const std::filesystem::path& file, SnapshotAccess access) {
  // The connection layer opens without the no-follow flag, so the name is first opened once with it: a link
  // is refused there, before the connection is made. Neither open creates a missing file.
  const int mode = access == SnapshotAccess::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  sqlite3* probe = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &probe, mode | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still hand back a handle with a specific message; without one, the generic
    // text for the code is used. sqlite3_close_v2 accepts a null handle.
    std::string text = probe != nullptr ? sqlite3_errmsg(probe) : sqlite3_errstr(rc);
    sqlite3_close_v2(probe);
    return fail(AppError::database(std::move(text)));
  }
  // The probe only proves that the name opens without following a link. It is closed before the
  // real connection opens the same path.
  sqlite3_close_v2(probe);
  auto conn = access == SnapshotAccess::ReadOnly ? sql::Connection::open_read_only(file) : sql::Connection::open(file);
  if (!conn) return conn;
  // If hardening or registration fails, the connection opened above is dropped and only the error
  // is returned.
  if (auto hardened = harden_connection(*conn); !hardened) return fail(hardened.error());
  if (auto registered = register_journal_functions(*conn); !registered) return fail(registered.error());
  return conn;
}

}  // namespace

Result<sql::Connection> open_snapshot_readonly(const std::filesystem::path& file) {
  return open_snapshot(file, SnapshotAccess::ReadOnly);
}

Result<sql::Connection> open_snapshot_scratch(const std::filesystem::path& file) {
  return open_snapshot(file, SnapshotAccess::ReadWrite);
}

Result<std::int64_t> read_user_version(sql::Connection& conn) { return sql::query_int(conn, "PRAGMA user_version"); }

Status scrub_device_identity(sql::Connection& conn) {
  // Secure delete is turned on before the delete, so the removed deviceId row is overwritten
  // rather than left in free pages.
  if (auto secure = conn.exec("PRAGMA secure_delete = ON;"); !secure) return secure;
  auto deleted = sql::execute(conn, kDeleteSettingSql, kDeviceIdSettingKey);
  if (!deleted) return fail(std::move(deleted.error()));
  return {};
}

Result<SnapshotContents> snapshot_contents(sql::Connection& conn) {
  auto count = sql::query_int(conn, "SELECT count(*) FROM entries");
  if (!count) return fail(std::move(count.error()));
  SnapshotContents out;
  // count(*) is never negative, so the cast keeps the value.
  out.entry_count = static_cast<std::uint64_t>(*count);
  auto stmt = conn.prepare("SELECT file_name, size_bytes, sha256 FROM attachments");
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    auto name = stmt->get_text(0);
    if (!name) return fail(std::move(name.error()));
    auto size = stmt->get_int(1);
    if (!size) return fail(std::move(size.error()));
    auto sha256 = stmt->get_text(2);
    if (!sha256) return fail(std::move(sha256.error()));
    // The sign is tested before the casts: a size of 0 or −5 fails at *size >= 1 and never reaches
    // the unsigned comparison.
    const bool valid = is_valid_attachment_file_name(*name) && *size >= 1 &&
                       static_cast<std::uint64_t>(*size) <= kMaxAttachmentBytes && is_lower_hex_sha256(*sha256);
    // A repeated file name is refused with the same error instead of replacing the earlier row in
    // the map.
    if (!valid || out.attachments.contains(*name)) {
      return fail(invalid_backup("invalid attachment metadata in database"));
    }
    out.attachments.emplace(std::move(*name), AttachmentMeta{static_cast<std::uint64_t>(*size), std::move(*sha256)});
  }
}

}  // namespace tw
