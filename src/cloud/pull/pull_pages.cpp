/*
 * Fetches one pull session page by page over the leased "sync_pull" call, and acknowledges pulled
 * cursors over "ack_cursor". `call_sync_pull` builds the parameters, maps the session-ended codes
 * and hands the reply to `read_page`, which checks each page on its own. `fetch_pull_page` then
 * checks page 1 against the request and every later page against page 1, spooling items to disk as
 * they arrive. `pull_page` restarts a whole fetch once when the service ends the session.
 * `ack_pulled_cursor` proves the stored checkpoint unchanged before and after its remote call, and
 * `ack_pending_cursor` uses it to settle a leftover acknowledgement before a pull.
 */
#include "cloud/pull/pull_pages.hpp"

#include <string>
#include <utility>
#include <variant>

#include "cloud/base/json_members.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/leased_rpc.hpp"
#include "cloud/session/requests.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// ?1 is the local clock; the pull session is cleared with the pending flag because it belonged to
// that acknowledgement.
constexpr std::string_view kAckCursorSql =
    "UPDATE cloud_checkpoint SET ack_pending = 0, pull_session_id = NULL, last_synced_at = ?1\n"
    "                 WHERE singleton = 1";

Json uuid_or_null(const std::optional<UuidBytes>& id) { return id ? Json(uuid_text(*id)) : Json(nullptr); }

// The lease members every remote procedure of the sync carries; the proof is a copy the leased call zeroes.
Json lease_params(const UuidBytes& device_id, const Lease& lease) {
  Json params = Json::object();
  params["p_device_id"] = uuid_text(device_id);
  params["p_lease_id"] = uuid_text(lease.lease_id);
  params["p_lease_proof"] = lease.lease_proof;
  return params;
}

// Keeps only the CloudError carried inside the leased call's failure, so its code reaches callers
// unchanged.
CloudResult<Json> call_rpc(CloudGuard& guard, std::string_view procedure, Json& params) {
  auto reply = call_leased_rpc(guard, procedure, params);
  if (!reply) return cloud_fail(reply.error().error);
  return std::move(*reply);
}

// A member that must be present and holds a UUID text or null. Nothing else is read from the text: any of the
// usual forms names the same id, and the comparisons below are on the bytes.
bool read_opt_uuid(const Json& object, const char* key, std::optional<UuidBytes>& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  auto id = parse_uuid(it->get_ref<const std::string&>());
  // An unparsable text fails the member and leaves `out` untouched.
  if (!id) return false;
  out = *id;
  return true;
}

// True only for a present nil id; an absent (null) id is not nil, so null cursors are left to the
// page and session rules.
bool nil(const std::optional<UuidBytes>& id) { return id && is_nil_uuid(*id); }

CloudResult<PullPage> read_page(Json reply, std::int64_t page_no) {
  // Null must be said, not implied by a missing member: an older or broken service that drops them is refused.
  if (!reply.is_object() || !reply.contains("sessionId") || !reply.contains("fromCursor") ||
      !reply.contains("toCursor")) {
    return cloud_fail(CloudReplyUnreadable);
  }
  PullPage page;
  JsonMembers members(reply);
  page.is_full_snapshot = members.boolean("isFullSnapshot");
  page.page_no = members.integer("pageNo");
  page.total_pages = members.integer("totalPages");
  page.has_more = members.boolean("hasMore");
  page.server_now_ms = members.integer("serverNowMs");
  const Json* items = members.array("items");
  // `members.ok()` turns any missing or mistyped member into CLOUD_REPLY before `items` is
  // dereferenced below.
  if (!members.ok() || !read_opt_uuid(reply, "sessionId", page.session_id) ||
      !read_opt_uuid(reply, "fromCursor", page.from_cursor) || !read_opt_uuid(reply, "toCursor", page.to_cursor) ||
      page.page_no < 0 || page.total_pages < 0) {
    return cloud_fail(CloudReplyUnreadable);
  }
  // The one page allowed beyond the total: page 1 of an empty session, with no items and zero
  // pages.
  const bool empty_first = page.page_no == 1 && items->empty() && page.total_pages == 0;
  // Example: page 2 of 3 must say has_more and page 3 of 3 must not; page 4 of 3 fails, and page 1
  // of 0 passes only when empty. More than 50 items or any nil id also fails.
  if (page.page_no != page_no || items->size() > static_cast<std::size_t>(kPullPageLimit) ||
      page.has_more != (page.page_no < page.total_pages) || (page.total_pages < page.page_no && !empty_first) ||
      nil(page.session_id) || nil(page.from_cursor) || nil(page.to_cursor)) {
    return cloud_fail(CloudReplyUnreadable);
  }
  page.items.reserve(items->size());
  for (const Json& item : *items) {
    // Each item is copied so withholding can rewrite it; a failure there is returned as it came,
    // not as CLOUD_REPLY.
    Json value = item;
    if (auto withheld = wire::withhold_sealed_letter(value, page.server_now_ms); !withheld) {
      return std::unexpected(withheld.error());
    }
    page.items.push_back(std::move(value));
  }
  return page;
}

