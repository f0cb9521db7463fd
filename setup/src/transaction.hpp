#pragma once
// The install transaction: every new file is created in a staging folder beside its destination and sealed;
// the commit moves the staged files into place through their descriptors, checks that the installation folder
// is still the same folder and writes the registration last; a failure moves everything back in reverse order.
// The clean-up deletes only staged files whose current seal equals the one taken when this run wrote them,
// then removes the staging folders.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_directory.hpp"
#include "error.hpp"
#include "files.hpp"
#include "intent.hpp"
#include "registration.hpp"
#include "verify.hpp"

namespace tws {

struct Stage {
  std::string path;
  InstallDir dir;
};

struct CreatedFile {
  std::string path;
  Seal seal;
};

struct Transaction {
  std::vector<Stage> stages;
  std::vector<CreatedFile> created;
  IntentLog* log = nullptr;  // when set, each staging folder is added to the record before it is created
};

struct PlannedMove {
  SealedFile file;
  std::string from;
  std::string to;
  bool discard_after_commit = false;
};

struct RegistrationStep {
  const Registry* registry = nullptr;
  std::optional<Registration> verified;
  Registration to_write;
  std::optional<DataDirRequest> data_dir;
};

Res<std::string> begin_stage(Transaction& tx, std::string_view protected_dir, std::string_view parent);
void record_created(Transaction& tx, std::string_view path, const SealedFile& file);
Res<SealedFile> record_shortcut(Transaction& tx, std::string_view protected_dir, std::string_view path);
Status commit_install(std::string_view protected_dir, std::vector<PlannedMove> plan, const InstallDir* folder,
                      const RegistrationStep& registration);
Status move_into_place(const InstallDir* folder, std::string_view protected_dir, PlannedMove& move,
                       std::string_view target);
std::vector<std::string> rollback(std::vector<PlannedMove>& moved, const InstallDir* folder,
                                  std::string_view protected_dir);
std::vector<std::string> commit_staged_files(std::vector<PlannedMove>& moved, std::string_view protected_dir);
Status cleanup_stage(Transaction tx, std::string_view protected_dir);
// Stable: entries named exactly ".tarnwick-install.json" go last, the others keep their order.
void sort_removal_entries(std::vector<RemovalEntry>& entries);

}  // namespace tws
