#include "cloud/push/push_batches.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "cloud/wire/stored_json.hpp"
#include "cloud/wire/sync_conflicts.hpp"
#include "core/sha256.hpp"

namespace tw {
namespace {

constexpr std::string_view kCandidates =
    "SELECT q.seq, q.op_id, q.local_id, q.kind, q.action, q.request, q.digest,\n"
    "                q.expected_revision, q.expected_sync_version, q.expected_head,\n"
    "                m.remote_id, m.remote_revision, m.sync_version, q.draft_content,\n"
    "                (EXISTS(SELECT 1 FROM entries e WHERE e.id = q.local_id AND e.status = 'sealed')\n"
    "                 OR (json_extract(q.action, '$._attachmentGeneration') IS NOT NULL\n"
    "                     AND EXISTS (SELECT 1 FROM cloud_attachment_seals s WHERE s.entry_id = q.local_id))),\n"
    "                q.action_digest\n"
    "           FROM cloud_outbox q LEFT JOIN cloud_entry_map m ON m.local_id = q.local_id\n"
    "          WHERE q.seq <= ?1 AND q.blocked = 0 AND q.tag_cursor IS NULL AND q.reconcile_version IS NULL\n"
    "            AND coalesce(m.legacy_dirty, 0) = 0\n"
    "            AND NOT EXISTS (SELECT 1 FROM cloud_outbox p WHERE p.local_id = q.local_id AND p.seq < q.seq)\n"
    "            AND NOT EXISTS (SELECT 1 FROM cloud_outbox_tag_members t WHERE t.local_id = q.local_id AND t.seq < "
    "q.seq)\n"
    "            AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = q.local_id)\n"
    "            AND NOT EXISTS (\n"
    "                SELECT 1 FROM cloud_outbox_tag_members t\n"
    "                  WHERE t.seq = q.seq AND EXISTS (\n"
    "                   SELECT 1 FROM cloud_outbox p WHERE p.local_id = t.local_id AND p.seq < q.seq\n"
    "                   UNION ALL SELECT 1 FROM cloud_conflicts c WHERE c.local_id = t.local_id\n"
    "                ))\n"
    "            AND (q.kind <> 'tag' OR NOT EXISTS (\n"
    "                SELECT 1 FROM cloud_outbox t WHERE t.kind = 'tag' AND t.seq < q.seq))\n"
    "          ORDER BY q.seq";

// The parent's cloud id, when the cloud holds the parent and nothing local still stands before it.
constexpr std::string_view kParentRemoteId =
    "SELECT m.remote_id FROM cloud_entry_map m WHERE m.local_id = ?1 AND m.remote_purged_at IS NULL\n"
    "               AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = ?1)\n"
    "               AND NOT EXISTS (SELECT 1 FROM cloud_outbox p WHERE p.local_id = ?1\n"
    "                                AND (p.seq < ?2 OR p.blocked = 1))";

// Written for a re-sent row too: the first lease and time stay, the token columns follow the frozen request.
constexpr std::string_view kFreeze =
    "UPDATE cloud_outbox SET request = ?2, digest = ?3,\n"
    "                 lease_id = coalesce(lease_id, ?4), frozen_at = coalesce(frozen_at, ?5),\n"
    "                 expected_revision = json_extract(?2, '$.expectedRevision'),\n"
    "                 expected_sync_version = json_extract(?2, '$.expectedSyncVersion')\n"
    "             WHERE seq = ?1";

constexpr std::string_view kBlock = "UPDATE cloud_outbox SET blocked = 1 WHERE seq = ?1";

// A parent the cloud can never place: it purged it, or nothing on this device knows it any more (no row, no map
// row, nothing queued that would create it).
constexpr std::string_view kParentGone =
    "SELECT EXISTS (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = ?1 AND m.remote_purged_at IS NOT NULL)\n"
    "    OR NOT EXISTS (SELECT 1 FROM entries e WHERE e.id = ?1 UNION ALL\n"
    "                   SELECT 1 FROM cloud_entry_map m WHERE m.local_id = ?1 UNION ALL\n"
    "                   SELECT 1 FROM cloud_outbox q WHERE q.local_id = ?1)";

// How far after the service's now a letter whose unlock time passed before it was first sent is sealed until:
// enough for the request to arrive, short enough that the letter reads as unlocked almost at once.
constexpr std::int64_t kLateSealMarginMs = 2000;

// Members of an action that describe local attachment state and never leave the device.
constexpr std::string_view kPrivateMembers[] = {"_attachmentGeneration", "_attachmentProjection",
                                                "_attachmentVerification"};

struct Candidate {
  std::int64_t seq = 0;
  std::string op_id;
  std::string local_id;
  std::string kind;
  std::string action;
  std::optional<std::string> request;
  std::optional<std::string> digest;
  std::optional<std::int64_t> expected_revision;
  std::optional<std::string> expected_sync_version;
  std::optional<std::string> expected_head;
  std::optional<std::string> remote_id;
  std::optional<std::int64_t> remote_revision;
  std::optional<std::string> sync_version;
  bool draft_content = false;
  bool sealed = false;
  std::string action_digest;