// Page 1 must answer the request it was sent for.
bool first_page_fits(const PullPage& page, const std::optional<UuidBytes>& start_cursor) {
  // A full snapshot must name no from cursor, even when a cursor was sent; an incremental answer
  // must start exactly at the cursor sent.
  if (page.is_full_snapshot) {
    if (page.from_cursor) return false;
  } else if (!start_cursor || page.from_cursor != start_cursor) {
    return false;
  }
  // A session exists exactly when there are pages: total_pages 0 requires a null session id, one
  // or more requires it and a to cursor.
  if (page.session_id.has_value() != (page.total_pages != 0)) return false;
  if (page.total_pages != 0 && !page.to_cursor) return false;
  // An incremental request always needs a cursor to move to, even when its session is empty.
  if (start_cursor && !page.to_cursor) return false;
  return true;
}

// A later page belongs to page 1's session and describes the same pull.
bool same_session(const PullPage& page, const PullPage& first) {
  return page.session_id == first.session_id && page.to_cursor == first.to_cursor &&
         page.from_cursor == first.from_cursor && page.total_pages == first.total_pages &&
         page.is_full_snapshot == first.is_full_snapshot;
}

bool session_ended(const CloudError& error) {
  return error.code == PullSessionExpired || error.code == PullSessionInvalidated;
}

// The storage opened in lock order with the session required and the stored checkpoint proven equal to the
// caller's copy.
CloudStatusResult check_unchanged(CloudGuard& guard, sql::Connection& conn, const Checkpoint& checkpoint) {
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  return ensure_checkpoint_unchanged(conn, *(*held)->session, checkpoint);
}

CloudStatusResult read_ack(const Json& reply, const UuidBytes& device_id, const UuidBytes& cursor) {
  std::optional<UuidBytes> device;
  std::optional<UuidBytes> acked;
  // A null echo leaves the optional empty, which never equals the id, so it fails like a wrong
  // value.
  if (!reply.is_object() || !read_opt_uuid(reply, "deviceId", device) || !read_opt_uuid(reply, "ackedCursor", acked) ||
      device != device_id || acked != cursor) {
    return cloud_fail(CloudReplyUnreadable);
  }
  return {};
}

}  // namespace

CloudResult<PullPage> call_sync_pull(CloudGuard& guard, const UuidBytes& device_id, const Lease& lease,
                                     const std::optional<UuidBytes>& cursor,
                                     const std::optional<UuidBytes>& session_id, std::int64_t page_no) {
  Json params = lease_params(device_id, lease);
  params["p_cursor"] = uuid_or_null(cursor);
  params["p_limit"] = kPullPageLimit;
  params["p_session_id"] = uuid_or_null(session_id);
  params["p_page_no"] = page_no;
  auto reply = call_rpc(guard, "sync_pull", params);
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_object()) {
    auto code = reply->find("code");
    // Only a string "code" on an object reply is recognised; any other code falls through to the
    // page checks.
    if (code != reply->end() && code->is_string()) {
      const auto& text = code->get_ref<const std::string&>();
      if (text == "PULL_SESSION_EXPIRED") return cloud_fail(PullSessionExpired);
      if (text == "PULL_SESSION_INVALIDATED") return cloud_fail(PullSessionInvalidated);
    }
  }
  return read_page(std::move(*reply), page_no);
}

