/*
 * Reads, checks, writes and deletes the uninstall registration key kUninstallKey.
 * read_registration reads six check values and parses a full Registration when both hashes are
 * present. When none are present it sorts the key into a half-written one of ours, a legacy one or
 * a foreign one, always as an error. Any other mix is refused as damaged. The writers re-read the
 * key and compare it with an earlier verified Registration through registration_changed before
 * touching it, so a key altered by someone else during setup is refused. registration_values
 * builds the full value list that replace_key writes.
 */
#include "registration.hpp"

#include <cerrno>
#include <functional>

#include "text.hpp"

namespace tws {

namespace {

constexpr std::string_view kChanged = "the uninstall registration changed during setup";

// A missing value becomes "none"; other query errors are passed up.
Res<std::optional<RegValue>> optional_value(const RegKey& key, std::string_view name) {
  auto v = key.query(name);
  if (v) return std::optional<RegValue>{std::move(*v)};
  if (v.error().not_found()) return std::optional<RegValue>{};
  return fail(v.error());
}

// Here a missing value is an error, and the value must be REG_SZ.
Res<std::string> required_text(const RegKey& key, std::string_view name) {
  auto v = key.query(name);
  if (!v) return fail(v.error());
  return read_text_value(name, *v);
}

// For the path /x/m/h this gives "\"/x/m/h\" uninstall"; the quiet form appends " /S".
std::string expected_command(const std::string& maintenance_path) { return "\"" + maintenance_path + "\" uninstall"; }

struct CheckValues {
  // One slot per check value that read_registration reads; an empty slot means the value is
  // absent.
  std::optional<RegValue> manifest_sha, maintenance_sha, snapshot, root_id, install_id, manifest_file_id;
};

// Requires manifest_sha and maintenance_sha to be set; read_registration calls it only then.
Res<Registration> parse_registration(const RegKey& key, const CheckValues& c) {
  Registration r;
  auto manifest_sha = read_text_value("TarnwickManifestSha256", *c.manifest_sha);
  if (!manifest_sha) return fail(manifest_sha.error());
  // The manifest hash must be 64 lowercase hex characters. The maintenance hash gets the same
  // check inside maintenance_file_path below.
  if (!is_lower_hex64(*manifest_sha)) return fail("invalid manifest hash");
  r.manifest_sha256 = *manifest_sha;
  auto maintenance_sha = read_text_value("TarnwickMaintenanceSha256", *c.maintenance_sha);
  if (!maintenance_sha) return fail(maintenance_sha.error());
  r.maintenance_sha256 = *maintenance_sha;
  auto location = required_text(key, "InstallLocation");
  if (!location) return fail(location.error());
  r.install_location = *location;
  auto maintenance = maintenance_file_path(r.install_location, r.maintenance_sha256);
  if (!maintenance) return fail(maintenance.error());
  std::string command = expected_command(*maintenance);
  auto uninstall = required_text(key, "UninstallString");
  if (!uninstall) return fail(uninstall.error());
  // Both commands must match the derived one exactly and case-sensitively, unlike the loose
  // comparison in classify_existing_registration.
  if (*uninstall != command) return fail("the uninstall command does not match the registered installation folder");
  auto quiet = required_text(key, "QuietUninstallString");
  if (!quiet) return fail(quiet.error());
  if (*quiet != command + " /S") {
    return fail("the uninstall command does not match the registered installation folder");
  }
  // The uninstall snapshot is optional; when it is present it must be binary and is kept as raw
  // bytes.
  if (c.snapshot) {
    if (c.snapshot->type != REG_BINARY) return fail("invalid uninstall resume value type");
    r.uninstall_snapshot = c.snapshot->data;
  }
  if (c.root_id) {
    if (c.root_id->type != REG_BINARY) return fail("安装登记中的目录身份类型无效。");
    // A root identity must be exactly 24 bytes for file_id_from_bytes.
    if (c.root_id->data.size() != 24) return fail("安装登记中的目录身份长度无效。");
    r.root = file_id_from_bytes(c.root_id->data.data());
  }
  // The install id and the manifest file id come as a pair: both binary, 16 and 24 bytes long, or
  // both absent; one without the other is refused.
  if (c.install_id || c.manifest_file_id) {
    if (!c.install_id || !c.manifest_file_id || c.install_id->type != REG_BINARY ||
        c.manifest_file_id->type != REG_BINARY) {
      return fail("安装登记中的所有权字段缺失或类型无效。");
    }
    if (c.install_id->data.size() != 16) return fail("安装登记中的 InstallId 长度无效。");
    if (c.manifest_file_id->data.size() != 24) return fail("安装登记中的目录身份长度无效。");
    Owner o;
    std::copy(c.install_id->data.begin(), c.install_id->data.end(), o.install_id.begin());
    o.manifest_file_id = file_id_from_bytes(c.manifest_file_id->data.data());
    r.owner = o;
  }
  auto version = required_text(key, "DisplayVersion");
  if (!version) return fail(version.error());
  r.display_version = *version;
  return r;
}

}  // namespace

// Only REG_SZ is accepted, decoded from UTF-16LE through utf16le_text.
Res<std::string> read_text_value(std::string_view name, const RegValue& value) {
  if (value.type != REG_SZ) return fail("invalid registry value type for " + std::string(name));
  return utf16le_text(value.data);
}

// The maintenance copy is named by its hash and sits under kMaintenanceDirName in the parent of
// the install folder, not inside it. The result is join_path(join_path(parent_path(dir),
// kMaintenanceDirName), digest). A folder without a parent is refused.
Res<std::string> maintenance_file_path(std::string_view install_dir, std::string_view digest) {
  if (!is_lower_hex64(digest)) return fail("invalid maintenance file hash");
  std::string parent = parent_path(install_dir);
  if (parent.empty()) return fail("invalid registered installation folder");
  return join_path(join_path(parent, kMaintenanceDirName), digest);
}

// Sorts a key with no check values into Legacy or Unrecognized. Any missing, non-string or
// differing display value gives Unrecognized, so only read errors fail.
Res<ExistingRegistration> classify_existing_registration(const RegKey& key) {
  const ExistingRegistration unrecognized{ExistingRegistration::Kind::Unrecognized, ""};
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"DisplayName", "Tarnwick"}, {"Publisher", "tarnwick"}, {"MainBinaryName", "tarnwick"}};
  for (const auto& [name, text] : expected) {
    auto v = optional_value(key, name);
    if (!v) return fail(v.error());
    // Display values are compared ASCII case-insensitively.
    if (!*v || (*v)->type != REG_SZ || !ascii_iequal(utf16le_text((*v)->data), text)) return unrecognized;
  }
  auto loc_value = optional_value(key, "InstallLocation");
  if (!loc_value) return fail(loc_value.error());
  if (!*loc_value || (*loc_value)->type != REG_SZ) return unrecognized;
  std::string location = utf16le_text((*loc_value)->data);
  // A location wrapped in double quotes is unwrapped before it is checked.
  if (location.size() >= 2 && location.front() == '"' && location.back() == '"') {
    location = location.substr(1, location.size() - 2);
  }
  // The location must be absolute and free of quote, NUL, CR and LF characters. The explicit
  // length 4 keeps the embedded NUL in the set.
  if (location.empty() || location.front() != '/' ||
      location.find_first_of(std::string_view("\"\0\r\n", 4)) != std::string::npos) {
    return unrecognized;
  }
  // A legacy key's UninstallString is the quoted "uninstall" file inside the folder itself, for
  // example "\"/opt/t/uninstall\"" for /opt/t.
  std::string command = "\"" + join_path(location, "uninstall") + "\"";
  auto uninstall = optional_value(key, "UninstallString");
  if (!uninstall) return fail(uninstall.error());
  if (*uninstall && (*uninstall)->type == REG_SZ && ascii_iequal(utf16le_text((*uninstall)->data), command)) {
    return ExistingRegistration{ExistingRegistration::Kind::Legacy, location};
  }
  return unrecognized;
}

