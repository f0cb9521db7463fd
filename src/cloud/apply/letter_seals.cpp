#include "cloud/apply/letter_seals.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/session/guard.hpp"
#include "cloud/wire/record_compare.hpp"
#include "cloud/wire/remote_attachment.hpp"

namespace tw {

namespace {

// A letter the cloud still knows by its seal but whose map row went (and that was not deleted here) is bound
// again, dirty, so that the seal below has a mapping to follow and the next push compares the local copy.
constexpr std::string_view kRebindSql =
    R"(INSERT INTO cloud_entry_map(remote_id, local_id, kind, remote_revision, dirty)
         SELECT s.remote_id, s.entry_id, 'letter', s.revision, 1
           FROM cloud_attachment_seals s JOIN entries e ON e.id = s.entry_id
          WHERE s.remote_id = ?1 AND s.revision <= ?2 AND s.unlock_at = ?3 AND e.kind = 'letter'
            AND NOT EXISTS (SELECT 1 FROM cloud_entry_map WHERE remote_id = s.remote_id OR local_id = s.entry_id)
            AND NOT EXISTS (SELECT 1 FROM cloud_local_tombstones WHERE id IN (s.entry_id, s.remote_id)))";

// A seal with another unlock time or cloud id, or a newer one, is left alone: the record describes another
// sealing (or an older state) of the letter.
constexpr std::string_view kRecordSealSql =
    R"(INSERT INTO cloud_attachment_seals(entry_id, remote_id, revision, unlock_at, locked)
         SELECT e.id, m.remote_id, ?2, ?3, ?4
         FROM cloud_entry_map m JOIN entries e ON e.id = m.local_id
         WHERE m.remote_id = ?1 AND e.kind = 'letter' AND m.kind = 'letter'
           AND m.remote_purged_at IS NULL AND coalesce(m.remote_revision, 0) <= ?2
         ON CONFLICT(entry_id) DO UPDATE SET revision = excluded.revision, locked = excluded.locked
         WHERE remote_id = excluded.remote_id AND unlock_at = excluded.unlock_at AND revision <= excluded.revision)";

// Attachments this device downloaded and checked itself keep their visibility; the others follow the record.
constexpr std::string_view kUnverifiedAttachmentsSql =
    R"(SELECT a.id, a.projection FROM cloud_attachment_remote a
             JOIN cloud_attachment_seals s ON s.entry_id = a.entry_id
             WHERE s.remote_id = ?1 AND (a.cached = 0 OR a.verification_source LIKE 'server_%'))";

constexpr std::string_view kSetVisibleSql = "UPDATE cloud_attachment_remote SET visible = ?2 WHERE id = ?1";

constexpr std::string_view kEpochSql = "SELECT attachment_seal_epoch FROM cloud_checkpoint";

struct StoredProjection {
  std::string id;
  std::string projection;
};

CloudResult<std::vector<StoredProjection>> unverified_attachments(sql::Connection& conn, const std::string& remote_id) {
  auto stmt = sql::query(conn, kUnverifiedAttachmentsSql, remote_id);
  if (!stmt) return cloud_fail(CloudErrorCode::Io);
  std::vector<StoredProjection> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return cloud_fail(CloudErrorCode::Io);
    if (!*row) break;
    auto id = stmt->get_text(0);
    auto projection = stmt->get_text(1);
    if (!id || !projection) return cloud_fail(CloudErrorCode::Io);
    rows.push_back({std::move(*id), std::move(*projection)});
  }
  return rows;
}

CloudStatusResult recompute_visibility(sql::Connection& conn, const wire::Entry& entry) {
  // Every row is read before the first update writes the table the query reads.
  auto rows = unverified_attachments(conn, entry.id);
  if (!rows) return std::unexpected(rows.error());
  for (const StoredProjection& row : *rows) {
    auto remote = parse_remote_attachment(row.projection);
    if (!remote) return std::unexpected(remote.error());
    const bool visible = wire::same_remote(entry.attachments, *remote);
    if (!sql::execute(conn, kSetVisibleSql, row.id, visible)) return cloud_fail(CloudErrorCode::Io);
  }
  return {};
}

}  // namespace

CloudStatusResult apply_letter_seal(sql::Connection& conn, const wire::Record& record) {
  const auto* entry = std::get_if<wire::Entry>(&record);
  if (entry == nullptr || entry->kind != "letter" || entry->status != "sealed" || !entry->unlock_at) return {};
  const std::int64_t unlock_at = *entry->unlock_at;

  if (!sql::execute(conn, kRebindSql, entry->id, entry->revision, unlock_at)) return cloud_fail(CloudErrorCode::Io);

  auto written = sql::execute(conn, kRecordSealSql, entry->id, entry->revision, unlock_at, entry->sealed_locked);
  if (!written) return cloud_fail(CloudErrorCode::Io);
  if (*written == 0 || entry->sealed_locked) return {};

  return recompute_visibility(conn, *entry);
}

CloudResult<std::int64_t> read_attachment_seal_epoch(sql::Connection& conn) {
  auto epoch = sql::query_int(conn, kEpochSql);
  if (!epoch) return cloud_fail(CloudErrorCode::Io);
  return *epoch;
}

CloudResult<SealEpochWatch> SealEpochWatch::start(sql::Connection& conn) {
  auto epoch = read_attachment_seal_epoch(conn);
  if (!epoch) return std::unexpected(epoch.error());
  return SealEpochWatch(*epoch);
}

CloudResult<bool> SealEpochWatch::moved(sql::Connection& conn) const {
  auto epoch = read_attachment_seal_epoch(conn);
  if (!epoch) return std::unexpected(epoch.error());
  return *epoch != before_;
}

CloudResult<bool> SealEpochWatch::commit(sql::Connection& conn, sql::Transaction& tx) const {
  auto changed = moved(conn);
  if (!changed) {
    tx.rollback();
    return changed;
  }
  if (!tx.commit()) return cloud_fail(CloudErrorCode::Io);
  return *changed;
}

void announce_seal_epoch_move(CloudGuard& guard, bool moved) {
  if (moved) announce_attachment_visibility(guard);
}

}  // namespace tw
