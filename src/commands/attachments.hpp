#pragma once
// Attachment commands: add_attachment (an image from bytes or a local file path), update_attachment (caption and
// position) and delete_attachment.
//
// An attachment change touches neither its entry's row (no new revision or updated_at) nor the outbox: the cloud
// learns of it through `cloud_attachment_edits` alone (`record_attachment_edit`, journal/outbox.hpp). All three
// refuse the attachments of a trashed entry and of a letter whose status is "sealed".
//
// Adding writes row, edit record and file inside one IMMEDIATE transaction: the row goes in first, the file is
// written as "<id>.part", flushed and renamed to "<id>.<ext>" while the transaction is still open, and only then
// does the commit make the row visible. A failure before the rename leaves no final file (the part file is
// removed) and the row rolls back. A picture's card thumbnail is made after the add has answered, on the App's
// picture jobs (`queue_thumbnail`); the answer never waits for it. Deleting removes the row (the schema queues its file in the same
// transaction) and removes the file after the commit, so a failed removal stays queued instead of being lost.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// Where the bytes of a new attachment come from: a JSON object tagged by its member "type".
struct AttachmentSource {
  // "type": "bytes", with `bytes` (array of integers 0 to 255) and `fileName` (the original name).
  struct Bytes {
    std::vector<std::uint8_t> bytes;
    std::string file_name;
    bool operator==(const Bytes&) const = default;
  };
  // "type": "path", with `path`: a local file, read whole (after a size check of its metadata).
  struct Path {
    std::string path;
    bool operator==(const Path&) const = default;
  };
  std::variant<Bytes, Path> value;
  bool operator==(const AttachmentSource&) const = default;
};

// The argument "input" of add_attachment: an object of these members (unknown ones refused), or an array of all
// four in this order (null for an absent optional one).
struct AddAttachmentInput {
  std::string entry_id;
  AttachmentSource source;
  std::optional<std::string> caption;            // null stores the empty caption
  std::optional<std::string> client_request_id;  // 8 to 128 characters; makes the add idempotent per entry
};

// The argument "patch" of update_attachment: an object (unknown members refused) or an array of at most two
// elements (caption, then position; missing ones are absent).
struct AttachmentPatch {
  std::optional<std::string> caption;  // null and absent both keep the stored caption
  std::optional<double> position;      // absent keeps the stored position; null is refused
};

// INVALID_INPUT "json: {}" with the reader's message when the value does not convert.
Result<AddAttachmentInput> read_add_attachment_input(const Json& value);
Result<AttachmentPatch> read_attachment_patch(const Json& value);

// Inside the caller's transaction: NOT_FOUND "entry {id}", TRASHED "entry {id} is in the trash", SEALED "a sealed
// letter's attachments can't change" (by the status alone: an unlocked or opened letter still refuses while its
// status is "sealed"), or DATABASE.
Status ensure_attachments_editable(sql::Connection& conn, std::string_view entry_id);

// The attachment of this entry added with this client request id, if any.
Result<std::optional<Attachment>> find_attachment_by_request_id(sql::Connection& conn,
                                                                const std::filesystem::path& attachments_dir,
                                                                std::string_view entry_id,
                                                                std::string_view client_request_id);

// The whole add, time and ids from `clock`. Checks in this order: the entry, the client request id (a replay
// answers the stored attachment and writes nothing), the source, the bytes (empty, over 50 MiB, not an image).
// The image size is stored when the header gives it, else width and height are both NULL.
Result<Attachment> add_attachment_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                     const AddAttachmentInput& input, const Clock& clock);

// Sets caption and position (each kept when the patch leaves it out); records an edit only when one of them
// actually changed. NOT_FOUND "attachment {id}", the entry's refusals, INVALID_INPUT "position must be a finite
// number", DATABASE.
Result<Attachment> update_attachment_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                        std::string_view id, const AttachmentPatch& patch, const Clock& clock);

// Deletes the row and records an edit (which outlives the row), commits, then removes the file: IO when it
// cannot, the attachment staying deleted and its file queued. An id whose row is gone but whose file is still
// queued retries that removal; an id with neither is NOT_FOUND "attachment {id}".
Status delete_attachment_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir, std::string_view id,
                            const Clock& clock);

// The reply of add_attachment and update_attachment: the `Attachment` JSON text, or the error object.
CommandReply attachment_reply(const Result<Attachment>& result);

// The commands. add_attachment: input (JSON); update_attachment: id (text), patch (JSON); delete_attachment: id.
Answer add_attachment_command(App& app, const Args& args);
Answer update_attachment_command(App& app, const Args& args);
Answer delete_attachment_command(App& app, const Args& args);

}  // namespace tw
