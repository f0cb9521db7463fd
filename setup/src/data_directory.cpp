/*
 * Decides where the journal data folder is recorded. configure first looks for journal data that
 * is already present, then validates and normalizes the requested folder, and then either deletes
 * the stored value (for the default folder) or creates the missing folders and writes the value.
 * Folders created along the way are recorded in CreatedDir entries, so a failed creation can
 * remove them again, deepest first. Every folder call is given the installation folder as the
 * folder it protects.
 */
#include "data_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crypto.hpp"
#include "faults.hpp"
#include "text.hpp"

namespace tws {

namespace {

constexpr std::string_view kEnterAbsolute = "Enter an absolute folder path on a local drive.";
constexpr std::string_view kOccupied = "The path is occupied by a file.";

bool same_folder(std::string_view a, std::string_view b) { return same_path(a, b); }

// Every failure of configure goes out through this wrapper, so the message always names the
// requested folder; the third field is left empty.
Error wrap(const DataDirRequest& request, const Error& e) {
  return Error{"无法设置日记数据目录 / Cannot set the journal data folder (" + request.folder + "): " + e.text, e.sys, {}};
}

// Existing journal data wins: when the default folder or the folder already stored holds data, the
// function returns success and changes nothing.
Status configure(const Registry& registry, std::string_view install_dir, const DataDirRequest& request) {
  auto default_holds = holds_journal_data(request.default_folder);
  if (!default_holds) return fail(default_holds.error());
  if (*default_holds) return {};

  bool had_value = false;
  // A missing key or value is not an error; it only means no folder is stored yet. Any other
  // registry error stops the run.
  if (auto key = registry.open_key(kAppKey)) {
    auto value = key->query(kDataDirectoryValue);
    if (value) {
      // A stored value is trusted only as REG_SZ that passes the same validation as a new request;
      // otherwise the run stops rather than overwrite it.
      if (value->type != REG_SZ) return fail("The existing DataDirectory value is not REG_SZ.");
      std::string stored = utf16le_text(value->data);
      if (auto valid = validate_data_directory(stored); !valid) return valid;
      auto holds = holds_journal_data(stored);
      if (!holds) return fail(holds.error());
      if (*holds) return {};
      // A stored folder without data is replaced below, and had_value remembers that there is a
      // value to delete if the request turns out to be the default folder.
      had_value = true;
    } else if (!value.error().not_found()) {
      return fail(value.error());
    }
  } else if (!key.error().not_found()) {
    return fail(key.error());
  }

  if (auto valid = validate_data_directory(request.folder); !valid) return valid;
  auto a = normalize_path(request.folder);
  if (!a) return fail(a.error());
  auto b = normalize_path(install_dir);
  if (!b) return fail(b.error());
  // Comparison is on normalized paths, so a request that reaches inside the installation folder
  // through a link is refused as well.
  if (path_starts_with(*a, *b)) return fail("Choose a folder outside the program installation folder.");
  auto d = normalize_path(request.default_folder);
  if (!d) return fail(d.error());

  // For the default folder, no value is written. The folder itself may be missing (its parent must
  // then allow creation) or must be an existing, unchanged and writable directory.
  if (same_folder(*a, *d)) {
    auto meta = metadata_if_exists(*d);
    if (!meta) return fail(meta.error());
    std::optional<InstallDir> pinned;
    if (!*meta) {
      std::string parent = parent_path(*d);
      if (parent.empty()) return fail("The default journal folder has no parent directory.");
      if (auto ok = require_creatable_dir(parent); !ok) {
        return fail("无法在父目录创建默认日记目录 / Cannot create the default journal folder under " + parent + ": " +
                    ok.error().text);
      }
    } else if (!S_ISDIR((*meta)->st_mode)) {
      return fail(std::string(kOccupied));
    } else {
      auto pin = check_data_directory_unchanged(*b, *d);
      if (!pin) return fail(pin.error());
      pinned = std::move(*pin);
      if (auto ok = probe_writable(*d); !ok) return ok;
    }
    // The key is opened again because the handle from the first lookup only lived inside that
    // if-statement.
    if (had_value) {
      auto key = registry.open_key(kAppKey);
      if (!key) return fail(key.error());
      if (auto removed = key->remove_value(kDataDirectoryValue); !removed) return removed;
    }
    return {};
  }

  // The normalized path, with links resolved, is validated again because normalization can turn a
  // valid request into a path that fails the rules.
  std::string s = *a;
  if (auto valid = validate_data_directory(s); !valid) return valid;
  std::vector<CreatedDir> created;
  // On failure, the folders created so far are removed, and any removal errors are joined to the
  // original error.
  if (auto made = create_data_directory(s, *b, created, registry); !made) {
    return fail(remove_created_data_dirs(created, made.error(), *b));
  }
  return {};
}

}  // namespace

Status configure_data_directory(const Registry& registry, std::string_view install_dir,
                                const DataDirRequest& request) {
  if (auto done = configure(registry, install_dir, request); !done) return fail(wrap(request, done.error()));
  return {};
}

Status validate_data_directory(std::string_view path) {
  // A path is refused when it is empty, is not absolute or is not valid UTF-8.
  if (path.empty() || path.front() != '/' || !is_valid_utf8(path)) return fail(std::string(kEnterAbsolute));
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return fail(std::string(kEnterAbsolute));
    // Since the text is valid UTF-8 by now, 0xC2 followed by a byte up to 0x9F encodes a C1
    // control character, for example C2 85 for U+0085.
    if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F) {
      return fail(std::string(kEnterAbsolute));
    }
  }
  // Splits the path on every slash, including a trailing one, so "/a/./b" yields the parts "",
  // "a", "." and "b" and is refused because of ".".
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "." || part == "..") return fail(std::string(kEnterAbsolute));
    i = j + 1;
  }
  if (on_network_file_system(path)) return fail(std::string(kEnterAbsolute));
  return {};
}

