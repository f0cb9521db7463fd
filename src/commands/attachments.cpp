/*
 * Implements the add, update and delete attachment commands over the journal database and the
 * attachments directory. Input is first decoded into `AddAttachmentInput` or `AttachmentPatch`,
 * with "json: " error texts. Each change then runs in one immediate transaction inside
 * `run_journal_command`: it checks that the entry's attachments may change, alters the
 * `attachments` row, records the edit with `record_attachment_edit`, handles files and commits. An
 * add writes its image file before the commit and unlinks the part file on failure. A delete
 * leaves file queueing to the schema's trigger and removes queued files after the commit.
 */
#include "commands/attachments.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>

#include "core/client_request_id.hpp"
#include "core/image_type.hpp"
#include "core/record_reader.hpp"
#include "core/sha256.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "db/connection.hpp"
#include "journal/attachment_files.hpp"
#include "journal/attachment_thumbnails.hpp"
#include "journal/image_size.hpp"
#include "journal/journal_frame.hpp"
#include "journal/outbox.hpp"
#include "journal/rules.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

// The member names each input may hold, in order: a patch in array form takes its elements in this
// order, and an add input in array form reads `source` from the second position.
constexpr std::array<std::string_view, 4> kAddAttachmentFields = {"entryId", "source", "caption", "clientRequestId"};
constexpr std::array<std::string_view, 3> kBytesSourceFields = {"type", "bytes", "fileName"};
constexpr std::array<std::string_view, 2> kPathSourceFields = {"type", "path"};
constexpr std::array<std::string_view, 2> kPatchFields = {"caption", "position"};

constexpr std::string_view kNotAnImage = "not a supported image (PNG, JPEG, GIF, WebP, AVIF, HEIC, BMP)";
constexpr std::string_view kTooLarge = "file is larger than 50 MB";

// Every decoding error is an invalid-input error whose message starts with "json: ".
AppError json_error(const std::string& message) { return AppError::invalid_input("json: " + message); }

AppError invalid_type(const Json& value, std::string_view expected) {
  return json_error("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

// The bytes of a "bytes" source: one binary value as it stands (the bridge's buffer), or an array converted
// element by element, each a JSON integer from 0 to 255.
Result<std::vector<std::uint8_t>> read_byte_array(const Json& value) {
  // A binary value is taken whole, with no per-element check.
  if (value.is_binary()) return std::vector<std::uint8_t>(value.get_binary().begin(), value.get_binary().end());
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const Json& item : value) {
    // Non-negative integers can arrive as unsigned and negative ones as signed, so both branches
    // check the range: 255 is kept, while 256 and -1 are refused with the number in the message.
    // Floats, strings and the like fail as the wrong type.
    if (item.is_number_unsigned()) {
      const auto number = item.get<std::uint64_t>();
      if (number > 255) return fail(json_error("invalid value: integer `" + item.dump() + "`, expected u8"));
      bytes.push_back(static_cast<std::uint8_t>(number));
    } else if (item.is_number_integer()) {
      const auto number = item.get<std::int64_t>();
      if (number < 0 || number > 255) {
        return fail(json_error("invalid value: integer `" + item.dump() + "`, expected u8"));
      }
      bytes.push_back(static_cast<std::uint8_t>(number));
    } else {
      return fail(invalid_type(item, "u8"));
    }
  }
  return bytes;
}

// The member `key` of an object without copying it (a bytes array can hold 50 million elements).
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Result<AttachmentSource> read_attachment_source(const Json& value) {
  // Checked in order: an object, a `type` member, a string `type`, then a known variant.
  if (!value.is_object()) return fail(invalid_type(value, "internally tagged enum AttachmentSource"));
  const Json* tag = member(value, "type");
  if (tag == nullptr) return fail(json_error("missing field `type`"));
  if (!tag->is_string()) return fail(invalid_type(*tag, "variant identifier"));
  const std::string& type = tag->get_ref<const std::string&>();
  if (type == "bytes") {
    auto reader = RecordReader::open(value, "Bytes", kBytesSourceFields);
    if (!reader) return fail(std::move(reader.error()));
    const Json* bytes_value = member(value, "bytes");
    if (bytes_value == nullptr) return fail(json_error("missing field `bytes`"));
    auto bytes = read_byte_array(*bytes_value);
    if (!bytes) return fail(std::move(bytes.error()));
    auto file_name = reader->text("fileName");
    if (!file_name) return fail(std::move(file_name.error()));
    return AttachmentSource{AttachmentSource::Bytes{std::move(*bytes), std::move(*file_name)}};
  }
  if (type == "path") {
    auto reader = RecordReader::open(value, "Path", kPathSourceFields);
    if (!reader) return fail(std::move(reader.error()));
    auto path = reader->text("path");
    if (!path) return fail(std::move(path.error()));
    return AttachmentSource{AttachmentSource::Path{std::move(*path)}};
  }
  // Any other tag, even one differing only in letter case, is refused.
  return fail(json_error("unknown variant `" + type + "`, expected `bytes` or `path`"));
}

// The final component of a path as text, as the original name of a file added by path: "image" when the path
// ends in no name ("/", "dir/..").
std::string path_final_name(const fs::path& path) {
  std::string last;
  // Iterating a path yields its components; the empty one after a trailing slash, "." and the root
  // are skipped. So "/photos/cat.png" and "photos/cat.png/" both give "cat.png", while "dir/.."
  // ends in ".." and gives "image".
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == "." || text == "/") continue;
    last = text;
  }
  if (last.empty() || last == "..") return "image";
  return to_valid_utf8(last);
}

