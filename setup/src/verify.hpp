#pragma once
// Verification of an existing installation: the registration, the manifest, the owner marker, the folder's
// identity, the program file, the maintenance copy and the shortcuts must all agree with each other and with
// their seals. Nothing is ever repaired; the result holds the verified files open so the caller moves or
// deletes exactly them.
#include <optional>
#include <string>
#include <vector>

#include "context.hpp"
#include "error.hpp"
#include "files.hpp"
#include "records.hpp"
#include "registration.hpp"

namespace tws {

struct RemovalEntry {
  std::string path;
  SealedFile file;
};

struct VerifiedInstallation {
  Registration registration;
  Manifest manifest;
  std::string manifest_bytes;
  std::optional<InstallDir> folder;
  std::vector<RemovalEntry> installed_files;  // program file, then the manifest
  std::vector<RemovalEntry> shortcut_files;
  std::optional<SealedFile> marker;
};

// `missing_files_ok`: the program file, the recorded shortcuts and the maintenance copy may be gone (as during a
// pending uninstall), and a recorded shortcut that now starts another program is left out; the uninstall and
// the repair set it, so a user who deleted or repurposed a shortcut can still uninstall. The program file counts
// by its bytes alone; a shortcut that a menu editor rewrote counts while it still starts the program.
Res<std::optional<VerifiedInstallation>> verify_installation(const SetupContext& ctx,
                                                             const std::optional<Registration>& registration,
                                                             std::string_view default_install_dir,
                                                             bool missing_files_ok = false);
Res<SealedFile> verify_manifest_file(std::string_view protected_dir, std::string_view path, const Registration& reg);
Res<std::optional<RemovalEntry>> verify_entry(std::string_view protected_dir, std::string_view path,
                                              const Seal& recorded, bool may_be_missing, bool check_identity);
Res<SealedFile> verify_file(std::string_view protected_dir, std::string_view path, const Seal& recorded,
                            bool check_identity);
Res<Shortcut> verify_shortcut(const std::vector<RemovalEntry>& shortcut_files, const Shortcut& recorded);

}  // namespace tws
