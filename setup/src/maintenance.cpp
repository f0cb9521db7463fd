/*
 * Deletes the unused maintenance copies in the folder beside the installation folder, then tries
 * the folder itself through remove_dir_if_unchanged. Candidates are names accepted by
 * is_lower_hex64, minus the kept digest. Each is sealed and deleted only while its digest still
 * equals its name. A failing copy is joined into one error, and the remaining copies are still
 * tried.
 */
#include "maintenance.hpp"


#include <cerrno>
#include <vector>

#include "files.hpp"
#include "registration.hpp"
#include "text.hpp"

namespace tws {

Status remove_unused_maintenance_copies(std::string_view protected_dir, std::string_view install_dir,
                                        const std::optional<std::string>& keep_sha256) {
  const std::string parent = parent_path(install_dir);
  // An installation folder without a parent has no folder beside it, so there is nothing to do.
  if (parent.empty()) return {};
  const std::string folder = join_path(parent, kMaintenanceDirName);
  auto found = read_dir_identity(protected_dir, folder);
  if (!found) return fail(found.error());
  if (!*found) return {};
  auto names = list_names((*found)->fd.get(), [&](std::string_view n) {
    return is_lower_hex64(n) && (!keep_sha256 || n != *keep_sha256);
  });
  if (!names) return fail(names.error());
  std::optional<Error> failure;
  for (const auto& n : *names) {
    const std::string path = join_path(folder, n);
    auto sealed = seal_path(protected_dir, path);
    if (!sealed) {
      if (!sealed.error().not_found()) failure = join_errors(failure, path_error("remove", path, sealed.error()));
      continue;
    }
    if (sealed->seal.sha256 != n) continue;  // not a copy of ours any more: left alone
    if (auto gone = delete_verified(std::move(*sealed), protected_dir, path); !gone) {
      failure = join_errors(failure, path_error("remove", path, gone.error()));
    }
  }
  const FileId id = (*found)->id;
  // The handle is released before the folder removal, which is given the identity read at the
  // start.
  found->reset();
  if (auto removed = remove_dir_if_unchanged(protected_dir, folder, id); !removed) {
    failure = join_errors(failure, removed.error());
  }
  if (failure) return fail(*failure);
  return {};
}

}  // namespace tws
