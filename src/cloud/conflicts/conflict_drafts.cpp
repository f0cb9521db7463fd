/*
 * Makes the entry-level writes behind conflict resolution. It saves a draft as a new entry with
 * its tags, plan steps and copied attachments, and queues an unsent entry again as a creation. It
 * reads attachment files only after checking name, type, size and hash. It reapplies a local draft
 * onto the cloud version just taken. reapply_local_draft compares a snapshot of the current row
 * with the draft field by field. Counted limits this to the fields and steps the queued actions
 * touched. The result becomes one entry patch, plus a plan step pass for goals. Journal pages have
 * their bodies merged by keep_both_pages. CopiedFiles gathers the paths of written copies so a
 * caller can remove them or disarm the removal.
 */
#include "cloud/conflicts/conflict_drafts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "cloud/attachments/local_attachment_row.hpp"
#include "cloud/conflicts/conflict_checks.hpp"
#include "cloud/import/import_items.hpp"
#include "core/image_type.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"
#include "journal/attachment_files.hpp"
#include "journal/body_text.hpp"
#include "journal/entry_tags.hpp"
#include "journal/entry_writes.hpp"
#include "journal/outbox.hpp"
#include "journal/rules.hpp"
#include "platform/unique_fd.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using enum CloudErrorCode;

// A parent the cloud can never place: it purged it, or nothing here knows it any more.
constexpr std::string_view kParentGone =
    "SELECT EXISTS (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = ?1 AND m.remote_purged_at IS NOT NULL)\n"
    "    OR NOT EXISTS (SELECT 1 FROM entries e WHERE e.id = ?1 UNION ALL\n"
    "                   SELECT 1 FROM cloud_entry_map m WHERE m.local_id = ?1 UNION ALL\n"
    "                   SELECT 1 FROM cloud_outbox q WHERE q.local_id = ?1)";

// Copies the source row's metadata, caption and position. The new id, the owning entry, the file
// name and created_at are bound in. The source must belong to the old entry.
constexpr std::string_view kCopyAttachment =
    "INSERT INTO attachments(id, entry_id, kind, file_name, original_name, mime, size_bytes, sha256, width, height,\n"
    "   caption, position, created_at)\n"
    " SELECT ?1, ?2, kind, ?3, original_name, mime, size_bytes, sha256, width, height, caption, position, ?4\n"
    " FROM attachments WHERE id = ?5 AND entry_id = ?6";

// The entry fields a draft can change, in the order they are compared.
constexpr std::array<std::string_view, 10> kEntryFields = {"title",    "endedAt", "mood",     "status",
                                                           "unlockAt", "starred", "parentId", "tags",
                                                           "occurredAt", "occurredPrecision"};
// Compared inside payload but written as top-level patch members.
constexpr std::array<std::string_view, 3> kContentFields = {"body", "bodyFormat", "meta"};

CloudStatusResult copy_one(CopiedFiles& copied, sql::Connection& conn, const Clock& clock, const fs::path& dir,
                           const std::string& old_id, std::string_view local_id, std::string_view new_id,
                           std::int64_t now) {
  // The attachment row is read with the entry id, so an id of another entry yields no row.
  auto row = read_entry_attachment_row(conn, old_id, local_id);
  if (!row) return std::unexpected(row.error());
  // A row gone between listing and reading is treated as Io.
  if (!*row) return cloud_fail(Io);
  auto bytes = read_and_verify_local_attachment(dir, (*row)->file_name, (*row)->size_bytes, (*row)->sha256);
  if (!bytes) return std::unexpected(bytes.error());
  // The extension of the copy comes from the sniffed bytes, not from the stored name or mime;
  // bytes that are no known image fail integrity.
  const auto type = sniff_image_type(*bytes);
  if (!type) return cloud_fail(BlobIntegrityFailed);
  const std::string copy_id = new_uuid_v7_text(clock);
  const std::string file_name = attachment_file_name(copy_id, type->extension);
  const fs::path part = dir / attachment_part_name(copy_id);
  // Listed before the write: a write that fails after its rename still leaves nothing behind.
  copied.add(dir / file_name);
  if (!write_attachment_file(part, dir / file_name, *bytes)) {
    std::error_code ignored;
    // Only the part file is removed here; the final path is already listed in copied.
    fs::remove(part, ignored);
    return cloud_fail(Io);
  }
  if (!sql::execute(conn, kCopyAttachment, copy_id, new_id, file_name, now, old_id, local_id)) return cloud_fail(Io);
  // Records the new attachment as an edit of the new entry, so it is sent with it.
  if (!record_attachment_edit(conn, clock, copy_id, new_id)) return cloud_fail(Io);
  return {};
}