Res<bool> holds_journal_data(std::string_view folder) {
  // The folder counts as holding a journal if either name exists in it, whatever kind of entry it
  // is.
  for (std::string_view name : {"tarnwick.sqlite3", ".tw-active"}) {
    auto meta = metadata_if_exists(join_path(folder, name));
    if (!meta) return fail(meta.error());
    if (*meta) return true;
  }
  return false;
}

Status create_data_directory(std::string_view folder, std::string_view protected_dir,
                             std::vector<CreatedDir>& created, const Registry& registry) {
  // Walks up from the folder, collecting each missing path, until an existing ancestor is found;
  // that ancestor must be a directory. For "/h/u/a/b" with only "/h/u" present, missing holds
  // ".../b" and then ".../a".
  std::vector<std::string> missing;
  std::string cur(folder);
  for (;;) {
    auto meta = metadata_if_exists(cur);
    if (!meta) return fail(meta.error());
    if (!*meta) {
      missing.push_back(cur);
      std::string parent = parent_path(cur);
      // Stops at the root, where parent_path gives an empty or unchanged path.
      if (parent.empty() || parent == cur) break;
      cur = parent;
      continue;
    }
    if (!S_ISDIR((*meta)->st_mode)) return fail(std::string(kOccupied));
    break;
  }
  // Creates the folders outermost first with mode 0700, recording each one at once so that a later
  // failure can remove it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto dir = open_install_dir(protected_dir, *it, false, Disposition::Create, 0700);
    if (!dir) return fail(dir.error());
    created.push_back(CreatedDir{*it, std::move(*dir)});
  }
  std::optional<InstallDir> pinned;
  // When nothing was created, the existing folder's identity is checked instead, so a folder
  // swapped during setup is refused.
  if (created.empty() && !path_components(folder).empty()) {
    auto pin = check_data_directory_unchanged(protected_dir, folder);
    if (!pin) return fail(pin.error());
    pinned = std::move(*pin);
  }
  if (auto ok = probe_writable(folder); !ok) return ok;
  auto key = registry.create_key(kAppKey);
  if (!key) return fail(key.error());
  // The registry value is written only after the folder proved writable.
  return key->first.set(kDataDirectoryValue, reg_sz(folder));
}

Status probe_writable(std::string_view folder) {
  auto attempt = [&]() -> Status {
    if (auto stop = faults::stop_point("probe")) return fail(*stop);
    auto guid = new_guid_text();
    if (!guid) return fail(guid.error());
    // O_NOFOLLOW on the folder and on the probe file keeps the probe from writing through a
    // symbolic link.
    int dir = ::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return fail_errno(errno);
    UniqueFd d(dir);
    std::string name = ".tarnwick-write-probe-" + *guid + ".tmp";
    // The GUID in the name and O_EXCL make sure the probe never takes over an existing file.
    int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail_errno(errno);
    UniqueFd probe(fd);
    const char zero = 0;
    ssize_t n;
    do {
      n = ::write(fd, &zero, 1);
    } while (n < 0 && errno == EINTR);
    // errno is captured before unlinkat can overwrite it; a write that returns 0 bytes counts as
    // EIO.
    int err = n == 1 ? 0 : (n < 0 ? errno : EIO);
    ::unlinkat(dir, name.c_str(), 0);
    if (err != 0) return fail_errno(err);
    // Writing a file alone does not prove that subfolders can be made, so write and search
    // permission are also checked.
    return require_creatable_dir(folder);
  };
  if (auto ok = attempt(); !ok) {
    return fail("请确认当前用户可在此目录创建文件和子目录 / Allow the current user to create files and folders here: " +
                ok.error().text);
  }
  return {};
}

Status require_creatable_dir(std::string_view folder) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link to a directory is reported as occupied.
  if (::lstat(std::string(folder).c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kOccupied));
  // AT_EACCESS checks with the effective ids, which are the ids the later creation will run under.
  if (::faccessat(AT_FDCWD, std::string(folder).c_str(), W_OK | X_OK, AT_EACCESS) != 0) return fail_errno(errno);
  return {};
}

Res<InstallDir> check_data_directory_unchanged(std::string_view protected_dir, std::string_view folder) {
  auto found = read_dir_identity(protected_dir, folder);
  if (!found) return fail(found.error());
  // Finding no identity means the folder is no longer the one expected.
  if (!*found) return fail("The journal data folder changed during setup.");
  return std::move(**found);
}

Error remove_created_data_dirs(std::vector<CreatedDir>& created, Error failure, std::string_view protected_dir) {
  std::optional<Error> result = failure;
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    FileId id = it->dir.id;
    // Only the id is kept for the identity check; the held directory is replaced by an empty one
    // before the folder is removed.
    it->dir = InstallDir{};
    if (auto removed = remove_dir_if_unchanged(protected_dir, it->path, id); !removed) {
      result = join_errors(result, removed.error());
    }
  }
  created.clear();
  return *result;
}

}  // namespace tws
