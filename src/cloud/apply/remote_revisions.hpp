#pragma once
// The cloud token of an entry as an acknowledged operation leaves it, whoever learns of the acknowledgement: the
// push from the service's result, or the pull from a record that shows the cloud already holding the change.
//
// An acknowledgement writes the entry's token (revision and sync version) into `cloud_entry_map`, removes the
// operation from the outbox (its tag member rows with it), hands the token to the entry's next operation that
// was never sent, and recomputes the map row's `dirty`. A settled tag operation recomputes `dirty` of each of its
// member entries.
//
// Nothing here begins or commits a transaction: every function runs on the caller's open one, and the caller
// rolls back on any error. SQL failures are IO.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/apply/push_item.hpp"
#include "cloud/base/errors.hpp"
#include "cloud/wire/wire_records.hpp"
#include "db/sqlite.hpp"

namespace tw {

// An entry's cloud token as an acknowledgement hands it on.
struct RevisionToken {
  std::int64_t revision = 0;
  std::string sync_version;
  bool operator==(const RevisionToken&) const = default;
};

// Whether the cloud entry is exactly what the item's create sent: not a letter, revision 1, no attachments, the
// same id and the same content (revision and times aside).
bool create_matches_record(const PushItem& item, const wire::Entry& entry);

// Acknowledges `item` with the token of a cloud entry that already holds its change: the map row takes the
// entry (clean), then `pass_revision_to_next_op`.
CloudStatusResult store_remote_revision(sql::Connection& conn, const PushItem& item, const wire::Entry& entry);

// Acknowledges a purge: the map row records the purge time, the local tombstone goes, then
// `pass_revision_to_next_op` without a token.
CloudStatusResult mark_remote_purged(sql::Connection& conn, const PushItem& item, std::int64_t purged_at);

// Removes the acknowledged operation (its tag member rows with it); with a token, the entry's oldest remaining
// operation takes it, unless it was sent already (its request keeps the token it went with) or an earlier tag
// operation covers the entry. Then `recompute_dirty`.
CloudStatusResult pass_revision_to_next_op(sql::Connection& conn, const PushItem& item,
                                           const std::optional<RevisionToken>& token);

// The map row of `local_id` is dirty exactly while the entry went up without its body or anything of it waits
// in the outbox.
CloudStatusResult recompute_dirty(sql::Connection& conn, std::string_view local_id);

// Removes a settled tag operation and recomputes `dirty` of each of its member entries.
CloudStatusResult finish_tag_op(sql::Connection& conn, std::int64_t seq);

// A tag operation the service did not apply goes back to the queue as never sent, unstamped and unblocked, under a
// new operation id (it belongs to no entry, so its local id follows): the next full snapshot previews it again,
// and the service never sees one id with two requests. The new id is a UUID v7 of the wall clock.
CloudStatusResult requeue_tag_op(sql::Connection& conn, std::int64_t seq);

}  // namespace tw
