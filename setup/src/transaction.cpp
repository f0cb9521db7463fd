/*
 * Drives a staged install. begin_stage logs a staging folder in the intent record, when one is
 * set, before creating it. record_created and record_shortcut keep each file's seal in the
 * Transaction. commit_install moves each planned file from its staged path to its target, checks
 * the installation folder and writes the registration. If any step fails, rollback moves the files
 * already moved back, in reverse order. After a commit, commit_staged_files deletes the moved
 * files marked discard_after_commit. cleanup_stage deletes only created files whose seal still
 * matches, then removes the stages newest first.
 */
#include "transaction.hpp"

#include <algorithm>

#include "crypto.hpp"
#include "faults.hpp"
#include "text.hpp"

namespace tws {

namespace {

// Puts "\n" between entries and none after the last: {"a","b"} gives "a\nb", and an empty vector
// gives "".
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

Res<std::string> begin_stage(Transaction& tx, std::string_view protected_dir, std::string_view parent) {
  auto guid = new_guid_text();
  if (!guid) return fail(guid.error());
  // The folder name carries a fresh GUID, so each stage under one parent gets its own path.
  std::string path = join_path(parent, ".tarnwick-stage-" + *guid);
  // The path is logged and the record rewritten before the folder exists, so a run killed while
  // creating it still leaves a record naming it. A failed rewrite returns before anything is
  // created.
  if (tx.log) {
    tx.log->current().stages.push_back(path);
    if (auto written = tx.log->rewrite(); !written) return fail(written.error());
  }
  // Only a stage that opened is added to tx.stages, which cleanup_stage later removes.
  auto dir = open_install_dir(protected_dir, path, false, Disposition::Create, 0700);
  if (!dir) return fail(dir.error());
  tx.stages.push_back(Stage{path, std::move(*dir)});
  return path;
}

// Keeps the seal taken when this run wrote the file. cleanup_stage deletes the path only while its
// current seal still equals this one.
void record_created(Transaction& tx, std::string_view path, const SealedFile& file) {
  tx.created.push_back(CreatedFile{std::string(path), file.seal});
}

// Seals the shortcut as it now stands on disk and records that seal like a staged file, returning
// the open sealed file to the caller.
Res<SealedFile> record_shortcut(Transaction& tx, std::string_view protected_dir, std::string_view path) {
  auto sealed = seal_path(protected_dir, path);
  if (!sealed) return fail(sealed.error());
  record_created(tx, path, *sealed);
  return sealed;
}

Status move_into_place(const InstallDir* folder, std::string_view protected_dir, PlannedMove& move,
                       std::string_view target) {
  // When the target's parent is the given installation folder, the rename goes through that folder
  // by final name. With no folder, or any other parent, it goes through a checked path under
  // protected_dir.
  if (folder && same_path(parent_path(target), folder->path())) {
    return rename_in_dir(*folder, move.file, file_name(target));
  }
  return rename_to_checked_path(move.file, protected_dir, target);
}

std::vector<std::string> rollback(std::vector<PlannedMove>& moved, const InstallDir* folder,
                                  std::string_view protected_dir) {
  std::vector<std::string> failures;
  // Walks the moves in reverse, so the last move is undone first. Each file is checked at its
  // current place (to) and renamed back to from.
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    auto pinned = open_checked_path(protected_dir, it->to, true);
    // A failure on one entry is recorded and the walk goes on, so every remaining move is still
    // tried.
    if (!pinned) {
      failures.push_back("rollback " + it->from + ": " + pinned.error().text);
      continue;
    }
    if (auto back = move_into_place(folder, protected_dir, *it, it->from); !back) {
      failures.push_back("rollback " + it->from + ": " + back.error().text);
    }
  }
  return failures;
}

std::vector<std::string> commit_staged_files(std::vector<PlannedMove>& moved, std::string_view protected_dir) {
  std::vector<std::string> failures;
  // Files that stay in place only have their descriptor closed. Those marked discard_after_commit
  // are deleted where they now lie (move.to). Failures are collected rather than stopping the
  // loop, because the commit has already happened.
  for (auto& move : moved) {
    if (!move.discard_after_commit) {
      move.file.fd.reset();
      continue;
    }
    if (auto gone = delete_verified(std::move(move.file), protected_dir, move.to); !gone) {
      failures.push_back("committed, but could not remove staged file " + move.to + ": " + gone.error().text);
    }
  }
  return failures;
}

Status commit_install(std::string_view protected_dir, std::vector<PlannedMove> plan, const InstallDir* folder,
                      const RegistrationStep& registration) {
  std::vector<PlannedMove> moved;
  std::optional<Error> failure;
  // Each source path is checked before its move, and the first failure stops the loop. Only
  // successful moves enter `moved`, so rollback undoes exactly those.
  for (auto& move : plan) {
    auto pinned = open_checked_path(protected_dir, move.from, true);
    if (!pinned) {
      failure = pinned.error();
      break;
    }
    if (auto done = move_into_place(folder, protected_dir, move, move.to); !done) {
      failure = Error{"move " + move.from + " to " + move.to + ": " + done.error().text, done.error().sys, {}};
      break;
    }
    moved.push_back(std::move(move));
  }
  plan.clear();
  if (!failure) faults::hook("commit-moved");
  if (!failure && folder) {
    // The folder must still be the same folder after the moves; otherwise the commit counts as
    // failed and every move is undone.
    if (auto same = check_dir_unchanged(*folder); !same) failure = same.error();
  }
  if (!failure) {
    // The registration is written last, only after every move and the folder check succeeded.
    if (auto written = write_registration(*registration.registry, registration.verified, registration.to_write,
                                          registration.data_dir);
        !written) {
      failure = written.error();
    }
  }
  if (!failure) {
    // From here the install counts as committed: a failure to remove a staged file is reported,
    // but nothing is rolled back.
    faults::hook("committed");
    auto lines = commit_staged_files(moved, protected_dir);
    if (!lines.empty()) return fail(joined(lines));
    return {};
  }
  // The original error comes first, followed by each rollback failure on its own line.
  auto lines = rollback(moved, folder, protected_dir);
  if (lines.empty()) return fail(*failure);
  return fail(failure->text + "\n" + joined(lines));
}

Status cleanup_stage(Transaction tx, std::string_view protected_dir) {
  faults::hook("before-cleanup");
  std::vector<std::string> lines;
  // A created file that is already gone counts as cleaned. One that cannot be sealed, or whose
  // volume, index, hash or file id now differs, is left in place and reported.
  for (const auto& created : tx.created) {
    auto now = seal_path(protected_dir, created.path);
    if (!now) {
      if (now.error().not_found()) continue;
      lines.push_back("unverified stage file preserved at " + created.path);
      continue;
    }
    const Seal& a = now->seal;
    const Seal& b = created.seal;
    if (a.volume != b.volume || a.index != b.index || a.sha256 != b.sha256 || a.file_id != b.file_id) {
      lines.push_back("unverified stage file preserved at " + created.path);
      continue;
    }
    if (auto gone = delete_verified(std::move(*now), protected_dir, created.path); !gone) {
      lines.push_back("cleanup " + created.path + ": " + gone.error().text);
    }
  }
  // Stages are removed newest first. Each stage's id is kept and its handle released, and the
  // folder is removed only while it still has that id.
  for (auto it = tx.stages.rbegin(); it != tx.stages.rend(); ++it) {
    FileId id = it->dir.id;
    it->dir = InstallDir{};
    if (auto removed = remove_dir_if_unchanged(protected_dir, it->path, id); !removed) {
      lines.push_back("stage preserved at " + it->path + ": " + removed.error().text);
    }
  }
  if (!lines.empty()) return fail(joined(lines));
  return {};
}

void sort_removal_entries(std::vector<RemovalEntry>& entries) {
  // a goes before b only when a is not the manifest and b is: [manifest, x, y] becomes [x, y,
  // manifest].
  std::stable_sort(entries.begin(), entries.end(), [](const RemovalEntry& a, const RemovalEntry& b) {
    return file_name(a.path) != kManifestName && file_name(b.path) == kManifestName;
  });
}

}  // namespace tws
