/*
 * Checks an existing installation against its registration and manifest without changing anything.
 * verify_installation reads the folder identity and verifies the manifest file; during a pending
 * uninstall it may fall back to the snapshot in the registration. It then parses the manifest,
 * checks it against the registration by schema, and verifies the maintenance copy, the program
 * file and each shortcut. verify_file and verify_entry seal a path and compare it with a recorded
 * seal. verify_shortcut_entry also accepts a rewritten shortcut that still starts the program.
 */
#include "verify.hpp"

#include <unistd.h>

#include <cerrno>

#include "crypto.hpp"
#include "desktop_entry.hpp"
#include "text.hpp"

namespace tws {

namespace {

constexpr std::string_view kIdentityMissing = "安装登记与清单中的目录身份缺失或不一致。已保留文件。";

// A recorded shortcut that no longer matches its seal is still ours while it starts our program: a menu editor
// rewrites the file (often as a new one) when the user changes its name or icon. One that starts something else
// is no longer ours: with `may_be_missing` it is left alone like a missing one, else verification stops.
Res<std::optional<RemovalEntry>> verify_shortcut_entry(std::string_view prot, std::string_view path,
                                                       const Seal& recorded, bool may_be_missing, bool identity,
                                                       std::string_view program) {
  // A path that fails the check under prot fails even with may_be_missing; only a file found
  // missing when it is sealed is tolerated.
  auto pinned = open_checked_path(prot, path, true);
  if (!pinned) return fail(pinned.error());
  auto sealed = seal_path(prot, path);
  if (!sealed) {
    if (may_be_missing && sealed.error().not_found()) return std::optional<RemovalEntry>{};
    return fail(path_error("verify", path, sealed.error()));
  }
  // Without identity, a matching hash is enough; with identity, the whole seal must match as well.
  bool same = sealed->seal.sha256 == recorded.sha256 && (!identity || seal_matches(sealed->seal, recorded));
  if (!same) {
    auto text = read_install_metadata(*sealed);
    // If the text cannot be read or no program is found, names is empty and the shortcut counts as
    // starting something else.
    auto names = text ? desktop_entry_program(*text) : std::nullopt;
    if (!names || *names != program) {
      if (may_be_missing) return std::optional<RemovalEntry>{};
      return fail(path_error("verify", path, "file identity or hash does not match; preserved"));
    }
    // The read above may have moved the descriptor's offset, so it is rewound to the start before
    // the file is handed on.
    if (::lseek(sealed->fd.get(), 0, SEEK_SET) < 0) return fail_errno(errno);
  }
  return std::optional<RemovalEntry>{RemovalEntry{std::string(path), std::move(*sealed)}};
}

}  // namespace

Res<SealedFile> verify_manifest_file(std::string_view protected_dir, std::string_view path, const Registration& reg) {
  auto sealed = seal_path(protected_dir, path);
  if (!sealed) return fail(path_error("读取安装清单", path, sealed.error()));
  // The hash must equal the registration's. When the registration has an owner, the seal must also
  // carry a file id equal to the recorded manifest file id.
  if (sealed->seal.sha256 != reg.manifest_sha256) return fail("install manifest hash differs from the HKCU registration");
  if (reg.owner && (!sealed->seal.file_id || *sealed->seal.file_id != reg.owner->manifest_file_id)) {
    return fail("安装清单的 FileId 与登记不一致。已保留文件。");
  }
  return sealed;
}

Res<SealedFile> verify_file(std::string_view protected_dir, std::string_view path, const Seal& recorded,
                            bool check_identity) {
  auto sealed = seal_path(protected_dir, path);
  if (!sealed) return fail(path_error("verify", path, sealed.error()));
  // The hash always has to match; the rest of the seal matters only when check_identity is set.
  if (sealed->seal.sha256 != recorded.sha256 || (check_identity && !seal_matches(sealed->seal, recorded))) {
    return fail(path_error("verify", path, "file identity or hash does not match; preserved"));
  }
  return sealed;
}

Res<std::optional<RemovalEntry>> verify_entry(std::string_view protected_dir, std::string_view path,
                                              const Seal& recorded, bool may_be_missing, bool check_identity) {
  auto pinned = open_checked_path(protected_dir, path, true);
  if (!pinned) return fail(pinned.error());
  // With may_be_missing, an absent path gives an empty result instead of an error; a path that
  // exists must still match.
  if (may_be_missing) {
    auto meta = metadata_if_exists(path);
    if (!meta) return fail(meta.error());
    if (!*meta) return std::optional<RemovalEntry>{};
  }
  auto file = verify_file(protected_dir, path, recorded, check_identity);
  if (!file) return fail(file.error());
  return std::optional<RemovalEntry>{RemovalEntry{std::string(path), std::move(*file)}};
}

Res<Shortcut> verify_shortcut(const std::vector<RemovalEntry>& shortcut_files, const Shortcut& recorded) {
  // Matches by path only. The returned seal is the one taken during verification, which differs
  // from recorded.seal for a rewritten shortcut.
  for (const auto& entry : shortcut_files) {
    // Verified already: the recorded file, or one a menu editor rewrote that still starts our program.
    if (same_path(entry.path, recorded.path)) return Shortcut{recorded.kind, recorded.path, entry.file.seal};
  }
  return fail(path_error("verify", recorded.path, "missing existing shortcut"));
}

Res<std::optional<VerifiedInstallation>> verify_installation(const SetupContext& ctx,
                                                             const std::optional<Registration>& registration,
                                                             std::string_view default_install_dir,
                                                             bool missing_files_ok) {
  const std::string& prot = ctx.journal_dir;
  const std::string& dir = ctx.install_dir;
  // With no registration, success means nothing exists at the folder path (empty result); an
  // existing folder is an error.
  if (!registration) {
    auto checked = open_checked_path(prot, dir, true);
    if (!checked) return fail(checked.error());
    auto meta = metadata_if_exists(dir);
    if (!meta) return fail(meta.error());
    if (!*meta) return std::optional<VerifiedInstallation>{};
    return fail("the install directory " + dir + " already exists without a verified registration");
  }
  const Registration& r = *registration;
  const bool pending = r.uninstall_snapshot.has_value();
  if (!same_path(r.install_location, dir)) return fail("the installation folder differs from its registration");

  VerifiedInstallation v;
  v.registration = r;
  auto folder = read_dir_identity(prot, dir);
  if (!folder) return fail(folder.error());
  // A missing folder identity is accepted only during a pending uninstall, and only when nothing
  // exists at the path. A present folder must match the registration's root when one is recorded.
  if (!*folder) {
    auto meta = metadata_if_exists(dir);
    if (!meta) return fail(meta.error());
    if (!pending || *meta) return fail("安装目录缺失、已变更或为重解析点。已保留文件。");
  } else if (r.root && (*folder)->id != *r.root) {
    return fail("安装登记与磁盘上的安装目录身份不一致。已保留文件。");
  }
  v.folder = std::move(*folder);

  std::string manifest_path = join_path(dir, kManifestName);
  std::optional<SealedFile> manifest_file;
  {
    auto m = verify_manifest_file(prot, manifest_path, r);
    if (m) {
      manifest_file = std::move(*m);
    } else if (!(pending && !r.owner && m.error().not_found())) {
      return fail(m.error());
    }
  }
  if (manifest_file) {
    auto bytes = read_install_metadata(*manifest_file);
    if (!bytes) return fail(bytes.error());
    v.manifest_bytes = std::move(*bytes);
  } else {
    v.manifest_bytes.assign(r.uninstall_snapshot->begin(), r.uninstall_snapshot->end());
  }
  // The manifest bytes must be at most 65536 bytes and hash to the registered value. When pending,
  // they must also equal the snapshot byte for byte, whichever source they came from.
  if (v.manifest_bytes.size() > 65536 || sha256_hex(v.manifest_bytes) != r.manifest_sha256 ||
      (pending && std::string(r.uninstall_snapshot->begin(), r.uninstall_snapshot->end()) != v.manifest_bytes)) {
    return fail("卸载清单快照与登记或磁盘清单不一致。已保留文件。");
  }
  auto manifest = deserialize_manifest(v.manifest_bytes);
  if (!manifest) return fail(manifest.error());
  v.manifest = std::move(*manifest);
  const Manifest& m = v.manifest;
  if (m.version != r.display_version || m.maintenance.sha256 != r.maintenance_sha256 || m.shortcuts.size() > 2) {
    return fail("unsupported or inconsistent install manifest");
  }

  bool identity = false;
  // Schema 2 carries no identity: no owner, install id, root or marker may be present, and the
  // folder must be the default one. Schema 3 requires all of them to agree. Any other schema
  // fails.
  if (m.schema == 2) {
    if (r.owner || m.install_id || !same_path(dir, default_install_dir) || r.root || m.marker) {
      return fail(std::string(kIdentityMissing));
    }
  } else if (m.schema == 3) {
    if (!r.owner || !m.install_id) return fail(std::string(kIdentityMissing));
    if (!v.folder || !m.root || *m.root != v.folder->id || !r.root || *r.root != v.folder->id) {
      return fail("安装目录身份缺失或不一致。已保留文件。");
    }
    if (*m.install_id != r.owner->install_id) return fail("登记与清单中的 InstallId 不一致。已保留文件。");
    if (!m.marker || !m.marker->file_id) return fail("清单中缺少安装所有权标记的 FileId。已保留文件。");
    // Under schema 3, the program file, the maintenance copy and every shortcut must carry a file
    // id.
    bool all_ids = m.app.file_id && m.maintenance.file_id;
    for (const auto& s : m.shortcuts) all_ids = all_ids && s.seal.file_id.has_value();
    if (!all_ids) return fail("安装清单缺少 FileId。已保留文件。");
    std::string marker_path = join_path(dir, kMarkerName);
    // The marker is verified with full identity and its protection is checked through the open
    // descriptor. Its content is then parsed and compared with the registration's install id and
    // the folder.
    auto marker = verify_file(prot, marker_path, *m.marker, true);
    if (!marker) return fail(marker.error());
    if (auto p = verify_owner_marker_protection(marker->fd.get()); !p) {
      return fail(path_error("核对安装所有权标记", marker_path, p.error()));
    }
    auto marker_bytes = read_install_metadata(*marker);
    if (!marker_bytes) return fail(marker_bytes.error());
    auto parsed = deserialize_install_marker(*marker_bytes);
    if (!parsed) return fail(path_error("读取安装所有权标记", marker_path, parsed.error()));
    if (parsed->install_id != r.owner->install_id || parsed->root != v.folder->id) {
      return fail("安装所有权标记的 InstallId 或目录身份不一致。已保留文件。");
    }
    v.marker = std::move(*marker);
    // identity turns on whole-seal checks for the maintenance copy and the shortcuts.
    identity = true;
  } else {
    return fail(std::string(kIdentityMissing));
  }
  // Applies under both schemas: a manifest root, when present, must equal the folder's identity.
  if (v.folder && m.root && *m.root != v.folder->id) return fail("安装清单与磁盘上的安装目录身份不一致。已保留文件。");

  auto maintenance = maintenance_file_path(dir, r.maintenance_sha256);
  if (!maintenance) return fail(maintenance.error());
  // A maintenance copy someone deleted is not needed to verify or to remove the installation.
  if (auto mf = verify_entry(prot, *maintenance, m.maintenance, true, identity); !mf) return fail(mf.error());

  // A pending uninstall, or missing_files_ok, lets the program file and shortcuts be absent.
  const bool may_be_missing = pending || missing_files_ok;
  if (v.folder) {
    // The program file is ours when it holds the recorded bytes, whatever its identity (a backup restored it).
    auto app = verify_entry(prot, join_path(dir, kProgramFileName), m.app, may_be_missing, false);
    if (!app) return fail(app.error());
    if (*app) v.installed_files.push_back(std::move(**app));
    // The manifest goes after the program file, the order the caller relies on in installed_files.
    if (manifest_file) v.installed_files.push_back(RemovalEntry{manifest_path, std::move(*manifest_file)});
  }
  std::vector<std::string> used;
  for (const auto& s : m.shortcuts) {
    const ShortcutLocation* loc = nullptr;
    // The last context location of the shortcut's kind is used.
    for (const auto& l : ctx.shortcuts) {
      if (l.kind == s.kind) loc = &l;
    }
    bool twice = false;
    // No two recorded shortcuts may resolve to one location. For example, two shortcuts of the
    // same kind map to the same loc, so the second fails.
    for (const auto& u : used) twice = twice || (loc && same_path(u, loc->path));
    if (!loc || !same_path(s.path, loc->path) || twice) {
      return fail("shortcut location differs from its verified desktop folder");
    }
    used.push_back(loc->path);
    // The program the shortcut must start is the program file's path in this folder.
    auto entry =
        verify_shortcut_entry(prot, loc->path, s.seal, may_be_missing, identity, join_path(dir, kProgramFileName));
    if (!entry) return fail(entry.error());
    if (*entry) v.shortcut_files.push_back(std::move(**entry));
  }
  return std::optional<VerifiedInstallation>{std::move(v)};
}

}  // namespace tws
