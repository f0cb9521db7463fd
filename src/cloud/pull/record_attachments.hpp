#pragma once
// The attachments of a pulled record, kept in `cloud_attachment_remote`: one row per attachment the cloud lists
// for a local entry, the table the download stage works from. After a record is applied (or found current),
// the rows follow the attachments it lists: attachments the record no longer lists go (with their local copy,
// unless the user has an unsent edit of it), listed ones are written with their projection text, and a purged
// entry's attachments are hidden.
//
// Everything runs inside the caller's open transaction and never commits; failing statements are IO.
#include <span>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/wire/remote_attachment.hpp"
#include "cloud/wire/wire_records.hpp"
#include "db/sqlite.hpp"

namespace tw {

// After a record's outcome: a purged tombstone hides the entry's cloud attachments; an entry record whose
// version the local entry now holds (same `syncVersion` in the map row) has its seal followed once more and,
// unless it is a sealed-locked letter (which lists nothing), its attachments synced. Anything else (no map row,
// a purged entry, a local entry that is gone, a version the local entry does not hold) changes nothing.
CloudStatusResult apply_record_attachments(sql::Connection& conn, const wire::Record& record);

// Makes the cloud rows of local entry `local_id` the `attachments` a record lists, in record order. An
// attachment no longer listed loses its cloud row, and its local row too (the journal queues the file for
// removal) unless an edit of it waits to be uploaded. A listed one is cached when the local row already holds
// exactly that projection, in which case a pending edit that no queued operation names is dropped: the cloud
// has the local version. A row whose projection text changes starts its download bookkeeping afresh and keeps
// its verification only while the stored bytes (blob id, object key, SHA-256, size) are the same. A row of that
// id under another entry is left alone. A projection that cannot be written is CLOUD_REPLY.
CloudStatusResult sync_remote_attachments(sql::Connection& conn, std::span<const Remote> attachments,
                                          std::string_view local_id);

// Whether the local attachments of `local_id` cannot contradict `record`: for the entry of the record's own id,
// no listed attachment exists locally with other bytes or fields (a missing one will be downloaded); for an
// entry of another id, the record lists no attachments and the entry has none.
CloudResult<bool> attachments_agree(sql::Connection& conn, std::string_view local_id, const wire::Entry& record);

// Whether an edit of attachment `attachment_id` waits in `cloud_attachment_edits`.
CloudResult<bool> attachment_edit_exists(sql::Connection& conn, std::string_view attachment_id);

}  // namespace tw