  bool is_tag() const { return kind == "tag"; }
};

template <class T>
bool read_into(const Result<T>& value, T& out) {
  if (!value) return false;
  out = *value;
  return true;
}

CloudResult<Candidate> read_candidate(const sql::Statement& stmt) {
  Candidate c;
  std::int64_t draft = 0;
  std::int64_t sealed = 0;
  const bool ok = read_into(stmt.get_int(0), c.seq) && read_into(stmt.get_text(1), c.op_id) &&
                  read_into(stmt.get_text(2), c.local_id) && read_into(stmt.get_text(3), c.kind) &&
                  read_into(stmt.get_text(4), c.action) && read_into(stmt.get_opt_text(5), c.request) &&
                  read_into(stmt.get_opt_text(6), c.digest) &&
                  read_into(stmt.get_opt_int(7), c.expected_revision) &&
                  read_into(stmt.get_opt_text(8), c.expected_sync_version) &&
                  read_into(stmt.get_opt_text(9), c.expected_head) &&
                  read_into(stmt.get_opt_text(10), c.remote_id) &&
                  read_into(stmt.get_opt_int(11), c.remote_revision) &&
                  read_into(stmt.get_opt_text(12), c.sync_version) && read_into(stmt.get_int(13), draft) &&
                  read_into(stmt.get_int(14), sealed) && read_into(stmt.get_text(15), c.action_digest);
  if (!ok) return cloud_fail(CloudErrorCode::Io);
  c.draft_content = draft != 0;
  c.sealed = sealed != 0;
  return c;
}

// A refusal the device sees itself: the conflict, the row kept out of every batch, and a full pull asked for.
CloudStatusResult block_with_conflict(sql::Connection& conn, const Candidate& c, ConflictCode code) {
  const std::string& remote_id = c.remote_id ? *c.remote_id : c.local_id;
  if (auto done = record_conflict(conn, c.local_id, remote_id, code); !done) return done;
  if (!sql::execute(conn, kBlock, c.seq)) return cloud_fail(CloudErrorCode::Io);
  return set_push_needs_pull(conn);
}

CloudResult<bool> is_create_of_mapped_entry(const Candidate& c) {
  if (!c.remote_id) return false;
  auto action = parse_stored_json(c.action);
  if (!action) return std::unexpected(action.error());
  const auto op_type = action->find("opType");
  return action->is_object() && op_type != action->end() && op_type->is_string() &&
         op_type->get_ref<const std::string&>() == "entry_create";
}

CloudResult<std::optional<std::string>> parent_remote_id(sql::Connection& conn, const std::string& parent_id,
                                                         std::int64_t seq) {
  auto remote = sql::query_opt_text(conn, kParentRemoteId, parent_id, seq);
  if (!remote) return cloud_fail(CloudErrorCode::Io);
  return std::move(*remote);
}

// What became of a row that never left: its request, nothing yet (it waits for a token, a head cursor or its
// parent), or a parent the cloud will never place.
struct FreshRequest {
  std::optional<std::string> request;
  bool parent_gone = false;
};

// A letter sealed until a time that has passed: the service refuses to seal it in the past, so it is sealed
// until just after the service's now and reads as unlocked right after.
void move_past_unlock(Json& request, std::int64_t server_now_ms) {
  const auto status = request.find("status");
  const auto unlock = request.find("unlockAt");
  if (status == request.end() || *status != "sealed" || unlock == request.end() || !unlock->is_number_integer()) {
    return;
  }
  if (unlock->get<std::int64_t>() > server_now_ms) return;
  *unlock = server_now_ms + kLateSealMarginMs;
}

CloudResult<FreshRequest> fresh_request(sql::Connection& conn, const Candidate& c, std::int64_t server_now_ms) {
  if (sha256_hex(c.action) != c.action_digest) return cloud_fail(CloudErrorCode::Io);
  auto parsed = parse_stored_json(c.action);
  if (!parsed) return std::unexpected(parsed.error());
  // The journal stores objects only; anything else is unreadable local data.
  if (!parsed->is_object()) return cloud_fail(CloudErrorCode::Io);
  Json request = std::move(*parsed);
  for (const std::string_view member : kPrivateMembers) request.erase(std::string(member));
  request["opId"] = c.op_id;

  if (c.is_tag()) {
    // Without its head cursor it waits for the tag preview of a later pull.
    if (!c.expected_head) return FreshRequest{};
    request["expectedHeadCursor"] = *c.expected_head;
    return FreshRequest{json_text(request)};
  }

  request["entryId"] = c.remote_id ? *c.remote_id : c.local_id;
  const auto op_type = request.find("opType");
  const bool is_create =
      op_type != request.end() && op_type->is_string() && op_type->get_ref<const std::string&>() == "entry_create";
  if (!is_create) {
    const auto& version = c.expected_sync_version ? c.expected_sync_version : c.sync_version;
    // No token yet: it comes from the predecessor's result or a pull.
    if (!version) return FreshRequest{};
    const auto& revision = c.expected_revision ? c.expected_revision : c.remote_revision;
    if (!revision) return cloud_fail(CloudErrorCode::Io);
    request["expectedSyncVersion"] = *version;
    request["expectedRevision"] = *revision;
  }

  const auto parent = request.find("parentId");
  if (parent != request.end() && parent->is_string()) {
    auto remote = parent_remote_id(conn, parent->get_ref<const std::string&>(), c.seq);
    if (!remote) return std::unexpected(remote.error());
    if (!*remote) {
      auto gone = sql::query_int(conn, kParentGone, parent->get_ref<const std::string&>());
      if (!gone) return cloud_fail(CloudErrorCode::Io);
      // Otherwise the cloud cannot place the child yet; it goes in a later batch.
      return FreshRequest{std::nullopt, *gone != 0};
    }
    *parent = **remote;
  }
  move_past_unlock(request, server_now_ms);
  return FreshRequest{json_text(request)};
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

CloudResult<std::vector<PushItem>> build_push_batch(sql::Connection& conn, std::string_view lease_id,
                                                    std::int64_t now_ms, std::int64_t cutoff,
                                                    const PushHeldBack& held_back, std::int64_t server_offset_ms) {
  std::vector<PushItem> batch;
  std::size_t total_bytes = 0;
  std::int64_t server_now_ms = 0;
  if (__builtin_add_overflow(now_ms, server_offset_ms, &server_now_ms)) {
    server_now_ms = server_offset_ms > 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
  }

  auto stmt = sql::query(conn, kCandidates, cutoff);
  if (!stmt) return cloud_fail(CloudErrorCode::Io);
  // The walk writes to the table it reads; a row whose update makes it turn up again is passed over.
  std::optional<std::int64_t> last_seq;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return cloud_fail(CloudErrorCode::Io);
    if (!*has_row) break;
    auto candidate = read_candidate(*stmt);
    if (!candidate) return std::unexpected(candidate.error());
    const Candidate& c = *candidate;
    if (last_seq && c.seq <= *last_seq) continue;
    last_seq = c.seq;

    if (held_back.contains(c.seq)) continue;
    // A tag operation travels alone: it opens the next batch.
    if (c.is_tag() && !batch.empty()) break;
    if (c.draft_content && c.sealed) {
      if (auto done = block_with_conflict(conn, c, ConflictCode::Sealed); !done) return std::unexpected(done.error());
      continue;
    }
    auto mapped_create = is_create_of_mapped_entry(c);
    if (!mapped_create) return std::unexpected(mapped_create.error());
    if (*mapped_create) {
      if (auto done = block_with_conflict(conn, c, ConflictCode::AlreadyExists); !done) {
        return std::unexpected(done.error());
      }
      continue;
    }

    std::string request;
    if (c.request) {
      // Sent before: the same bytes again, never rebuilt.
      if (!c.digest || sha256_hex(*c.request) != *c.digest) return cloud_fail(CloudErrorCode::Io);
      request = *c.request;
    } else {
      auto fresh = fresh_request(conn, c, server_now_ms);
      if (!fresh) return std::unexpected(fresh.error());
      if (fresh->parent_gone) {
        if (auto done = block_with_conflict(conn, c, ConflictCode::ParentDependency); !done) {
          return std::unexpected(done.error());
        }
        continue;
      }
      if (!fresh->request) continue;
      request = std::move(*fresh->request);
    }

    if (!batch.empty() && saturating_add(total_bytes, request.size()) > kPushBatchMaxBytes) break;

    auto value = parse_stored_json(request);
    if (!value) return std::unexpected(value.error());
    const std::string digest = sha256_hex(request);
    if (!sql::execute(conn, kFreeze, c.seq, request, digest, lease_id, now_ms)) {
      return cloud_fail(CloudErrorCode::Io);
    }

    total_bytes = saturating_add(total_bytes, request.size());
    batch.push_back(PushItem{c.local_id, c.kind, std::move(*value), c.seq, c.draft_content});
    if (batch.size() >= kPushBatchMaxItems || c.is_tag()) break;
  }
  return batch;
}

}  // namespace tw