// Recognizes our own half-written key: the exact name, an absolute folder or none yet, and an icon
// that is absent or exactly the quoted program path.
Res<bool> is_incomplete_registration(const RegKey& key) {
  // An earlier setup wrote the key value by value, the display values first; a run stopped among them left a
  // key with our name and folder but no check values.
  auto name = optional_value(key, "DisplayName");
  if (!name) return fail(name.error());
  if (!*name || (*name)->type != REG_SZ || utf16le_text((*name)->data) != "Tarnwick") return false;
  auto location = optional_value(key, "InstallLocation");
  if (!location) return fail(location.error());
  // A key stopped before InstallLocation was written still counts as ours.
  if (!*location) return true;
  if ((*location)->type != REG_SZ) return false;
  const std::string folder = utf16le_text((*location)->data);
  if (folder.empty() || folder.front() != '/') return false;
  auto icon = optional_value(key, "DisplayIcon");
  if (!icon) return fail(icon.error());
  return !*icon || ((*icon)->type == REG_SZ &&
                    utf16le_text((*icon)->data) == "\"" + join_path(folder, kProgramFileName) + "\"");
}

Res<std::optional<Registration>> read_registration(const Registry& registry) {
  auto key = registry.open_key(kUninstallKey);
  if (!key) {
    // A missing key means no registration and is not an error.
    if (key.error().not_found()) return std::optional<Registration>{};
    return fail(key.error());
  }
  CheckValues c;
  const std::pair<std::string_view, std::optional<RegValue>*> reads[] = {
      {"TarnwickManifestSha256", &c.manifest_sha}, {"TarnwickMaintenanceSha256", &c.maintenance_sha},
      {"TarnwickUninstallManifest", &c.snapshot},  {"TarnwickInstallRootId", &c.root_id},
      {"TarnwickInstallId", &c.install_id},        {"TarnwickManifestFileId", &c.manifest_file_id}};
  for (const auto& [name, slot] : reads) {
    auto v = optional_value(*key, name);
    if (!v) return fail(v.error());
    *slot = std::move(*v);
  }
  // With both hashes present the key must parse fully; a parse error gets a prefix.
  if (c.manifest_sha && c.maintenance_sha) {
    auto parsed = parse_registration(*key, c);
    if (!parsed) return fail("本版登记损坏。" + parsed.error().text);
    return std::optional<Registration>{std::move(*parsed)};
  }
  // No check value at all means the key is not a registration of this version, and the result is
  // always an error. The kIncompleteRegistration text is what recover_install matches to delete a
  // key its own run half-wrote.
  if (!c.manifest_sha && !c.maintenance_sha && !c.snapshot && !c.root_id && !c.install_id && !c.manifest_file_id) {
    auto ours = is_incomplete_registration(*key);
    if (!ours) return fail(ours.error());
    if (*ours) return fail(std::string(kIncompleteRegistration));
    auto kind = classify_existing_registration(*key);
    if (!kind) return fail(kind.error());
    return fail(existing_registration_error(*kind));
  }
  // Some check values present without both hashes counts as damage.
  return fail("本版登记损坏。安装登记缺少校验字段。");
}