// The original name of a "bytes" source: its `fileName` without White_Space at either end.
Result<std::string> bytes_source_name(const AttachmentSource::Bytes& source) {
  const std::string_view name = trim_white_space(source.file_name);
  // A name of only white space trims to nothing and is refused like an empty one.
  if (name.empty()) return fail(invalid_input("bytes need a fileName"));
  return std::string(name);
}

// The content of a "path" source, and its original name.
Result<std::vector<std::uint8_t>> read_path_source(const std::string& text, std::string& original_name) {
  // The system call would stop at a NUL and open another file than the one named.
  if (text.find('\0') != std::string::npos) return fail(AppError::io("file name contained an unexpected NUL byte"));
  const fs::path path(text);
  struct stat info {};
  // `stat` follows symbolic links, as the read below does, so a link to a regular file is
  // accepted.
  if (::stat(path.c_str(), &info) != 0) return fail(AppError::io_errno(errno));
  if (!S_ISREG(info.st_mode)) return fail(invalid_input("path is not a file"));
  // An oversized file is refused from its metadata without being read; a file of exactly
  // `kMaxAttachmentBytes` passes this check.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxAttachmentBytes) return fail(invalid_input(kTooLarge));
  original_name = path_final_name(path);
  // Read at most one byte past the limit: a file that grew since its metadata was read is refused later.
  auto bytes = read_regular_file(path, FollowLinks::Yes, kMaxAttachmentBytes);
  if (!bytes) return fail(bytes.error().to_app_error());
  return std::move(*bytes);
}

// The values of a new row that are settled before the insert.
struct NewAttachment {
  std::string id;
  std::string entry_id;
  std::string file_name;
  // The name shown for the attachment: a bytes source's trimmed fileName or a path source's final
  // component.
  std::string original_name;
  // Taken from the sniffed image type.
  std::string mime;
  std::int64_t size_bytes = 0;
  std::string sha256;
  // Width and height are set together, and only when `read_image_size` could read them.
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::string caption;
  std::optional<std::string> client_request_id;
};

// Row, edit record and file, then the commit of the caller's transaction.
Result<Attachment> insert_attachment(sql::Connection& conn, sql::Transaction& tx, const fs::path& attachments_dir,
                                     const NewAttachment& row, std::span<const std::uint8_t> bytes,
                                     const fs::path& part_path, const fs::path& final_path, const Clock& clock) {
  // The new attachment goes after the highest position in its entry: the first one gets 1, and
  // after positions 1 and 2.5 the next gets 3.5.
  auto position_query =
      sql::query(conn, "SELECT coalesce(max(position), 0) + 1 FROM attachments WHERE entry_id = ?1", row.entry_id);
  if (!position_query) return fail(position_query.error());
  auto has_row = position_query->step();
  if (!has_row) return fail(has_row.error());
  // An aggregate query yields a row even over no matching rows, so having none is reported as a
  // database error.
  if (!*has_row) return fail(AppError::database("query returned no rows"));
  auto position = position_query->get_real(0);
  if (!position) return fail(position.error());

  const std::int64_t created_at = clock.now_unix_ms();
  auto inserted = sql::execute(
      conn,
      "INSERT INTO attachments (id, entry_id, kind, file_name, original_name, mime, size_bytes, sha256, width, "
      "height, caption, position, created_at, client_request_id) "
      "VALUES (?1, ?2, 'image', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      row.id, row.entry_id, row.file_name, row.original_name, row.mime, row.size_bytes, row.sha256, row.width,
      row.height, row.caption, *position, created_at, row.client_request_id);
  if (!inserted) return fail(inserted.error());

  // Read back so that the answer holds the stored values, position and created_at included.
  auto attachment = load_attachment_row(conn, attachments_dir, row.id);
  if (!attachment) return attachment;
  if (auto recorded = record_attachment_edit(conn, clock, row.id, row.entry_id); !recorded) {
    return fail(recorded.error());
  }
  // The file is written after the row and the edit record and before the commit, so a failed write
  // leaves the transaction uncommitted and the caller unlinks the part file.
  if (auto written = write_attachment_file(part_path, final_path, bytes); !written) {
    return fail(written.error().to_app_error());
  }
  if (auto committed = tx.commit(); !committed) return fail(committed.error());
  return attachment;
}

