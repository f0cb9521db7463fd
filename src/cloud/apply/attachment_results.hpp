#pragma once
// Finishing an attachment edit once the service has answered for its outbox operation.
//
// The transfer queues "attachment_add", "attachment_update" or "attachment_delete" with three private action
// members that never leave the device: `_attachmentGeneration` (the edit's generation when it was queued),
// `_attachmentProjection` (the `Remote` the cloud will list) and `_attachmentVerification` (how the uploaded
// bytes were checked). From them an acknowledgement writes the attachment's cloud row and the edit's new base,
// and removes the edit unless the user changed the attachment again meanwhile (its generation moved on). Two
// refusals send the edit back to the upload queue: a service too old for "attachment_update" (retry in five
// minutes) and a blob the service no longer holds (upload state reset, retry in a second).
//
// Every function runs inside the caller's open transaction and never commits. SQL failures and stored data that
// cannot be read are IO; the caller then rolls back the whole batch of results.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/wire/attachment_records.hpp"
#include "cloud/wire/remote_attachment.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace tw {

// A stored private member `_attachmentVerification`: null (or a missing member, which the caller passes as
// null) is none; a text names a source; anything else, an unknown text included, is IO.
CloudResult<std::optional<VerificationSource>> parse_verification_source(const Json& value);

// A projection held as a JSON value (`_attachmentProjection`), read by the rules of `read_remote_attachment`;
// a value that breaks them is IO (it is the device's own stored data).
CloudResult<Remote> parse_attachment_projection(const Json& value);

// The compact text a projection is stored and compared in (`serialize_remote`). A position that is not finite
// cannot be written as a readable projection: CLOUD_REPLY, since such a projection can only have come from the
// service.
CloudResult<std::string> attachment_projection_text(const Remote& remote);

// An acknowledged attachment operation (outbox row `seq`, local entry `entry_id`, the sent `request` with its
// "attachmentId" and "opType"). Called after the entry's map row was written and before the operation leaves
// the outbox, whose stored action this reads.
//   - "attachment_delete": the cloud row goes, the edit's base becomes NULL, and the edit is deleted (same
//     generation only) unless the attachment exists locally again, in which case it is uploaded anew;
//   - "attachment_add" / "attachment_update": the cloud row of the same entry takes the projection, becomes
//     visible with attempts reset and `cached` when the local row matches it; a known verification replaces the
//     stored one (a service-side one asks for a check by this device a second later) and clears the error;
//     the edit's base becomes the projection and the edit is deleted when its generation is unchanged. A cloud
//     row of that id under another entry is left alone, and none is written for an entry no longer here.
// `outcome` is the service's outcome object of the result; what is acknowledged is what was queued, so its
// members are not read here.
CloudStatusResult apply_attachment_op_result(sql::Connection& conn, std::int64_t seq, std::string_view entry_id,
                                             const Json& request, const Json& outcome, std::int64_t now_ms);

// An "attachment_update" that the service is too old to take: the edit keeps its upload state and waits five
// minutes ("SERVER_TOO_OLD"); the operation leaves the outbox. An edit that no longer exists is no error.
CloudStatusResult defer_attachment_server_too_old(sql::Connection& conn, std::int64_t seq, const Json& request,
                                                  std::int64_t now_ms);

// An "attachment_add" whose blob the service no longer has: the edit's upload lease, written and repair flags
// and promoted blob are cleared so that its upload starts over in a second ("BLOB_UNAVAILABLE"); the operation
// leaves the outbox. `attempts` stays; an edit that no longer exists is no error.
CloudStatusResult release_unavailable_blob(sql::Connection& conn, std::int64_t seq, const Json& request,
                                           std::int64_t now_ms);

}  // namespace tw