// TarnwickManifestSha256 is placed after all other values except the optional snapshot.
std::vector<std::pair<std::string, RegValue>> registration_values(const Registration& reg) {
  const std::string& folder = reg.install_location;
  std::vector<std::pair<std::string, RegValue>> v = {
      {"DisplayName", reg_sz("Tarnwick")},
      {"DisplayIcon", reg_sz("\"" + join_path(folder, kProgramFileName) + "\"")},
      {"InstallLocation", reg_sz(folder)},
      {"NoModify", reg_dword(1)},
      {"NoRepair", reg_dword(1)},
  };
  auto maintenance = maintenance_file_path(folder, reg.maintenance_sha256);
  // When the path cannot be derived the command is built from an empty path; write_registration
  // checks this derivation before calling.
  std::string command = expected_command(maintenance ? *maintenance : std::string());
  v.emplace_back("UninstallString", reg_sz(command));
  v.emplace_back("QuietUninstallString", reg_sz(command + " /S"));
  v.emplace_back("TarnwickMaintenanceSha256", reg_sz(reg.maintenance_sha256));
  v.emplace_back("DisplayVersion", reg_sz(reg.display_version));
  if (reg.root) {
    auto b = file_id_bytes(*reg.root);
    v.emplace_back("TarnwickInstallRootId", reg_binary(b.data(), b.size()));
  }
  if (reg.owner) {
    v.emplace_back("TarnwickInstallId", reg_binary(reg.owner->install_id.data(), 16));
    auto b = file_id_bytes(reg.owner->manifest_file_id);
    v.emplace_back("TarnwickManifestFileId", reg_binary(b.data(), b.size()));
  }
  v.emplace_back("TarnwickManifestSha256", reg_sz(reg.manifest_sha256));
  if (reg.uninstall_snapshot) {
    v.emplace_back("TarnwickUninstallManifest", reg_binary(reg.uninstall_snapshot->data(), reg.uninstall_snapshot->size()));
  }
  return v;
}

