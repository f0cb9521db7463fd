#pragma once
// The two resolutions that keep the person's local work: "saveAsNew" copies the local entry (row, tags, plan
// steps, attachment files) to a brand-new entry before the conflicted one takes the cloud version;
// "editOnCloudBase" applies the local changes on top of the cloud version as an ordinary edit, so the outbox
// records them against the cloud's revision. They use the journal's own write paths (`journal/entry_writes`: the
// entry rules, the seal and trash guards, the outbox), so an edit kept from a conflict passes the same rules as
// one made on the page.
//
// Everything runs inside the resolve command's "BEGIN IMMEDIATE" transaction. Attachment files are written
// inside it too, so `CopiedFiles` removes them again unless the command disarms it after a successful COMMIT.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/base/errors.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

// The attachment files a resolution wrote. Released while armed, it deletes them (ignoring failures).
class CopiedFiles {
 public:
  CopiedFiles() = default;
  CopiedFiles(const CopiedFiles&) = delete;
  CopiedFiles& operator=(const CopiedFiles&) = delete;
  ~CopiedFiles() { remove_copied_files(); }

  void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }
  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  // Deletes every file named so far and forgets them.
  void remove_copied_files();
  // Forgets the files without deleting them: the resolution committed.
  void disarm_copied_files() { paths_.clear(); }

 private:
  std::vector<std::filesystem::path> paths_;
};

// The local entry `row` saved as a new entry (tags, plan steps, its creation queued); answers the new id.
// Refuses a journal page (INVALID_INPUT), an entry in the trash (TRASHED) and a sealed letter (SEALED).
Result<std::string> save_draft_as_new_entry(sql::Connection& conn, const Clock& clock, const EntryRow& row,
                                            std::int64_t now);

// Copies every attachment of `local_id` to `new_id` under new ids and files in `attachments_dir`, each file
// read through its own descriptor (opened in the folder, never through a link) and checked against its row
// first, and queues each copy for upload. Written files are added to `copied` before their rows.
CloudStatusResult copy_attachments_to_entry(CopiedFiles& copied, sql::Connection& conn, const Clock& clock,
                                            const std::filesystem::path& attachments_dir, std::string_view local_id,
                                            std::string_view new_id, std::int64_t now);

// The bytes of a stored attachment file, opened relative to `attachments_dir` without following a link and
// checked through the open descriptor (a regular file of `size_bytes` bytes whose SHA-256 is `sha256`).
// IO when it cannot be read, BLOB_INTEGRITY_FAILED when it is not what the row says.
CloudResult<std::vector<std::uint8_t>> read_and_verify_local_attachment(const std::filesystem::path& attachments_dir,
                                                                        std::string_view file_name,
                                                                        std::int64_t size_bytes,
                                                                        std::string_view sha256);

// Queues the entry `row`, which the cloud never held, as a new creation again (its queued operations and first
// import item are gone first); a parent the cloud will never place (purged there, or known nowhere here) is
// cleared first through the ordinary update path, as every kind may stand without one.
CloudStatusResult resend_entry_as_created(sql::Connection& conn, const Clock& clock, const EntryRow& row,
                                          std::int64_t now);

// Applies `draft` (the local side as it stood) on top of the entry `local_id`, which now holds the cloud
// version: the fields the queued actions changed (all of them when nothing was queued or the entry was never
// pushed) through the ordinary update path, then for a goal its plan steps. `local_steps` and `queued` were
// read before the resolution deleted anything.
CloudStatusResult reapply_local_draft(sql::Connection& conn, const Clock& clock, const Json& draft,
                                      std::span<const PlanStep> local_steps, std::span<const Json> queued,
                                      std::string_view local_id, std::int64_t now);

}  // namespace tw
