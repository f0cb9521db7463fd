#pragma once
// The first import's job and its items: one item per local entry that is neither mapped nor queued in the
// outbox, and per local tombstone not queued, with the rules that move an item between its states.
//
// Item states: "queued" (waits for a batch), "confirmed" (a receipt accepted it; its record is expected back
// in a pull), "settled" (a cloud record proved it; the entry or tombstone is mapped), "conflict" (the item, or
// a tier 2 item's parent, has a sync conflict), "retry" (a transient refusal, or a conflict or mapping that
// went away), "invalid" (the payload failed validation or is too large to travel).
//
// Every operation runs inside the caller's open transaction and never commits, except `create_import_job` and
// `repair_import_items`, which open and commit their own and roll all of it back on any error. SQL failures and
// unreadable stored payloads are IO; errors of the operations called are passed on unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/base/errors.hpp"
#include "cloud/base/private_files.hpp"
#include "cloud/import/import_payloads.hpp"
#include "cloud/session/checkpoint.hpp"
#include "cloud/wire/wire_records.hpp"
#include "db/sqlite.hpp"

namespace tw {

struct ImportJobState {
  std::optional<std::string> reconciled_lease;
  bool finished = false;  // `last_imported_at` is set
};

// None without a job row.
CloudResult<std::optional<ImportJobState>> read_import_job_state(sql::Connection& conn);

// Validates `payload` and inserts the item, "queued" when valid, else "invalid". An id queued twice is IO.
CloudStatusResult queue_import_item(sql::Connection& conn, std::string_view id, const ImportProjection& item);

// Creates the job with the safety backup's path and digest and one item per entry and tombstone to import (the
// letters' seals judged at `seal_time`), and binds the checkpoint to the session's project and account; an
// unfinished job and its items stay untouched.
CloudStatusResult create_import_job(sql::Connection& conn, const Session& session, const Checkpoint& snapshot,
                                    std::string_view backup_path, std::string_view backup_digest,
                                    std::int64_t seal_time);

// Removes the item of `id`, if there is one: a conflict settled with the cloud's version leaves nothing of the
// local side to import.
CloudStatusResult drop_import_item(sql::Connection& conn, std::string_view id);

// Recomputes every item's state from the conflicts and the map: its own conflict, its mapping (a tombstone
// only once purged), its parent's conflict (tier 2), else out of "conflict" or "settled" into "retry".
CloudStatusResult refresh_import_item_states(sql::Connection& conn);

// Queued, unbatched items of letters that became sealed after they were queued, or that were queued whole while
// still locked at `seal_time` (a clock set back), get their payload as of `seal_time`, in `valid_state` when it
// validates, else "invalid".
CloudStatusResult refresh_sealed_letter_items(sql::Connection& conn, std::string_view valid_state,
                                              std::int64_t seal_time);

// Whether some item still has to reach the cloud or be settled (a queued draft letter never travels).
CloudResult<bool> import_items_pending(sql::Connection& conn);

// A cloud record for an item's id (`from_pull`: from a pull, else from a batch receipt). True when the item
// took it: settled (map row written, its pull conflict removed) or, for a tombstone the cloud holds otherwise, a
// TOMBSTONED conflict. False leaves the record to the caller.
CloudResult<bool> settle_import_item(sql::Connection& conn, const wire::Record& record, bool from_pull);

// The cloud id of an item's parent: mapped, not purged and free of conflicts, or a confirmed item itself.
CloudResult<std::optional<std::string>> import_parent_remote_id(sql::Connection& conn,
                                                                std::string_view parent_local_id);

struct RecheckedItem {
  std::string id;
  ImportProjection projection;
};
// The invalid items whose entry or tombstone now projects to another payload (nothing while a batch exists).
CloudResult<std::vector<RecheckedItem>> recheck_invalid_import_items(sql::Connection& conn, std::int64_t seal_time);

// Rewrites the rechecked items ("queued" or "invalid"), records the repair backup and clears the reconciled
// lease, so the next pass reconciles again.
CloudStatusResult repair_import_items(sql::Connection& conn, const Session& session, const Checkpoint& snapshot,
                                      std::string_view repair_backup_path, std::string_view repair_backup_digest,
                                      std::int64_t seal_time);

}  // namespace tw