Status write_registration(const Registry& registry, const std::optional<Registration>& verified,
                          const Registration& to_write, const std::optional<DataDirRequest>& data_dir) {
  if (auto bad = maintenance_file_path(to_write.install_location, to_write.maintenance_sha256); !bad) {
    return fail(bad.error());
  }
  // Creating: refused when a key exists or opening fails for any reason other than not-found.
  if (!verified) {
    if (auto key = registry.open_key(kUninstallKey); key || !key.error().not_found()) {
      return fail("an unverified uninstall registration already exists");
    }
    // The journal data folder is chosen before the key appears: a run killed in between leaves no registration,
    // and the next run makes the same choice again.
    std::function<Status()> choose;
    // With no data_dir request, choose stays empty and is passed as such.
    if (data_dir) {
      choose = [&]() { return configure_data_directory(registry, to_write.install_location, *data_dir); };
    }
    auto placed = registry.replace_key(kUninstallKey, registration_values(to_write), true, choose);
    // An EEXIST from replace_key gets the same refusal as an existing key.
    if (!placed && placed.error().sys == EEXIST) return fail("an unverified uninstall registration already exists");
    return placed;
  }
  // Updating: the location must be the same path, the key must still equal verified, and verified
  // must not carry an uninstall snapshot.
  if (!same_path(to_write.install_location, verified->install_location)) return fail(std::string(kChanged));
  auto now = read_registration(registry);
  if (!now) return fail(now.error());
  if (registration_changed(*now, *verified) || verified->uninstall_snapshot) return fail(std::string(kChanged));
  return registry.replace_key(kUninstallKey, registration_values(to_write));
}

// Stores the manifest bytes in the key once it is confirmed unchanged, then flushes. It returns
// verified with the snapshot added, so later registration_changed checks match the key as now
// written.
Res<Registration> save_uninstall_snapshot(const Registry& registry, const Registration& verified,
                                          std::string_view manifest_bytes) {
  auto now = read_registration(registry);
  if (!now) return fail(now.error());
  if (registration_changed(*now, verified)) return fail(std::string(kChanged));
  auto key = registry.open_key(kUninstallKey);
  if (!key) return fail(key.error());
  if (auto s = key->set("TarnwickUninstallManifest",
                        reg_binary(reinterpret_cast<const std::uint8_t*>(manifest_bytes.data()), manifest_bytes.size()));
      !s) {
    return fail(s.error());
  }
  if (auto s = key->flush(); !s) return fail(s.error());
  Registration out = verified;
  out.uninstall_snapshot = std::vector<std::uint8_t>(manifest_bytes.begin(), manifest_bytes.end());
  return out;
}

// Requires expected to carry a snapshot, so save_uninstall_snapshot must come first, and the key
// must be unchanged.
Status delete_registration(const Registry& registry, const Registration& expected) {
  auto now = read_registration(registry);
  if (!now) return fail(now.error());
  if (registration_changed(*now, expected) || !expected.uninstall_snapshot) {
    return fail("the uninstall registration changed during removal");
  }
  return registry.delete_key(kUninstallKey);
}

// An absent registration counts as changed. The location is compared with same_path, every other
// field exactly, the snapshot bytes included.
bool registration_changed(const std::optional<Registration>& now, const Registration& e) {
  if (!now) return true;
  return !same_path(now->install_location, e.install_location) || now->root != e.root || now->owner != e.owner ||
         now->manifest_sha256 != e.manifest_sha256 || now->display_version != e.display_version ||
         now->maintenance_sha256 != e.maintenance_sha256 || now->uninstall_snapshot != e.uninstall_snapshot;
}

}  // namespace tws
