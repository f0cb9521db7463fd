#pragma once
// One account's library as the fake cloud service keeps it: the latest record of each id (entries and tombstones,
// as stored JSON text) and the change log the pulls read, with one cursor per change. The fake's HTTPS layer
// (cloud_fake.*) serves it; this module holds the service's decisions about records and pushed operations, so a
// test can drive them without a connection.
//
// Where the client's contract leaves the service's side open, the library decides so:
//   - A cloud entry id is the client's id. A pushed create gets revision 1; every later change of an entry raises
//     its revision by one and gives it a fresh syncVersion. A tag operation gives its entries a fresh syncVersion
//     but keeps their revision.
//   - `put` is a change by another device: the revision becomes the stored one plus one (a new id starts at 1) and
//     the record gets a fresh syncVersion, whatever it said. A tombstone replaces the entry of its id.
//   - The log starts with one cursor, its floor and first head; every change appends a cursor (a tag operation
//     appends one cursor for all the entries it changed).
//   - Pushed operations run in order. An operation applied before (same opId, same request) answers "replayed"
//     with its first outcome in "detail" and its first revision and syncVersion; the same opId with another
//     request is refused with IDEMPOTENCY_KEY_REUSED. A refused operation changed nothing and is judged afresh
//     when it comes again.
//   - Every operation but a create carries expectedRevision and expectedSyncVersion, which must equal the stored
//     entry's ("conflict" CONFLICT with `current`, the whole record as a pull would serve it now). An id that was
//     purged answers TOMBSTONED with the tombstone as `current`; an unknown id NOT_FOUND.
//   - A create of a known id is ALREADY_EXISTS; a journal page whose localDate another live page holds is
//     JOURNAL_DATE_CONFLICT; a clientRequestId another entry carries is DUPLICATE_REQUEST_ID (`current` = that
//     other entry). Changing the title, payload, tags, status or unlock time of a letter that is still locked is
//     SEALED; a letter that becomes sealed, or whose unlock time moves while sealed, with an unlock time not after
//     the service's clock is LETTER_UNLOCK_IN_PAST.
//   - An operation that changes nothing answers "changed": false with the stored revision and syncVersion and
//     appends nothing: an update with the stored values, a delete of a trashed entry (its deletedAt), a restore
//     of a live one, an opening of an opened letter (its openedAt), a removal of a missing step.
//   - The trash time (deletedAt), the opening time (openedAt), the purge time (purgedAt) and updatedAt come from
//     the service's clock (updatedAt never before createdAt). A purge turns the entry into a tombstone whose
//     deletedAt is the entry's trash time (the purge time when it was live).
//   - Tag names in operations become {displayName, tagKey}, tagKey = the name trimmed and lower-cased (`tw_lower`,
//     as the journal keys its tags); an entry's tags are kept in ascending byte order of displayName.
//   - A tag operation works on the live entries (not trashed, not a locked letter) that carry the source's key.
//     Its expectedHeadCursor must be a cursor of the log, and none of those entries may have changed after it,
//     else HEAD_CURSOR_MISMATCH (a later change of other entries does not matter). Rename and merge give each such
//     entry the target name (an entry that carries the target's key already keeps that tag), delete removes the
//     tag; every such entry counts as changed, also when its name stays. With no such entry the operation changes
//     nothing: batchCursor null and headCursor = the expected cursor (the tag's state as of that cursor holds).
//   - Attachment operations are entry operations (token checks, a new revision, one change). "attachment_add" puts
//     the projection its blob makes (the caller's `AttachmentSource`; none: "error" BLOB_UNAVAILABLE) into the
//     entry's attachments, replacing one of the same id; "attachment_update" gives the attachment its caption and
//     position (an unknown attachment: "conflict" NOT_FOUND); "attachment_delete" takes it out (absent: changed
//     false). A locked letter refuses all three (SEALED). The outcome carries the attachmentId.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace tw::test {

// A record as a pull serves it at the service's clock `now`: `sealedLocked` computed (status "sealed" and unlockAt
// after now), and a locked letter's payload, tags, steps and attachments withheld.
Json served_record(const std::string& text, std::int64_t now);

class CloudLibrary {
 public:
  struct Change {
    std::string cursor;
    std::vector<std::string> ids;  // none for the first cursor
  };

  CloudLibrary();

  const std::string& head() const { return log_.back().cursor; }
  const std::string& floor() const { return log_.front().cursor; }
  // The log index of a cursor, or none when the log does not hold it.
  std::optional<std::size_t> index_of(const std::string& cursor) const;
  // The records whose last change is after log index `after`, in the order of their last change.
  std::vector<std::shared_ptr<const std::string>> changed_after(std::size_t after) const;
  // The stored record of an id, or none.
  std::optional<Json> record(const std::string& id) const;

  // A change by another device (see the header comment); answers the record as stored, or none when `record` is
  // no entry or tombstone with a text id.
  std::optional<Json> put(Json record);
  // A record stored exactly as given, as one change (the first import keeps the client's revision and times).
  void keep(const Json& record);

  // The projection of the blob an "attachment_add" names, for the entry `entry_id`; none when the account holds
  // no such blob.
  using AttachmentSource = std::function<std::optional<Json>(const Json& op, const std::string& entry_id)>;

  // One operation of `sync_push`, applied at the service's clock `now`: its PushResult.
  Json push_op(const Json& op, std::int64_t now, const AttachmentSource& attachments = {});
  // The operation of `tag_ops`: its PushResult (without serverNowMs).
  Json tag_op(const Json& op, std::int64_t now);

 private:
  struct Applied {
    std::string request;  // the operation's JSON text as first applied
    Json result;          // the first result
  };

  void append(std::vector<std::string> ids);
  void store(const std::string& id, const Json& record);
  void index(const std::string& id, const Json& record, bool add);
  // The refusal of an entry that another would collide with: a live journal page of the same localDate, or any
  // entry of the same clientRequestId.
  std::optional<Json> clash(const Json& op, const Json& entry, std::int64_t now) const;
  // Stores `after` (unless it equals `before`) as one change and answers the applied result.
  Json commit(const Json& op, const std::string& id, const Json* before, Json after, Json outcome, std::int64_t now);
  Json apply_entry_op(const Json& op, std::int64_t now, const AttachmentSource& attachments);
  Json apply_tag_op(const Json& op, std::int64_t now);
  std::optional<Json> replay(const Json& op, bool tag);

  std::map<std::string, std::shared_ptr<const std::string>> texts_;  // id -> record
  std::map<std::string, std::int64_t> revisions_;                    // id -> last entry revision
  std::vector<Change> log_;
  std::unordered_map<std::string, std::size_t> cursor_at_;
  std::unordered_map<std::string, std::size_t> last_change_;  // id -> index in the log
  std::unordered_map<std::string, Applied> applied_;          // opId -> first application
  std::map<std::string, std::set<std::string>> journal_dates_;  // localDate -> live journal pages
  std::map<std::string, std::set<std::string>> request_ids_;    // clientRequestId -> entries
};

}  // namespace tw::test