Answer attachment_answer(const Result<Attachment>& result) {
  CommandReply reply = attachment_reply(result);
  // Success carries the attachment's JSON text; failure carries the error reply's JSON text with
  // the flag false.
  if (reply) return Answer{true, std::move(*reply)};
  return Answer{false, json_text(reply.error())};
}

}  // namespace

// --- Input ----------------------------------------------------------------------------------------------------

Result<AddAttachmentInput> read_add_attachment_input(const Json& value) {
  auto reader = RecordReader::open(value, "AddAttachmentInput", kAddAttachmentFields);
  if (!reader) return fail(std::move(reader.error()));
  AddAttachmentInput input;
  auto entry_id = reader->text("entryId");
  if (!entry_id) return fail(std::move(entry_id.error()));
  input.entry_id = std::move(*entry_id);
  // In array form the source is the second element, following `kAddAttachmentFields`; in object
  // form a missing `source` is reported by name.
  const Json* source = value.is_array() ? &value[1] : member(value, "source");
  if (source == nullptr) return fail(json_error("missing field `source`"));
  auto read_source_value = read_attachment_source(*source);
  if (!read_source_value) return fail(std::move(read_source_value.error()));
  input.source = std::move(*read_source_value);
  auto caption = reader->opt_text("caption");
  if (!caption) return fail(std::move(caption.error()));
  input.caption = std::move(*caption);
  auto request_id = reader->opt_text("clientRequestId");
  if (!request_id) return fail(std::move(request_id.error()));
  input.client_request_id = std::move(*request_id);
  return input;
}

Result<AttachmentPatch> read_attachment_patch(const Json& value) {
  if (value.is_array()) {
    // The short form: caption, then position; the elements left out count as absent members.
    if (value.size() > kPatchFields.size()) {
      return fail(json_error("invalid length " + std::to_string(value.size()) +
                             ", expected struct AttachmentPatch with at most 2 elements"));
    }
    Json object = Json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(kPatchFields[i])] = value[i];
    // Recursing on the object form puts both forms under the same rules.
    return read_attachment_patch(object);
  }
  auto reader = RecordReader::open(value, "AttachmentPatch", kPatchFields);
  if (!reader) return fail(std::move(reader.error()));
  AttachmentPatch patch;
  auto caption = reader->opt_text("caption");
  if (!caption) return fail(std::move(caption.error()));
  patch.caption = std::move(*caption);
  auto position = reader->patch_number("position");
  if (!position) return fail(std::move(position.error()));
  // An explicit null position is refused with the message a null gives when read as a number; an
  // absent position leaves `patch.position` empty.
  if (position->is_null()) return fail(json_as_number(Json(nullptr)).error());
  if (position->has_value()) patch.position = position->value;
  return patch;
}

// --- Shared rules -----------------------------------------------------------------------------------------------

Status ensure_attachments_editable(sql::Connection& conn, std::string_view entry_id) {
  auto entry = load_untrashed_entry(conn, entry_id);
  if (!entry) return fail(std::move(entry.error()));
  // Only the status "sealed" blocks changes; another status or none allows them, and errors from
  // `load_untrashed_entry` pass through unchanged.
  if (entry->status && *entry->status == "sealed") {
    return fail(AppError::sealed("a sealed letter's attachments can't change"));
  }
  return {};
}