// Numbers compare by kind (integer or not) and value, arrays and objects member by member.
bool same_json(const Json& a, const Json& b) {
  // Numbers must agree in kind as well as value. Example: 1 and 1.0 differ because only one is a
  // float.
  if (a.is_number() && b.is_number()) return a.is_number_float() == b.is_number_float() && a == b;
  if (a.is_array() && b.is_array()) {
    // Each element pair is compared recursively, so nested numbers follow the same kind rule.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_json);
  }
  if (a.is_object() && b.is_object()) {
    // Equal sizes plus every key of a found in b with the same value means the key sets match.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// A missing member and a non-object both read as null, so absent equals explicit null in
// comparisons.
Json member_or_null(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? Json(nullptr) : *it;
}

bool is_op(const Json& action, std::string_view op) {
  // The opType must be present and equal to op; non-object actions never match.
  return action.is_object() && action.contains("opType") && action["opType"] == op;
}

// Which local changes go back on: every field when nothing was queued or the entry was never pushed, else the
// members the queued updates carried.
struct Counted {
  bool all = false;
  std::span<const Json> queued;

  // Counted when all is set or any queued entry_update carries that member. Example: a single
  // queued update with only "title" counts title and nothing else.
  bool field(std::string_view name) const {
    return all || std::any_of(queued.begin(), queued.end(),
                              [&](const Json& a) { return is_op(a, "entry_update") && a.contains(name); });
  }
  // Any queued action with that stepId counts, whatever its opType.
  bool step(const std::string& id) const {
    return all || std::any_of(queued.begin(), queued.end(), [&](const Json& a) {
             return a.is_object() && a.contains("stepId") && a["stepId"] == id;
           });
  }
};

Json entry_patch(const Json& draft, const Json& base, const std::string& kind, const Counted& counted) {
  Json patch = Json::object();
  // Journal and letter entries keep the cloud's occurred time.
  const bool fixed_time = kind == "journal" || kind == "letter";
  for (std::string_view field : kEntryFields) {
    if (fixed_time && (field == "occurredAt" || field == "occurredPrecision")) continue;
    if (!counted.field(field)) continue;
    Json mine = member_or_null(draft, field);
    // Only differing fields go in. Example: draft title "A" against base "B" gives {"title":"A"};
    // a draft without mood against a base with one sets mood to null.
    if (!same_json(mine, member_or_null(base, field))) patch[std::string(field)] = std::move(mine);
  }
  // All three content fields are gated together by one "payload" member in the queued updates.
  if (!counted.field("payload")) return patch;
  const Json draft_payload = member_or_null(draft, "payload");
  const Json base_payload = member_or_null(base, "payload");
  for (std::string_view field : kContentFields) {
    Json mine = member_or_null(draft_payload, field);
    if (!same_json(mine, member_or_null(base_payload, field))) patch[std::string(field)] = std::move(mine);
  }
  return patch;
}

// The blocks of a body as the editor's document holds them: a document's own blocks, or one paragraph per line
// of any other format's text. An empty or unreadable body has none.
Json body_blocks(const Json& payload) {
  Json blocks = Json::array();
  const Json body = member_or_null(payload, "body");
  const Json format = member_or_null(payload, "bodyFormat");
  if (!body.is_string() || !format.is_string()) return blocks;
  const std::string& text = body.get_ref<const std::string&>();
  if (format == "prosemirror") {
    auto doc = parse_json(text);
    if (doc && doc->is_object() && doc->contains("content") && (*doc)["content"].is_array()) {
      for (Json& block : (*doc)["content"]) blocks.push_back(std::move(block));
    }
    // Blocks are dropped when the document's text is unreadable or empty, so a document of empty
    // paragraphs has no blocks.
    auto plain = body_text(text, "prosemirror");
    if (!plain || plain->empty()) blocks = Json::array();
    return blocks;
  }
  auto plain = body_text(text, format.get<std::string>());
  if (!plain) return blocks;
  // Splits on newlines and skips empty lines. Example: "a\n\nb" gives two paragraphs.
  for (std::string_view rest = *plain; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) {
      const Json run{{"type", "text"}, {"text", std::string(line)}};
      blocks.push_back(Json{{"type", "paragraph"}, {"content", Json::array({run})}});
    }
    // The last line has no newline, so rest becomes empty and the loop ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return blocks;
}

Json marker_heading(std::string_view text) {
  // A level 3 heading holding one text run.
  return Json{{"type", "heading"},
              {"attrs", Json{{"level", 3}}},
              {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

// A journal page holds one day, so neither day's words may go: when both sides wrote, the page opens in the
// editor with the cloud's words first and this device's after them, each under a heading that says whose they
// are, for the person to keep, merge or cut by hand.
void keep_both_pages(Json& patch, const Json& draft, const Json& base) {
  // Nothing to merge when neither body nor format differs.
  if (!patch.contains("body") && !patch.contains("bodyFormat")) return;
  const Json cloud = body_blocks(member_or_null(base, "payload"));
  const Json local = body_blocks(member_or_null(draft, "payload"));
  patch.erase("body");
  patch.erase("bodyFormat");
  // meta is dropped with the body, so the cloud's meta stays.
  patch.erase("meta");
  // With no local words, the cloud's body stays untouched.
  if (local.empty()) return;
  Json content = Json::array();
  // With no cloud words, the local blocks stand alone without headings.
  if (!cloud.empty()) {
    content.push_back(marker_heading("云端版本"));
    for (const Json& block : cloud) content.push_back(block);
    content.push_back(marker_heading("本机版本"));
  }
  for (const Json& block : local) content.push_back(block);
  // The body is stored as the JSON text of a prosemirror document.
  patch["body"] = json_text(Json{{"type", "doc"}, {"content", std::move(content)}});
  patch["bodyFormat"] = "prosemirror";
}

bool same_step(const PlanStep& a, const PlanStep& b) {
  // created_at and updated_at are left out, so a step differing only in times counts as the same.
  return a.id == b.id && a.title == b.title && a.done_at == b.done_at && a.due_at == b.due_at &&
         a.position == b.position;
}

CloudStatusResult reapply_steps(sql::Connection& conn, const Clock& clock, std::span<const PlanStep> local_steps,
                                const Counted& counted, std::string_view local_id, std::int64_t now) {
  auto current = load_plan_steps(conn, local_id);
  if (!current) return cloud_fail(cloud_error_from_app_error(current.error()));
  // First pass: a counted current step missing from the local steps is deleted. Each deletion
  // bumps the revision and is recorded as a deletion op.
  for (const PlanStep& step : *current) {
    if (!counted.step(step.id)) continue;
    const bool kept = std::any_of(local_steps.begin(), local_steps.end(), [&](const PlanStep& s) { return s.id == step.id; });
    if (kept) continue;
    if (!sql::execute(conn, "DELETE FROM plan_steps WHERE id = ?1 AND entry_id = ?2", step.id, local_id)) {
      return cloud_fail(Io);
    }
    if (auto bumped = bump_entry_revision(conn, local_id, now); !bumped) {
      return cloud_fail(cloud_error_from_app_error(bumped.error()));
    }
    if (auto recorded = record_plan_step_op(conn, clock, step, true); !recorded) {
      return cloud_fail(cloud_error_from_app_error(recorded.error()));
    }
  }
  // Second pass: counted local steps not identical to a current one are written back. updated_at
  // is raised to at least now.
  for (PlanStep step : local_steps) {
    if (!counted.step(step.id)) continue;
    const bool same = std::any_of(current->begin(), current->end(), [&](const PlanStep& s) { return same_step(s, step); });
    if (same) continue;
    step.updated_at = std::max(step.updated_at, now);
    if (auto written = upsert_plan_step(conn, clock, step); !written) {
      return cloud_fail(cloud_error_from_app_error(written.error()));
    }
  }
  return {};
}

}  // namespace

void CopiedFiles::remove_copied_files() {
  // Removal errors are ignored, and the list is cleared, so a second call does nothing.
  for (const fs::path& path : paths_) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  paths_.clear();
}

Result<std::string> save_draft_as_new_entry(sql::Connection& conn, const Clock& clock, const EntryRow& row,
                                            std::int64_t now) {
  // A journal's day is its identity, so it cannot become a second entry.
  if (row.kind == "journal") return fail(AppError::invalid_input("a journal uses its existing day"));
  if (row.deleted_at) return fail(AppError::trashed("draft is in the trash"));
  if (row.status == "sealed" || is_sealed_locked(row, now)) return fail(AppError::sealed("draft is sealed"));
  // The new entry gets a fresh id and is validated before anything is written.
  const EntryRow draft = draft_as_new_entry(row, new_uuid_v7_text(clock), now);
  if (auto valid = validate_entry(conn, draft, now); !valid) return fail(valid.error());
  // Tags are read from the old entry and attached to the new one.
  auto tags = load_entry_tag_names(conn, row.id);
  if (!tags) return fail(tags.error());
  if (auto inserted = insert_entry_row(conn, draft); !inserted) return fail(inserted.error());
  if (auto tagged = replace_entry_tags(conn, draft.id, *tags, now); !tagged) return fail(tagged.error());
  // The stored row is reloaded so the queued creation carries what the database holds.
  auto stored = load_entry_row(conn, draft.id);
  if (!stored) return fail(stored.error());
  if (auto queued = record_entry_create(conn, clock, *stored); !queued) return fail(queued.error());
  auto steps = load_plan_steps(conn, row.id);
  if (!steps) return fail(steps.error());
  // Steps are copied with new ids, the new entry id and now as both times; attachments are copied
  // separately by copy_attachments_to_entry.
  for (PlanStep step : *steps) {
    step.id = new_uuid_v7_text(clock);
    step.entry_id = draft.id;
    step.created_at = now;
    step.updated_at = now;
    if (auto written = upsert_plan_step(conn, clock, step); !written) return fail(written.error());
  }
  return draft.id;
}

CloudStatusResult copy_attachments_to_entry(CopiedFiles& copied, sql::Connection& conn, const Clock& clock,
                                            const fs::path& attachments_dir, std::string_view local_id,
                                            std::string_view new_id, std::int64_t now) {
  // Copied in id order; the first failure stops, and files already written stay listed in copied.
  auto ids = entry_texts(conn, "SELECT id FROM attachments WHERE entry_id = ?1 ORDER BY id", local_id);
  if (!ids) return std::unexpected(ids.error());
  for (const std::string& id : *ids) {
    if (auto done = copy_one(copied, conn, clock, attachments_dir, id, local_id, new_id, now); !done) return done;
  }
  return {};
}

CloudResult<std::vector<std::uint8_t>> read_and_verify_local_attachment(const fs::path& attachments_dir,
                                                                        std::string_view file_name,
                                                                        std::int64_t size_bytes,
                                                                        std::string_view sha256) {
  // The stored name may come from a restored or synced database: only our own names are joined, and only as a
  // name inside the folder.
  if (!is_attachment_file_name(file_name)) return cloud_fail(BlobIntegrityFailed);
  // The file is opened relative to the directory descriptor.
  UniqueFd dir(::open(attachments_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return cloud_fail(Io);
  const std::string name(file_name);
  // O_NOFOLLOW makes a symlink fail with ELOOP, reported as an integrity failure. O_NONBLOCK keeps
  // a FIFO from blocking the open, and the regular-file check below rejects it.
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return cloud_fail(errno == ELOOP ? BlobIntegrityFailed : Io);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return cloud_fail(Io);
  if (!S_ISREG(info.st_mode)) return cloud_fail(BlobIntegrityFailed);
  // The stored size must be positive, within kMaxAttachmentBytes and equal to the file's size;
  // that bounds the buffer allocated below.
  if (size_bytes <= 0 || static_cast<std::uint64_t>(size_bytes) > kMaxAttachmentBytes ||
      info.st_size != size_bytes) {
    return cloud_fail(BlobIntegrityFailed);
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_bytes));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    // Interrupted reads are retried.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return cloud_fail(Io);
    // End of file before the stored size means the file shrank after fstat.
    if (got == 0) return cloud_fail(BlobIntegrityFailed);
    done += static_cast<std::size_t>(got);
  }
  // The bytes are returned only when their hex SHA-256 equals the stored value.
  if (sha256_hex(std::span<const std::uint8_t>(bytes)) != sha256) return cloud_fail(BlobIntegrityFailed);
  return bytes;
}

CloudStatusResult resend_entry_as_created(sql::Connection& conn, const Clock& clock, const EntryRow& row,
                                          std::int64_t now) {
  EntryRow kept = row;
  // A trashed entry keeps its parent; a live one checks whether the parent still exists anywhere.
  if (row.parent_id && !row.deleted_at) {
    // Non-zero when the cloud purged the parent, or when no entry, map row or outbox row knows it.
    auto gone = sql::query_int(conn, kParentGone, *row.parent_id);
    if (!gone) return cloud_fail(Io);
    if (*gone != 0) {
      UpdateEntryPatch patch;
      patch.parent_id = Patch<std::string>::null();
      // Detaching goes through the normal patch path, so the revision and queued edit follow it.
      // kept takes the detached row.
      auto detached = apply_entry_patch(conn, clock, row.id, row.revision, patch, now);
      if (!detached) return cloud_fail(cloud_error_from_app_error(detached.error()));
      kept = std::move(*detached);
    }
  }
  // Old queued rows and the import item go before the baseline, so only the fresh creation is
  // queued.
  if (!drop_entry_outbox_rows(conn, row.id)) return cloud_fail(Io);
  if (auto dropped = drop_import_item(conn, row.id); !dropped) return dropped;
  if (auto queued = record_entry_baseline(conn, clock, kept); !queued) {
    return cloud_fail(cloud_error_from_app_error(queued.error()));
  }
  return {};
}

CloudStatusResult reapply_local_draft(sql::Connection& conn, const Clock& clock, const Json& draft,
                                      std::span<const PlanStep> local_steps, std::span<const Json> queued,
                                      std::string_view local_id, std::int64_t now) {
  auto row = load_entry_row(conn, local_id);
  if (!row) return cloud_fail(cloud_error_from_app_error(row.error()));
  // The base is a snapshot of the row as it stands after taking the cloud version.
  auto base = entry_snapshot_action(conn, *row);
  if (!base) return cloud_fail(cloud_error_from_app_error(base.error()));
  // Every field counts when nothing was queued or the entry's creation was still queued, meaning
  // the cloud never had a local version.
  const Counted counted{
      queued.empty() || std::any_of(queued.begin(), queued.end(), [](const Json& a) { return is_op(a, "entry_create"); }),
      queued};
  Json patch = entry_patch(draft, *base, row->kind, counted);
  if (row->kind == "journal") {
    keep_both_pages(patch, draft, *base);
    // An empty title here takes nothing away from the cloud's.
    if (patch.contains("title") && patch["title"] == "") patch.erase("title");
  }
  // An empty patch is skipped, so an unchanged draft does not bump the revision.
  if (!patch.empty()) {
    auto read = deserialize_update_entry_patch(patch);
    if (!read) return cloud_fail(Io);
    if (auto applied = apply_entry_patch(conn, clock, local_id, row->revision, *read, now); !applied) {
      return cloud_fail(cloud_error_from_app_error(applied.error()));
    }
  }
  // Only goal entries have their plan steps reapplied.
  if (row->kind != "goal") return {};
  return reapply_steps(conn, clock, local_steps, counted, local_id, now);
}

}  // namespace tw
