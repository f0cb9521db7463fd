/*
 * Finishes or rolls back what a killed install or uninstall left behind, working from the intent
 * record the run wrote. recover_interrupted first sweeps abandoned registry copies. It then reads
 * the left-over record through IntentLog, dispatches on its operation, and removes the record only
 * after that path succeeded, so a failure leaves the record for the next run. Every file step is
 * resolved against the journal folder passed as prot. A file is acted on only while its seal still
 * matches the record, and a missing file counts as already handled, so each step can safely run
 * again.
 */
#include "recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "faults.hpp"
#include "files.hpp"
#include "intent.hpp"
#include "maintenance.hpp"
#include "registration.hpp"
#include "text.hpp"
#include "uninstall.hpp"

namespace tws {

namespace {

// clean_stage refuses any path whose file_name does not start with this prefix and keeps that
// folder.
constexpr std::string_view kStagePrefix = ".tarnwick-stage-";

// The file at `path` when it is the one the record names (content and identity), else none.
Res<std::optional<SealedFile>> recorded_file_at(std::string_view prot, std::string_view path, const Seal& seal) {
  // Not-found becomes "none", so a file that is already deleted or moved back counts as handled;
  // any other error is passed up.
  auto now = seal_path(prot, path);
  if (!now) {
    if (now.error().not_found()) return std::optional<SealedFile>{};
    return fail(now.error());
  }
  // A file at the path whose content or identity differs from the record is treated as someone
  // else's and left alone.
  if (!same_file(now->seal, seal)) return std::optional<SealedFile>{};
  return std::optional<SealedFile>{std::move(*now)};
}

// Moves a recorded file from move.to back to move.from. When the file is no longer at move.to, the
// step succeeds without acting, so running it again after another kill is harmless.
Status undo_move(std::string_view prot, const IntentMove& move) {
  auto at = recorded_file_at(prot, move.to, move.seal);
  if (!at) return fail("rollback " + move.from + ": " + at.error().text);
  if (!*at) return {};  // never moved, or already back
  auto in_the_way = metadata_if_exists(move.from);
  if (!in_the_way) return fail("rollback " + move.from + ": " + in_the_way.error().text);
  // Refuses rather than overwrite whatever now sits at the old place.
  if (*in_the_way) return fail("rollback " + move.from + ": another file took its place");
  if (auto back = rename_to_checked_path(**at, prot, move.from); !back) {
    return fail("rollback " + move.from + ": " + back.error().text);
  }
  return {};
}

// Empties and removes one staging folder; every refusal reports "stage preserved at <path>: <why>"
// and leaves the folder in place.
Status clean_stage(std::string_view prot, const std::string& path) {
  auto preserved = [&](const std::string& why) { return fail("stage preserved at " + path + ": " + why); };
  if (file_name(path).rfind(kStagePrefix, 0) != 0) return preserved("not a staging folder");
  auto cp = open_checked_path(prot, path, true);
  if (!cp) return preserved(cp.error().text);
  // A negative parent_fd from open_checked_path is taken as nothing to clean.
  if (cp->parent_fd < 0) return {};
  // O_NOFOLLOW and O_DIRECTORY refuse a symlink or non-folder at the name. Every later step goes
  // through this fd, so the folder that is checked is the one that gets emptied.
  int fd = ::openat(cp->parent_fd, cp->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return preserved(sys_error(errno).text);
  }
  UniqueFd dir(fd);
  struct stat st{};
  // Only a folder owned by the effective user is emptied.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return preserved("not ours");
  auto names = list_names(fd);
  if (!names) return preserved(names.error().text);
  for (const auto& n : *names) {
    struct stat entry{};
    // AT_SYMLINK_NOFOLLOW makes a symlink entry count as a plain entry, and unlinkat then removes
    // the link itself.
    if (::fstatat(fd, n.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return preserved(sys_error(errno).text);
    // Subfolders are not descended into; one of them keeps the whole stage.
    if (S_ISDIR(entry.st_mode)) return preserved("it holds a folder");
    faults::step();
    if (::unlinkat(fd, n.c_str(), 0) != 0) return preserved(sys_error(errno).text);
  }
  faults::step();
  // Removed through the parent fd only after its entries are gone; this fails if anything appeared
  // in the meantime.
  if (::unlinkat(cp->parent_fd, cp->name.c_str(), AT_REMOVEDIR) != 0) return preserved(sys_error(errno).text);
  return {};
}

// Removes the folder when it is empty; one with content stays, silently.
Status remove_if_empty(std::string_view prot, std::string_view path) {
  // A folder that does not exist is success.
  auto found = read_dir_identity(prot, path);
  if (!found) return fail(found.error());
  if (!*found) return {};
  // Only the identity is kept. remove_dir_if_unchanged is then given it, so a folder replaced
  // since this read is not removed.
  const FileId id = (*found)->id;
  found->reset();
  return remove_dir_if_unchanged(prot, path, id);
}

// Deletes a recorded file only while it still matches its seal; a missing or replaced file is left
// and counts as success.
Status delete_recorded(std::string_view prot, const IntentFile& file) {
  auto at = recorded_file_at(prot, file.path, file.seal);
  if (!at) return fail(path_error("remove", file.path, at.error()));
  if (!*at) return {};
  if (auto gone = delete_verified(std::move(**at), prot, file.path); !gone) {
    return fail(path_error("remove", file.path, gone.error()));
  }
  return {};
}

Res<Recovered> recover_install(const SetupContext& ctx, const Registry& registry, const Intent& in) {
  const std::string& prot = ctx.journal_dir;
  auto reg = read_registration(registry);
  // A half-written key is deleted only when the record says no registration existed before the
  // run, so it can only be the killed run's own. It is then read again, which normally gives none.
  if (!reg && reg.error().text == kIncompleteRegistration && !in.had_registration) {
    if (auto removed = registry.delete_key(kUninstallKey); !removed) return fail(removed.error());
    reg = read_registration(registry);
  }
  if (!reg) return fail(reg.error());
  // A record with an empty manifest hash never counts as committed, even when a registration
  // exists.
  const bool committed = *reg && !in.manifest_sha256.empty() && (*reg)->manifest_sha256 == in.manifest_sha256;
  if (!committed) {
    // Reverse order: for moves A→B then B→C, C→B is undone first, then B→A.
    for (auto it = in.moves.rbegin(); it != in.moves.rend(); ++it) {
      if (auto undone = undo_move(prot, *it); !undone) return fail(undone.error());
    }
  }
  // Staging folders are cleaned whether or not the commit happened.
  for (auto it = in.stages.rbegin(); it != in.stages.rend(); ++it) {
    if (auto cleaned = clean_stage(prot, *it); !cleaned) return fail(cleaned.error());
  }
  if (committed) return Recovered::Finished;
  // The placed maintenance copy stays only when the registration's maintenance hash equals its
  // seal's hash; otherwise it and then its parent folder, if empty, go.
  if (in.maintenance && !(*reg && (*reg)->maintenance_sha256 == in.maintenance->seal.sha256)) {
    if (auto gone = delete_recorded(prot, *in.maintenance); !gone) return fail(gone.error());
    if (auto removed = remove_if_empty(prot, parent_path(in.maintenance->path)); !removed) return fail(removed.error());
  }
  // Any registration at all, even an earlier one, keeps the created folder.
  if (in.created_folder && !*reg) {
    if (auto removed = remove_if_empty(prot, in.folder); !removed) return fail(removed.error());
  }
  return Recovered::RolledBack;
}

Res<Recovered> recover_uninstall(const SetupContext& ctx, const Registry& registry, const Intent& in) {
  const std::string& prot = ctx.journal_dir;
  auto reg = read_registration(registry);
  if (!reg) return fail(reg.error());
  // With the registration still present, the full uninstall runs again and takes care of
  // everything itself.
  if (*reg) {
    if (auto done = uninstall(ctx, registry); !done) return fail(done.error());
    return Recovered::Finished;
  }
  for (const auto& file : in.removals) {
    if (auto gone = delete_recorded(prot, file); !gone) return fail(gone.error());
  }
  if (in.root) {
    if (auto removed = remove_dir_if_unchanged(prot, in.folder, *in.root); !removed) return fail(removed.error());
  }
  // nullopt names no copy to keep.
  if (auto tidied = remove_unused_maintenance_copies(prot, in.folder, std::nullopt); !tidied) return fail(tidied.error());
  return Recovered::Finished;
}

}  // namespace

Res<RecoveryOutcome> recover_interrupted(const SetupContext& ctx, const Registry& registry) {
  // Gathering every step in one lambda gives each failure a single prefixed message.
  auto recover = [&]() -> Res<RecoveryOutcome> {
    if (auto swept = registry.remove_abandoned_copies(kUninstallKey); !swept) return fail(swept.error());
    IntentLog log(ctx.journal_dir, ctx.intent_path);
    auto left = log.read_left_over();
    if (!left) return fail(left.error());
    // No record means nothing to do: Recovered::Nothing with an empty operation.
    if (!*left) return RecoveryOutcome{};
    const Intent& in = **left;
    // Any operation other than "install" is handled as an uninstall.
    auto done = in.operation == "install" ? recover_install(ctx, registry, in) : recover_uninstall(ctx, registry, in);
    if (!done) return fail(done.error());
    // The record goes only after recovery succeeded.
    if (auto removed = log.remove(); !removed) return fail(removed.error());
    return RecoveryOutcome{*done, in.operation};
  };
  auto outcome = recover();
  if (!outcome) return fail("上一次中断的安装操作无法完成：" + outcome.error().text);
  return outcome;
}

}  // namespace tws
