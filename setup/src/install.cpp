/*
 * Installs Tarnwick into one folder, or repairs or upgrades an existing installation. `install`
 * reads the registration, resolves the target folder and version, then runs `install_steps` on an
 * `InstallRun`. Afterwards it cleans up whatever the run left behind, whether the run succeeded or
 * failed. `install_steps` checks the target and any previous installation, then writes an intent
 * before it changes anything. It then stages the program, shortcuts, owner marker and manifest,
 * and places the content-named maintenance copy directly. The moves are collected into one plan,
 * logged with their seals, and handed to `commit_install`. The `Transaction` records every stage
 * and created file for cleanup, and the `IntentLog` lets a killed run be finished or rolled back
 * by the next one.
 */
#include "install.hpp"

#include <cstdio>

#include "crypto.hpp"
#include "desktop_entry.hpp"
#include "faults.hpp"
#include "maintenance.hpp"
#include "stage_note.hpp"
#include "text.hpp"

namespace tws {

namespace {

// Copies from the source's open descriptor rather than by path, so the copy is made from the file
// that was sealed. The staged file is recorded in `tx` so that cleanup removes it if the run
// fails. `out` is assigned only on success.
Status copy_into_stage(Transaction& tx, std::string_view prot, const SealedFile& source, std::string_view staged,
                       SealedFile& out) {
  auto copy = stage_copy_file(prot, staged, source.fd.get(), 0755);
  if (!copy) return fail(copy.error());
  record_created(tx, staged, *copy);
  out = std::move(*copy);
  return {};
}

}  // namespace

Res<Version> parse_version_arg(std::string_view arg) { return parse_version(lossy_utf8(arg)); }

// Without a previous installation, any version passes. Only an older version is refused
// (`compare_versions` below zero), so reinstalling the same version passes. A repair always
// compares equal, because `install` takes its version from the registration.
Status check_version(const std::optional<VerifiedInstallation>& previous, const Version& version) {
  if (!previous) return {};
  if (previous->registration.uninstall_snapshot) return fail("finish the pending uninstall before installing Tarnwick");
  auto installed = parse_version(previous->registration.display_version);
  if (!installed) return fail(installed.error());
  if (compare_versions(version, *installed) < 0) return fail("a newer version of Tarnwick is already installed");
  return {};
}

namespace {

// A shortcut folder that cannot be used costs that shortcut, never the installation: one line on standard error.
void skip_shortcut(const std::string& path, const Error& why) {
  std::string line = "Tarnwick setup: no shortcut at " + path + ": " + why.text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Each location gets its own checks. Problems with a folder or a target name skip only that
// shortcut. Metadata errors, and failures after the stage is begun, fail the whole install. A file
// already at the shortcut path is kept and never replaced. Each written shortcut is returned with
// its seal and appended to `plan`, to be moved from its stage to its final path at commit.
Res<std::vector<Shortcut>> create_shortcuts(const SetupContext& ctx, Transaction& tx, std::vector<PlannedMove>& plan) {
  std::vector<Shortcut> made;
  const std::string& prot = ctx.journal_dir;
  for (const auto& loc : ctx.shortcuts) {
    std::string folder = parent_path(loc.path);
    if (loc.kind == ShortcutKind::Desktop) {
      // No desktop folder means no desktop: nothing is placed there.
      auto meta = metadata_if_exists(folder);
      // An error while probing fails the install; an absent folder (an empty optional) just skips
      // the desktop shortcut.
      if (!meta) return fail(meta.error());
      if (!*meta) continue;
    } else if (auto menu = open_install_dir(prot, folder, true, Disposition::OpenIf, 0755); !menu) {
      skip_shortcut(loc.path, menu.error());
      continue;
    }
    // Checks the folder again through the guarded walk, so links and the protected folder are
    // refused even when the folder was already there.
    if (auto checked = open_checked_path(prot, folder, true); !checked) {
      skip_shortcut(loc.path, checked.error());
      continue;
    }
    auto meta = metadata_if_exists(loc.path);
    if (!meta) return fail(meta.error());
    if (*meta) {
      std::string line = "Preserved existing shortcut: " + loc.path + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      continue;
    }
    // Checks the final name too, so a path that could not later take the move is skipped before
    // anything is staged.
    if (auto checked = open_checked_path(prot, loc.path, true); !checked) {
      skip_shortcut(loc.path, checked.error());
      continue;
    }
    auto stage = begin_stage(tx, prot, folder);
    if (!stage) {
      skip_shortcut(loc.path, stage.error());
      continue;
    }
    std::string staged = join_path(*stage, kShortcutFileName);
    // From here on the stage exists in the transaction, so a failure fails the install instead of
    // skipping the shortcut.
    if (auto checked = open_checked_path(prot, staged, true); !checked) return fail(checked.error());
    std::string text = desktop_entry_text(join_path(ctx.install_dir, kProgramFileName), ctx.install_dir);
    // Desktop shortcuts are written 0755 and menu entries 0644.
    auto written = stage_write(prot, staged, text, loc.kind == ShortcutKind::Desktop ? 0755 : 0644);
    if (!written) return fail(path_error("create shortcut", loc.path, written.error()));
    record_created(tx, staged, *written);
    made.push_back(Shortcut{loc.kind, loc.path, written->seal});
    // The last field is false: the moved file stays after commit. Old files moved aside use true.
    plan.push_back(PlannedMove{std::move(*written), staged, loc.path, false});
  }
  return made;
}

namespace {

struct InstallRun {
  const SetupContext& ctx;  // works on the target folder
  const Registry& registry;
  const InstallRequest& request;
  const std::optional<Registration>& registration;
  std::string default_install_dir;
  Transaction tx;
  // Set only when this run created the installation folder; on failure, the folder is removed if
  // nothing is registered.
  std::optional<FileId> created_root;  // a first installation's new folder
  // The maintenance copy when this run put it in place, so a failed run does not leave it behind.
  std::optional<SealedFile> placed_maintenance;
  std::string maintenance_path;
  // Set only when the maintenance folder did not exist before this run, so failure cleanup never
  // removes a folder it found.
  std::optional<FileId> created_maintenance_dir;
  IntentLog log;
  // True once the intent is written; `install` then removes the log on every outcome.
  bool logged = false;
};

// The order matters: all checks come first, then the intent is logged, and only then is anything
// created. Each file is staged and recorded before it joins the plan, and the full plan is logged
// before commit.
Status install_steps(InstallRun& run) {
  const SetupContext& ctx = run.ctx;
  const std::string& prot = ctx.journal_dir;
  const std::string& target = ctx.install_dir;
  auto checked = validate_install_dir(prot, target, false);
  if (!checked) return fail(checked.error());
  auto previous = verify_installation(ctx, run.registration, run.default_install_dir, run.request.repair);
  if (!previous) return fail(previous.error());
  // The note is written before the version check, so a refused version still leaves it.
  if (run.request.wrapper_temp) {
    if (auto note = write_stage_note(prot, run.request.source_dir, *run.request.wrapper_temp,
                                     "installed-location.txt", target);
        !note) {
      return note;
    }
  }
  if (auto ok = check_version(*previous, run.request.version); !ok) return ok;

  // Nothing has changed yet: from here on a killed run is finished or rolled back by the next one.
  Intent intent;
  intent.operation = "install";
  intent.version = run.request.version.text();
  intent.folder = target;
  intent.had_registration = previous->has_value();
  // `created_folder` is true exactly when there was no previous installation, matching the
  // `Create` branch below.
  intent.created_folder = !*previous;
  if (auto written = run.log.write(intent); !written) return written;
  run.logged = true;
  run.tx.log = &run.log;

  std::optional<InstallDir> opened;
  const InstallDir* folder = nullptr;
  if (!*previous) {
    auto made = open_install_dir(prot, target, true, Disposition::Create, 0755);
    if (!made) return fail(made.error());
    run.created_root = made->id;
    opened = std::move(*made);
    folder = &*opened;
  } else {
    // A verified previous installation whose folder is missing is refused rather than recreated.
    if (!(*previous)->folder) return fail("安装目录不存在。");
    folder = &*(*previous)->folder;
  }
  // The folder identity goes into the marker, the manifest and the registration alike.
  const FileId root = folder->id;
  std::string parent = parent_path(target);

  auto stage = begin_stage(run.tx, prot, parent);
  if (!stage) return fail(stage.error());

  // The maintenance copy is named by its content and in place at once.
  auto setup_source = seal_path(prot, join_path(run.request.source_dir, kSetupFileName));
  if (!setup_source) return fail(setup_source.error());
  auto maintenance_path = maintenance_file_path(target, setup_source->seal.sha256);
  if (!maintenance_path) return fail(maintenance_path.error());
  // Probed before opening with `OpenIf`, because only then can the run tell whether it created the
  // folder.
  auto maintenance_dir_before = metadata_if_exists(parent_path(*maintenance_path));
  if (!maintenance_dir_before) return fail(maintenance_dir_before.error());
  auto maintenance_dir = open_install_dir(prot, parent_path(*maintenance_path), true, Disposition::OpenIf, 0755);
  if (!maintenance_dir) return fail(maintenance_dir.error());
  if (!*maintenance_dir_before) run.created_maintenance_dir = maintenance_dir->id;
  if (auto c = open_checked_path(prot, *maintenance_path, true); !c) return fail(c.error());
  auto existing = metadata_if_exists(*maintenance_path);
  if (!existing) return fail(existing.error());
  Seal maintenance_seal;
  if (!*existing) {
    SealedFile staged;
    if (auto c = copy_into_stage(run.tx, prot, *setup_source, join_path(*stage, kSetupFileName), staged); !c) return c;
    // The intended path and seal are logged before the rename, so a run killed after the move
    // still knows about the copy.
    run.log.current().maintenance = IntentFile{*maintenance_path, staged.seal};
    if (auto written = run.log.rewrite(); !written) return written;
    if (auto moved = rename_in_dir(*maintenance_dir, staged, file_name(*maintenance_path)); !moved) return moved;
    maintenance_seal = staged.seal;
    // Kept so that a failed run can delete the copy it put in place.
    run.placed_maintenance = std::move(staged);
    run.maintenance_path = *maintenance_path;
  } else {
    auto present = seal_path(prot, *maintenance_path);
    if (!present) return fail(present.error());
    // A file already at the content-named path must hash the same as the setup source. It is never
    // overwritten.
    if (present->seal.sha256 != setup_source->seal.sha256) {
      return fail(path_error("verify maintenance file", *maintenance_path, "hash does not match"));
    }
    maintenance_seal = present->seal;
  }

  std::vector<PlannedMove> plan;
  auto app_source = seal_path(prot, join_path(run.request.source_dir, kProgramFileName));
  if (!app_source) return fail(app_source.error());
  SealedFile app;
  std::string app_staged = join_path(*stage, kProgramFileName);
  if (auto c = copy_into_stage(run.tx, prot, *app_source, app_staged, app); !c) return c;
  Seal app_seal = app.seal;
  plan.push_back(PlannedMove{std::move(app), app_staged, join_path(target, kProgramFileName), false});

  std::vector<Shortcut> shortcuts;
  // A first install creates shortcuts unless they were refused. Later runs carry forward each
  // recorded shortcut that still verifies.
  if (!*previous) {
    if (!run.request.no_shortcuts) {
      auto made = create_shortcuts(ctx, run.tx, plan);
      if (!made) return fail(made.error());
      shortcuts = std::move(*made);
    }
  } else {
    for (const auto& recorded : (*previous)->manifest.shortcuts) {
      auto carried = verify_shortcut((*previous)->shortcut_files, recorded);
      if (!carried && run.request.repair) {
        // Gone: made again where it was.
        SetupContext one = ctx;
        one.shortcuts.clear();
        for (const auto& loc : ctx.shortcuts) {
          if (loc.kind == recorded.kind) one.shortcuts.push_back(loc);
        }
        auto made = create_shortcuts(one, run.tx, plan);
        if (!made) return fail(made.error());
        for (auto& m : *made) shortcuts.push_back(std::move(m));
        continue;
      }
      if (!carried) return fail(carried.error());
      shortcuts.push_back(*carried);
    }
  }

  InstallId install_id{};
  Seal marker_seal;
  // The identity and marker are reused only when the manifest names both and the marker verified.
  // Otherwise a new random id gets a new marker holding that id and the folder identity.
  if (*previous && (*previous)->manifest.install_id && (*previous)->manifest.marker && (*previous)->marker) {
    install_id = *(*previous)->manifest.install_id;
    marker_seal = (*previous)->marker->seal;
  } else {
    auto id = random_install_id();
    if (!id) return fail(id.error());
    install_id = *id;
    std::string marker_staged = join_path(*stage, kMarkerName);
    auto marker = create_owner_marker(prot, marker_staged, serialize_install_marker(InstallMarker{install_id, root}));
    if (!marker) return fail(marker.error());
    record_created(run.tx, marker_staged, *marker);
    marker_seal = marker->seal;
    plan.push_back(PlannedMove{std::move(*marker), marker_staged, join_path(target, kMarkerName), false});
  }

  Manifest manifest;
  manifest.schema = 3;
  manifest.version = run.request.version.text();
  manifest.root = root;
  manifest.install_id = install_id;
  manifest.marker = marker_seal;
  manifest.app = app_seal;
  manifest.maintenance = maintenance_seal;
  manifest.shortcuts = shortcuts;
  auto manifest_bytes = serialize_manifest(manifest);
  if (!manifest_bytes) return fail(manifest_bytes.error());
  std::string manifest_staged = join_path(*stage, kManifestName);
  auto manifest_file = stage_write(prot, manifest_staged, *manifest_bytes, 0644);
  if (!manifest_file) return fail(manifest_file.error());
  record_created(run.tx, manifest_staged, *manifest_file);
  // The manifest's file identity, together with the install id, becomes the owner recorded in the
  // registration.
  FileId manifest_id = *manifest_file->seal.file_id;
  plan.push_back(PlannedMove{std::move(*manifest_file), manifest_staged, join_path(target, kManifestName), false});

  // On upgrade or repair, every old installed file is first moved into a second stage and
  // discarded after commit. These moves are placed ahead of the new files, so the names are free
  // before the new files arrive.
  if (*previous) {
    auto aside = begin_stage(run.tx, prot, parent);
    if (!aside) return fail(aside.error());
    std::vector<PlannedMove> moves;
    for (auto& entry : (*previous)->installed_files) {
      moves.push_back(PlannedMove{std::move(entry.file), entry.path, join_path(*aside, file_name(entry.path)), true});
    }
    (*previous)->installed_files.clear();
    for (auto& m : plan) moves.push_back(std::move(m));
    plan = std::move(moves);
  }

  RegistrationStep step;
  step.registry = &run.registry;
  if (*previous) step.verified = (*previous)->registration;
  step.to_write.install_location = target;
  step.to_write.display_version = manifest.version;
  // The digest is taken over the exact serialized bytes that were staged.
  step.to_write.manifest_sha256 = sha256_hex(*manifest_bytes);
  step.to_write.maintenance_sha256 = maintenance_seal.sha256;
  step.to_write.root = root;
  step.to_write.owner = Owner{install_id, manifest_id};
  // A data folder is handled only on a first installation.
  if (!*previous && run.request.data_dir) {
    step.data_dir = DataDirRequest{*run.request.data_dir, ctx.journal_dir};
  }
  // Every move is logged with its seal and discard flag before the commit, so recovery can check
  // each file by content.
  for (const auto& m : plan) run.log.current().moves.push_back(IntentMove{m.from, m.to, m.file.seal, m.discard_after_commit});
  run.log.current().manifest_sha256 = step.to_write.manifest_sha256;
  if (auto written = run.log.rewrite(); !written) return written;
  faults::hook("staged");
  return commit_install(prot, std::move(plan), folder, step);
}

}  // namespace

Status install(const SetupContext& base, const Registry& registry, const InstallRequest& request) {
  auto registration = read_registration(registry);
  // An incomplete key is deleted and the registration read again. Any other read error fails
  // below.
  if (!registration && registration.error().text == kIncompleteRegistration) {
    // Ours, from a run that stopped while it wrote the key value by value: it registers nothing.
    if (auto removed = registry.delete_key(kUninstallKey); !removed) return fail(removed.error());
    registration = read_registration(registry);
  }
  if (!registration) return fail(registration.error());
  InstallRequest effective = request;
  // A repair needs a registration and reinstalls the registered version, whatever version was
  // requested.
  if (request.repair) {
    if (!*registration) return fail("no verified installation to repair");
    auto version = parse_version((*registration)->display_version);
    if (!version) return fail(version.error());
    effective.version = *version;
  }
  SetupContext ctx = base;
  // A registered location wins over the requested folder; without either, the context's own folder
  // is used.
  if (*registration) ctx.install_dir = (*registration)->install_location;
  else if (request.install_dir) ctx.install_dir = *request.install_dir;
  // The default folder is the base context's folder, taken before the registered or requested
  // folder replaced it.
  InstallRun run{ctx, registry, effective, *registration, base.install_dir, {}, {}, {}, {}, {},
                 IntentLog(ctx.journal_dir, ctx.intent_path), false};
  std::optional<Error> failure;
  if (auto done = install_steps(run); !done) failure = done.error();
  // Runs even after success, to clear the stages and any leftover created files; its errors are
  // joined to any failure.
  if (!run.tx.stages.empty() || !run.tx.created.empty()) {
    if (auto cleaned = cleanup_stage(std::move(run.tx), ctx.journal_dir); !cleaned) {
      failure = join_errors(failure, cleaned.error());
    }
  }
  if (failure && run.placed_maintenance) {
    // Named by its content, the copy is shared only through a registration that names its digest.
    auto again = read_registration(registry);
    // The copy is deleted only when the registry can be read and names no other digest. If the
    // read fails, the copy is left in place.
    if (again && (!*again || (*again)->maintenance_sha256 != run.placed_maintenance->seal.sha256)) {
      if (auto gone = delete_verified(std::move(*run.placed_maintenance), ctx.journal_dir, run.maintenance_path); !gone) {
        failure = join_errors(failure, path_error("remove", run.maintenance_path, gone.error()));
      } else if (run.created_maintenance_dir) {
        if (auto removed = remove_dir_if_unchanged(ctx.journal_dir, parent_path(run.maintenance_path),
                                                   *run.created_maintenance_dir);
            !removed) {
          failure = join_errors(failure, removed.error());
        }
      }
    }
  }
  if (failure && run.created_root) {
    auto again = read_registration(registry);
    // The new folder is removed only when no registration exists at all.
    if (again && !*again) {
      if (auto removed = remove_dir_if_unchanged(ctx.journal_dir, ctx.install_dir, *run.created_root); !removed) {
        failure = join_errors(failure, removed.error());
      }
    }
  }
  // Removed on every outcome, after all cleanup, since the run is then either committed or undone.
  if (run.logged) {
    if (auto removed = run.log.remove(); !removed) failure = join_errors(failure, removed.error());
  }
  if (failure) return fail("无法安装到“" + ctx.install_dir + "”。" + failure->text);
  // Copies of setup versions that no installation names any more; a failure here changes nothing installed.
  auto now = read_registration(registry);
  if (now && *now) {
    if (auto tidied = remove_unused_maintenance_copies(ctx.journal_dir, ctx.install_dir, (*now)->maintenance_sha256);
        !tidied) {
      std::string line = "Tarnwick setup cleanup: " + tidied.error().text + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return {};
}

}  // namespace tws
