/*
 * Removes the registered installation. uninstall reads the registration, checks the folder and
 * verifies it with missing files allowed. It writes an intent record naming the manifest and
 * marker, runs remove_installation, then removes the intent record whatever the result.
 * remove_installation saves a snapshot into the registration unless one is already pending, and
 * deletes the other verified files. It then deletes the registration, and only after that the
 * manifest, the marker and the folder. preflight parses a version and, when an installation is
 * registered, verifies it and checks the version against it.
 */
#include "uninstall.hpp"

#include "faults.hpp"
#include "install.hpp"
#include "intent.hpp"
#include "maintenance.hpp"
#include "text.hpp"
#include "transaction.hpp"
#include "verify.hpp"

namespace tws {

namespace {

Status remove_installation(const SetupContext& ctx, const Registry& registry, VerifiedInstallation& v, bool pending);

}  // namespace

Status uninstall(const SetupContext& base, const Registry& registry) {
  auto registration = read_registration(registry);
  if (!registration) return fail(registration.error());
  // A read that succeeds but finds no registration is an error here, unlike in preflight.
  if (!*registration) return fail("no verified installation to remove");
  SetupContext ctx = base;
  ctx.install_dir = (*registration)->install_location;
  const std::string& prot = ctx.journal_dir;
  // A snapshot already in the registration means an earlier uninstall stopped midway. pending is
  // passed to the folder check, and remove_installation then skips saving a new snapshot.
  const bool pending = (*registration)->uninstall_snapshot.has_value();
  if (auto checked = validate_install_dir(prot, ctx.install_dir, pending); !checked) return fail(checked.error());
  // A program file or shortcut the user already deleted counts as removed; a changed one still stops us.
  auto verified = verify_installation(ctx, *registration, base.install_dir, true);
  if (!verified) return fail(verified.error());
  VerifiedInstallation& v = **verified;

  // What goes after the registration is recorded first, so a run killed after that point can still be finished.
  IntentLog log(ctx.journal_dir, ctx.intent_path);
  Intent intent;
  intent.operation = "uninstall";
  intent.version = v.registration.display_version;
  intent.folder = ctx.install_dir;
  intent.had_registration = true;
  intent.manifest_sha256 = v.registration.manifest_sha256;
  // Only the manifest, and the marker when there is one, go into the intent's removals: these are
  // the files deleted after the registration.
  for (const auto& e : v.installed_files) {
    if (file_name(e.path) == kManifestName) intent.removals.push_back(IntentFile{e.path, e.file.seal});
  }
  if (v.marker) intent.removals.push_back(IntentFile{join_path(ctx.install_dir, kMarkerName), v.marker->seal});
  intent.root = v.manifest.root;
  if (auto written = log.write(intent); !written) return written;
  auto removed = remove_installation(ctx, registry, v, pending);
  // The intent record is removed whether or not the removal succeeded.
  auto dropped = log.remove();
  // The removal error is returned, with the record-removal error joined to it when that also
  // failed.
  if (!removed) return fail(join_errors(removed.error(), dropped ? std::nullopt : std::optional<Error>(dropped.error())));
  return dropped;
}

namespace {

Status remove_installation(const SetupContext& ctx, const Registry& registry, VerifiedInstallation& v, bool pending) {
  const std::string& prot = ctx.journal_dir;
  // When pending, delete_registration expects the registration as it was read; otherwise it
  // expects the one returned by the snapshot save.
  Registration expected = v.registration;
  if (!pending) {
    auto saved = save_uninstall_snapshot(registry, v.registration, v.manifest_bytes);
    if (!saved) return fail(saved.error());
    expected = std::move(*saved);
  }
  if (auto stop = faults::stop_point("after-snapshot")) return fail(*stop);

  std::vector<RemovalEntry> removal;
  for (auto& e : v.installed_files) removal.push_back(std::move(e));
  for (auto& e : v.shortcut_files) removal.push_back(std::move(e));
  sort_removal_entries(removal);
  std::optional<RemovalEntry> held_manifest;
  for (auto& entry : removal) {
    // With an owner marker, the manifest is held back until the registration is gone; without one,
    // it is deleted with the other files.
    if (v.marker && file_name(entry.path) == kManifestName) {
      held_manifest = std::move(entry);
      continue;
    }
    std::string path = entry.path;
    // The first failed deletion stops the uninstall while the registration is still in place.
    if (auto gone = delete_verified(std::move(entry.file), prot, path); !gone) {
      return fail(path_error("remove", path, gone.error()));
    }
  }
  if (auto deleted = delete_registration(registry, expected); !deleted) return deleted;
  if (held_manifest && v.folder) {
    if (auto gone = delete_verified(std::move(held_manifest->file), prot, held_manifest->path); !gone) {
      return fail(path_error("remove", held_manifest->path, gone.error()));
    }
    std::string marker_path = join_path(ctx.install_dir, kMarkerName);
    if (auto gone = delete_verified(std::move(*v.marker), prot, marker_path); !gone) {
      return fail(path_error("remove", marker_path, gone.error()));
    }
    // The folder is removed only when the manifest recorded its identity. The folder handle is
    // released first, and removal happens only while the folder still has that identity.
    if (v.manifest.root) {
      FileId root = *v.manifest.root;
      v.folder.reset();
      if (auto removed = remove_dir_if_unchanged(prot, ctx.install_dir, root); !removed) return removed;
    }
  }
  // Nothing is installed any more: no maintenance copy is needed.
  return remove_unused_maintenance_copies(prot, ctx.install_dir, std::nullopt);
}

}  // namespace

Status preflight(const SetupContext& base, const Registry& registry, std::string_view version_arg) {
  // The version is parsed first, so a bad argument fails even when nothing is installed. With no
  // registration, any version is accepted.
  auto version = parse_version_arg(version_arg);
  if (!version) return fail(version.error());
  auto registration = read_registration(registry);
  if (!registration) return fail(registration.error());
  if (!*registration) return {};
  SetupContext ctx = base;
  ctx.install_dir = (*registration)->install_location;
  // Unlike uninstall, the folder check is never pending, and verification does not allow missing
  // files.
  if (auto checked = validate_install_dir(ctx.journal_dir, ctx.install_dir, false); !checked) {
    return fail(checked.error());
  }
  auto verified = verify_installation(ctx, *registration, base.install_dir);
  if (!verified) return fail(verified.error());
  return check_version(*verified, *version);
}

}  // namespace tws