CloudResult<PulledPages> fetch_pull_page(CloudGuard& guard, const UuidBytes& device_id, const Lease& lease,
                                         const std::optional<UuidBytes>& start_cursor) {
  // The one-hour deadline counts from before page 1 and is checked before each later page is
  // requested.
  const std::int64_t started = guard.now();
  auto first = call_sync_pull(guard, device_id, lease, start_cursor, std::nullopt, 1);
  if (!first) return std::unexpected(first.error());
  if (!first_page_fits(*first, start_cursor)) return cloud_fail(CloudReplyUnreadable);
  // A service that announces more than any library holds, or never finishes its session, would keep the cloud
  // lock (and every other cloud command) waiting for ever.
  if (first->total_pages > kPullMaxItems / kPullPageLimit) return cloud_fail(CloudReplyUnreadable);

  const LocalCloudState* local = guard.state().loaded();
  if (local == nullptr) return cloud_fail(Io);
  auto spool = PullSpool::open(local->dir);
  if (!spool) return std::unexpected(spool.error());
  // Page 1 is spooled before page 2 is requested, so only one page's items are held in memory at a
  // time.
  if (auto added = spool->add_page(first->items, first->server_now_ms); !added) return std::unexpected(added.error());
  std::int64_t server_now = first->server_now_ms;
  // With total_pages 0 or 1 this does not run; with 3 it fetches pages 2 and 3 under page 1's
  // session id and start cursor.
  for (std::int64_t n = 2; n <= first->total_pages; ++n) {
    if (saturating_sub(guard.now(), started) > kPullSessionDeadlineMs) return cloud_fail(CloudReplyUnreadable);
    auto page = call_sync_pull(guard, device_id, lease, start_cursor, first->session_id, n);
    if (!page) return std::unexpected(page.error());
    if (!same_session(*page, *first)) return cloud_fail(CloudReplyUnreadable);
    if (auto added = spool->add_page(page->items, page->server_now_ms); !added) return std::unexpected(added.error());
    server_now = page->server_now_ms;
  }

  // The offset uses the last page's server time minus the local clock read after that page.
  return PulledPages{std::move(*spool),         server_now, saturating_sub(server_now, guard.now()),
                     first->is_full_snapshot, first->to_cursor, first->session_id};
}

CloudResult<PulledPages> pull_page(CloudGuard& guard, const UuidBytes& device_id, const Lease& lease,
                                   const std::optional<UuidBytes>& start_cursor) {
  auto pulled = fetch_pull_page(guard, device_id, lease, start_cursor);
  // Only an expired or invalidated session gets the second attempt, which opens a new session from
  // page 1; lease and reply faults return at once.
  if (pulled || !session_ended(pulled.error())) return pulled;
  return fetch_pull_page(guard, device_id, lease, start_cursor);
}

CloudStatusResult ack_pulled_cursor(CloudGuard& guard, Db& db, const Checkpoint& checkpoint, const Lease& lease,
                                    const UuidBytes& device_id, const UuidBytes& cursor) {
  // Only the stored cursor whose acknowledgement is pending may go: any other cursor's rows are not committed.
  if (!checkpoint.ack_pending || checkpoint.cursor != cursor) return cloud_fail(Io);
  {
    // The journal lives only in this block, so no storage is held across the remote call below.
    auto journal = open_journal(db);
    if (!journal) return std::unexpected(journal.error());
    if (auto same = check_unchanged(guard, journal->connection.conn(), checkpoint); !same) return same;
  }

  Json params = lease_params(device_id, lease);
  params["p_cursor"] = uuid_text(cursor);
  params["p_session_id"] = uuid_or_null(checkpoint.pull_session_id);
  auto reply = call_rpc(guard, "ack_cursor", params);
  if (!reply) return std::unexpected(reply.error());
  if (auto acked = read_ack(*reply, device_id, cursor); !acked) return acked;

  // Reopened after the call: the stored row is checked again inside the write transaction, since
  // it may have changed meanwhile.
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  sql::Connection& conn = journal->connection.conn();
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return cloud_fail(Io);
  if (auto same = check_unchanged(guard, conn, checkpoint); !same) return same;
  if (!sql::execute(conn, kAckCursorSql, guard.now())) return cloud_fail(Io);
  if (!tx->commit()) return cloud_fail(Io);
  return {};
}

CloudResult<std::optional<UuidBytes>> ack_pending_cursor(CloudGuard& guard, Db& db, Checkpoint& checkpoint,
                                                         const Lease& lease, const UuidBytes& device_id,
                                                         std::optional<UuidBytes> start_cursor) {
  // No start cursor, a start other than the stored cursor, or no pending flag: nothing to
  // acknowledge, and the start is returned as given.
  if (!start_cursor || start_cursor != checkpoint.cursor || !checkpoint.ack_pending) return start_cursor;
  auto acked = ack_pulled_cursor(guard, db, checkpoint, lease, device_id, *start_cursor);
  if (!acked) {
    // The service no longer knows the cursor: an empty start makes the pull a full snapshot, and
    // the stored row is untouched.
    if (acked.error().code == InvalidInput) return std::optional<UuidBytes>();
    return std::unexpected(acked.error());
  }
  // Mirrors the stored update so later comparisons of this copy with the row still match.
  checkpoint.ack_pending = false;
  checkpoint.pull_session_id.reset();
  return start_cursor;
}

}  // namespace tw
