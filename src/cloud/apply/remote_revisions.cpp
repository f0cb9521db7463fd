/*
 * Settles outbox operations the cloud has taken. Each path deletes the operation's row, may hand
 * the new revision token to the entry's next operation that is not yet frozen, and recomputes the
 * entry map's dirty flag from what is still queued. Tag operations either settle their member
 * entries one by one or are requeued under a fresh id.
 */
#include "cloud/apply/remote_revisions.hpp"

#include <utility>
#include <vector>

#include "cloud/wire/record_compare.hpp"
#include "cloud/wire/record_writing.hpp"
#include "core/uuid.hpp"

namespace tw {
namespace {

using enum CloudErrorCode;

constexpr std::string_view kMapPurgedAt = "UPDATE cloud_entry_map SET remote_purged_at = ?2 WHERE local_id = ?1";
constexpr std::string_view kDropTombstone = "DELETE FROM cloud_local_tombstones WHERE id = ?1";

constexpr std::string_view kDeleteOp = "DELETE FROM cloud_outbox WHERE seq = ?1";
// The token goes only to the entry's oldest remaining row, only while that row has no frozen
// request, and only when no tag operation with a smaller seq still lists the entry as a member.
constexpr std::string_view kPassToken =
    "UPDATE cloud_outbox SET expected_revision = ?2, expected_sync_version = ?3\n"
    "         WHERE request IS NULL AND seq = (SELECT min(seq) FROM cloud_outbox WHERE local_id = ?1)\n"
    "            AND NOT EXISTS (SELECT 1 FROM cloud_outbox_tag_members t WHERE t.local_id = ?1 AND t.seq < "
    "cloud_outbox.seq)";

// An entry stays dirty while its body import was omitted or any outbox row or tag-member row still
// names it.
constexpr std::string_view kRecomputeDirty =
    "UPDATE cloud_entry_map SET dirty = import_body_omitted OR\n"
    "           EXISTS(SELECT 1 FROM cloud_outbox WHERE local_id = ?1\n"
    "                  UNION ALL SELECT 1 FROM cloud_outbox_tag_members WHERE local_id = ?1)\n"
    "         WHERE local_id = ?1";

// The fresh id becomes both op_id and local_id. The freeze state is cleared so the row is built
// again; this applies only to a tag operation without a cursor.
constexpr std::string_view kRequeueTagOp =
    "UPDATE cloud_outbox SET op_id = ?2, local_id = ?2, request = NULL, digest = NULL, lease_id = NULL,\n"
    "                        frozen_at = NULL, expected_head = NULL, blocked = 0\n"
    "         WHERE seq = ?1 AND kind = 'tag' AND tag_cursor IS NULL";

constexpr std::string_view kTagMembers = "SELECT local_id FROM cloud_outbox_tag_members WHERE seq = ?1";

CloudStatusResult exec(sql::Connection& conn, std::string_view sql, const auto&... args) {
  if (!sql::execute(conn, sql, args...)) return cloud_fail(Io);
  return {};
}

// The request's "entryId" is exactly this text.
bool request_entry_id_is(const PushItem& item, std::string_view id) {
  // A request that is not an object, lacks "entryId" or holds a non-string value never matches.
  if (!item.request.is_object()) return false;
  const auto found = item.request.find("entryId");
  return found != item.request.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

}  // namespace

bool create_matches_record(const PushItem& item, const wire::Entry& entry) {
  // Accepts only a first revision of a non-letter without attachments whose request names this
  // entry and whose action matches the record.
  return entry.kind != "letter" && entry.revision == 1 && !entry.carries_attachments &&
         request_entry_id_is(item, entry.id) && wire::record_matches_action(item.request, entry, false);
}

CloudStatusResult store_remote_revision(sql::Connection& conn, const PushItem& item, const wire::Entry& entry) {
  if (auto mapped = wire::upsert_entry_map(conn, entry, item.local_id, false); !mapped) return mapped;
  return pass_revision_to_next_op(conn, item, RevisionToken{entry.revision, entry.sync_version});
}

CloudStatusResult mark_remote_purged(sql::Connection& conn, const PushItem& item, std::int64_t purged_at) {
  // No token is passed afterwards, because a purged entry has no next revision to expect.
  if (auto marked = exec(conn, kMapPurgedAt, item.local_id, purged_at); !marked) return marked;
  if (auto dropped = exec(conn, kDropTombstone, item.local_id); !dropped) return dropped;
  return pass_revision_to_next_op(conn, item, std::nullopt);
}

CloudStatusResult pass_revision_to_next_op(sql::Connection& conn, const PushItem& item,
                                           const std::optional<RevisionToken>& token) {
  // The row is deleted first so that the `min(seq)` in `kPassToken` finds the next operation, not
  // this one, and so that the dirty check no longer counts it.
  if (auto deleted = exec(conn, kDeleteOp, item.seq); !deleted) return deleted;
  if (token) {
    if (auto passed = exec(conn, kPassToken, item.local_id, token->revision, token->sync_version); !passed) {
      return passed;
    }
  }
  return recompute_dirty(conn, item.local_id);
}

CloudStatusResult recompute_dirty(sql::Connection& conn, std::string_view local_id) {
  return exec(conn, kRecomputeDirty, local_id);
}

CloudStatusResult finish_tag_op(sql::Connection& conn, std::int64_t seq) {
  std::vector<std::string> members;
  {
    auto stmt = sql::query(conn, kTagMembers, seq);
    if (!stmt) return cloud_fail(Io);
    for (;;) {
      auto row = stmt->step();
      if (!row) return cloud_fail(Io);
      if (!*row) break;
      auto local_id = stmt->get_text(0);
      if (!local_id) return cloud_fail(Io);
      members.push_back(std::move(*local_id));
    }
  }
  if (auto deleted = exec(conn, kDeleteOp, seq); !deleted) return deleted;
  // Each member's dirty flag is recomputed after the operation is gone, so it no longer counts
  // toward it.
  for (const std::string& local_id : members) {
    if (auto dirty = recompute_dirty(conn, local_id); !dirty) return dirty;
  }
  return {};
}

CloudStatusResult requeue_tag_op(sql::Connection& conn, std::int64_t seq) {
  // A new UUIDv7 text is bound as ?2.
  return exec(conn, kRequeueTagOp, seq, new_uuid_v7_text());
}

}  // namespace tw