Result<std::optional<Attachment>> find_attachment_by_request_id(sql::Connection& conn, const fs::path& attachments_dir,
                                                                std::string_view entry_id,
                                                                std::string_view client_request_id) {
  auto stmt = sql::query(conn,
                         "SELECT " + std::string(ATTACHMENT_COLUMNS) +
                             " FROM attachments WHERE entry_id = ?1 AND client_request_id = ?2 AND "
                             "client_request_id IS NOT NULL",
                         entry_id, client_request_id);
  if (!stmt) return fail(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return fail(has_row.error());
  // No matching row gives an empty optional, not an error, so the caller goes on to add.
  if (!*has_row) return std::optional<Attachment>{};
  auto attachment = map_attachment_row(*stmt, attachments_dir);
  if (!attachment) return fail(attachment.error());
  return std::optional<Attachment>(std::move(*attachment));
}

// --- Transactions -----------------------------------------------------------------------------------------------

Result<Attachment> add_attachment_tx(sql::Connection& conn, const fs::path& attachments_dir,
                                     const AddAttachmentInput& input, const Clock& clock) {
  // An immediate transaction takes the write lock from the start, so the request-id lookup and the
  // insert see the same state.
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  if (auto editable = ensure_attachments_editable(conn, input.entry_id); !editable) return fail(editable.error());

  if (input.client_request_id) {
    // The id's form is checked before it is used to look up an earlier add.
    if (auto valid = validate_client_request_id(*input.client_request_id); !valid) return fail(valid.error());
    auto existing = find_attachment_by_request_id(conn, attachments_dir, input.entry_id, *input.client_request_id);
    if (!existing) return fail(std::move(existing.error()));
    if (*existing) {
      // A retry: the first add's attachment, whatever this call's source and caption say.
      if (auto committed = tx->commit(); !committed) return fail(committed.error());
      return std::move(**existing);
    }
  }

  // A bytes source is used where it lies; only a file read from a path is held here.
  std::vector<std::uint8_t> file_bytes;
  // Views either `file_bytes` or the input's own buffer, both of which outlive every use below.
  std::span<const std::uint8_t> bytes;
  std::string original_name;
  if (const auto* path = std::get_if<AttachmentSource::Path>(&input.source.value)) {
    auto read = read_path_source(path->path, original_name);
    if (!read) return fail(std::move(read.error()));
    file_bytes = std::move(*read);
    bytes = file_bytes;
  } else {
    const auto& given = std::get<AttachmentSource::Bytes>(input.source.value);
    auto name = bytes_source_name(given);
    if (!name) return fail(std::move(name.error()));
    original_name = std::move(*name);
    bytes = given.bytes;
  }
  // Empty data is refused before any sniffing.
  if (bytes.empty()) return fail(invalid_input("empty file"));
  // A path source was read with room for one byte past the limit, so a file that grew after `stat`
  // fails here with the size message.
  if (bytes.size() > kMaxAttachmentBytes) return fail(invalid_input(kTooLarge));
  const auto type = sniff_image_type(bytes);
  if (!type) return fail(invalid_input(kNotAnImage));
  // Dimensions can be unreadable even for a recognised type; the row then stores no width or
  // height.
  const auto size = read_image_size(bytes);

  NewAttachment row;
  row.id = new_uuid_v7_text(clock);
  row.entry_id = input.entry_id;
  // Our own id and the sniffed type make the stored name; nothing the page sent goes into a path.
  row.file_name = attachment_file_name(row.id, type->extension);
  row.original_name = std::move(original_name);
  row.mime = std::string(type->mime);
  row.size_bytes = static_cast<std::int64_t>(bytes.size());
  row.sha256 = sha256_hex(bytes);
  if (size) {
    row.width = size->width;
    row.height = size->height;
  }
  // A missing caption is stored as empty text.
  row.caption = input.caption.value_or("");
  row.client_request_id = input.client_request_id;
  // Both names derive from the newly made id, so two adds never share a part file.
  const fs::path part_path = attachments_dir / attachment_part_name(row.id);
  const fs::path final_path = attachments_dir / row.file_name;

  auto added = insert_attachment(conn, *tx, attachments_dir, row, bytes, part_path, final_path, clock);
  if (!added) ::unlink(part_path.c_str());  // it may not exist; nothing to report either way
  return added;
}

Result<Attachment> update_attachment_tx(sql::Connection& conn, const fs::path& attachments_dir, std::string_view id,
                                        const AttachmentPatch& patch, const Clock& clock) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  auto stored = load_attachment_row(conn, attachments_dir, id);
  if (!stored) return stored;
  if (auto editable = ensure_attachments_editable(conn, stored->entry_id); !editable) return fail(editable.error());
  // Checked after the attachment and entry checks, so a missing attachment or a sealed letter is
  // reported first; NaN and infinities are refused.
  if (patch.position && !std::isfinite(*patch.position)) {
    return fail(invalid_input("position must be a finite number"));
  }

  // Absent patch members keep the stored values, so an empty patch rewrites the same values and
  // records no edit.
  const std::string caption = patch.caption.value_or(stored->caption);
  const double position = patch.position.value_or(stored->position);
  auto updated =
      sql::execute(conn, "UPDATE attachments SET caption = ?2, position = ?3 WHERE id = ?1", id, caption, position);
  if (!updated) return fail(updated.error());
  auto attachment = load_attachment_row(conn, attachments_dir, id);
  if (!attachment) return attachment;
  // The cloud hears of real changes only: the same caption and the same position record nothing.
  if (caption != stored->caption || !(position == stored->position)) {
    if (auto recorded = record_attachment_edit(conn, clock, id, stored->entry_id); !recorded) {
      return fail(recorded.error());
    }
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return attachment;
}

Status delete_attachment_tx(sql::Connection& conn, const fs::path& attachments_dir, std::string_view id,
                            const Clock& clock) {
  // The scope names just this attachment, so only its queued files are checked for and removed.
  const DeleteScope scope = DeleteScope::attachment(std::string(id));
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  auto stored = load_attachment_row(conn, attachments_dir, id);
  if (!stored) {
    // Every error other than not-found passes through unchanged.
    if (stored.error().kind() != ErrorKind::NotFound) return fail(stored.error());
    // The row went in an earlier call whose file removal failed: finish that removal.
    auto pending = has_pending_attachment_delete(conn, scope);
    if (!pending) return fail(pending.error());
    // Not found with nothing queued is a plain not-found.
    if (!*pending) return fail(stored.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return remove_queued_attachments(conn, attachments_dir, scope);
  }
  if (auto editable = ensure_attachments_editable(conn, stored->entry_id); !editable) return fail(editable.error());
  // The schema's delete trigger queues the file in this same transaction.
  if (auto deleted = sql::execute(conn, "DELETE FROM attachments WHERE id = ?1", id); !deleted) {
    return fail(deleted.error());
  }
  // Recorded inside the transaction, so the delete and its edit record commit together.
  if (auto recorded = record_attachment_edit(conn, clock, id, stored->entry_id); !recorded) return recorded;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // Files are removed only after the commit, so a rolled-back delete never loses its file; a
  // removal that fails stays queued for the not-found path above to finish.
  return remove_queued_attachments(conn, attachments_dir, scope);
}

// --- Commands ---------------------------------------------------------------------------------------------------

CommandReply attachment_reply(const Result<Attachment>& result) {
  if (!result) return std::unexpected(app_error_reply(result.error()));
  return json_text(serialize_attachment(*result));
}

Answer add_attachment_command(App& app, const Args& args) {
  auto input = read_add_attachment_input(args[0]);
  if (!input) return reject_error(input.error());
  auto added = run_journal_command(
      app, [&](JournalContext& ctx) { return add_attachment_tx(ctx.conn, ctx.attachments_dir, *input, ctx.clock); });
  // Made in the background while the answer goes out, so that the first view of the entry finds it. A picture
  // known to fit a card already needs none.
  if (added && !fits_thumbnail(added->width, added->height, ThumbnailSize::Card)) queue_thumbnail(app, added->id);
  return attachment_answer(added);
}

Answer update_attachment_command(App& app, const Args& args) {
  // The first argument is the attachment id and the second the patch; a patch that does not decode
  // is rejected before any transaction starts.
  const std::string& id = args.text(0);
  auto patch = read_attachment_patch(args[1]);
  if (!patch) return reject_error(patch.error());
  return attachment_answer(run_journal_command(app, [&](JournalContext& ctx) {
    return update_attachment_tx(ctx.conn, ctx.attachments_dir, id, *patch, ctx.clock);
  }));
}

Answer delete_attachment_command(App& app, const Args& args) {
  const std::string& id = args.text(0);
  // A successful delete answers with no value.
  return respond_unit_result(run_journal_command(
      app, [&](JournalContext& ctx) { return delete_attachment_tx(ctx.conn, ctx.attachments_dir, id, ctx.clock); }));
}

}  // namespace tw
