/*
 * Finds, creates, switches and retires the data generations of a data directory.
 * active_generation_dir reads the marker; when the marker is missing, it adopts a lone complete
 * generation through write_active_marker. create_generation_dir hands out a GenerationDir guard
 * that deletes its folder unless kept. remove_retired_data then deletes the root layout or other
 * generations, matched by device and inode identity rather than by name. File-system failures
 * become IoError values whose text names the path through quoted_path, and removal failures are
 * only printed.
 */
#include "data_dir/generations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf16.hpp"

namespace tw {

namespace {

// stat follows links, so a link to a regular file counts; any stat failure, including a missing
// path, answers false.
bool is_regular_file_following(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory_following(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Errors of the system or generic category keep their errno-based kind through
// IoError::from_errno; any other category keeps only its message text.
IoError io_error_of(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return IoError::from_errno(ec.value());
  }
  return IoError::other(ec.message());
}

std::string quoted_path(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : path.native()) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// The complete generations in `data_dir` while the root layout has no database: the shape a lost marker leaves
// behind. Sorted by name.
std::vector<std::filesystem::path> orphaned_complete_generations(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> found;
  // A root database means the root layout is live, so no generation counts as orphaned and the
  // list stays empty.
  if (is_regular_file_following(data_dir / kJournalDatabaseFileName)) return found;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir, ec);
  // A listing error, at the start or while stepping, ends the loop quietly with what was found so
  // far; the sort makes the result independent of directory order.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_generation_dir_name(name) && is_complete_generation(it->path())) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Device and inode of a folder, links followed: what "the same folder" means when data is about to be removed.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// Any stat failure, such as a dangling link, yields none.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FolderIdentity{st.st_dev, st.st_ino};
}

// Each failed unlink goes to report_retired_data_error, which is silent for not-found, so absent
// -wal, -shm or -journal files print nothing.
void remove_root_layout(const std::filesystem::path& data_dir) {
  for (std::string_view file : kRootDatabaseFiles) {
    if (::unlink((data_dir / file).c_str()) != 0) report_retired_data_error(IoError::from_errno(errno));
  }
  std::error_code ec;
  std::filesystem::remove_all(data_dir / kAttachmentsDirName, ec);
  if (ec) report_retired_data_error(io_error_of(ec));
}

}  // namespace

// The parse-and-reprint comparison admits only text identical to uuid_text's own output, so a
// spelling parse_uuid accepts but would print differently is refused.
bool is_generation_dir_name(std::string_view name) {
  if (!name.starts_with(kGenerationPrefix)) return false;
  std::string_view id = name.substr(kGenerationPrefix.size());
  auto parsed = parse_uuid(id);
  return parsed && uuid_text(*parsed) == id;
}

bool is_complete_generation(const std::filesystem::path& folder) {
  return is_regular_file_following(folder / kJournalDatabaseFileName) &&
         is_directory_following(folder / kAttachmentsDirName);
}

// Giving the moved-from object keep_ = true and an empty path makes its destructor a no-op, so the
// folder is removed at most once.
GenerationDir::GenerationDir(GenerationDir&& other) noexcept
    : path_(std::move(other.path_)), keep_(std::exchange(other.keep_, true)) {
  other.path_.clear();
}

// A kept or moved-from guard does nothing; removal errors are dropped because a destructor has no
// way to report them.
GenerationDir::~GenerationDir() {
  if (keep_ || path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

IoResult<GenerationDir> create_generation_dir(const std::filesystem::path& parent, const Clock& clock) {
  std::filesystem::path base = parent;
  // A relative parent is made absolute here, so the guard's later removal does not depend on what
  // the current directory is at that time.
  if (base.is_relative()) {
    std::error_code ec;
    base = std::filesystem::current_path(ec) / parent;
    if (ec) return io_fail(io_error_with_path(io_error_of(ec), parent));
  }
  std::filesystem::path folder = base / (std::string(kGenerationPrefix) + new_uuid_v7_text(clock));
  // mkdir creates no parents: an existing name fails with EEXIST and a missing parent with ENOENT,
  // and no guard is made, so nothing gets removed.
  if (::mkdir(folder.c_str(), 0700) != 0) return io_fail(io_error_with_path(IoError::from_errno(errno), folder));
  return GenerationDir(std::move(folder));
}

Result<std::filesystem::path> active_generation_dir(const std::filesystem::path& data_dir) {
  auto content = read_whole_file(data_dir / kActiveMarkerName, FollowLinks::Yes);
  if (!content) {
    // Only a missing marker leads to the orphan search; any other read error is returned as is.
    if (!content.error().is_not_found()) return fail(content.error().to_app_error());
    const auto orphans = orphaned_complete_generations(data_dir);
    // No orphaned generation: the root layout is active, which is also the case for a fresh, empty
    // directory.
    if (orphans.empty()) return data_dir;
    if (orphans.size() > 1) {
      std::string names;
      for (const auto& orphan : orphans) names += (names.empty() ? "" : "、") + orphan.filename().string();
      return fail(AppError::internal("数据目录缺少活动数据标记 .tw-active，且有多个完整的数据副本：" + names +
                                     "。无法确定使用哪一个，请只保留正确的副本后重新启动。"));
    }
    // One complete generation and nothing else: the marker was lost. Adopting that generation is the only
    // reading that keeps the journal; an empty root journal beside it would hide it.
    const std::string name = orphans.front().filename().string();
    // The marker is written before the folder is returned, so the next start reads it instead of
    // searching again; failing to write it fails the whole call.
    if (auto written = write_active_marker(data_dir, name); !written) return fail(written.error());
    std::fprintf(stderr, "the active data generation marker was missing: adopted the only complete generation %s\n",
                 quoted_path(orphans.front()).c_str());
    return orphans.front();
  }
  // The content is compared exactly, so a marker with a trailing line break fails the
  // generation-name check.
  if (!is_valid_utf8(*content)) return fail(AppError::io("stream did not contain valid UTF-8"));
  if (!is_generation_dir_name(*content)) return fail(AppError::internal("invalid active data generation"));
  std::filesystem::path folder = data_dir / *content;
  if (!is_complete_generation(folder)) return fail(AppError::internal("active data generation is incomplete"));
  return folder;
}

Status write_active_marker(const std::filesystem::path& data_dir, std::string_view name,
                           const FolderFlush& flush_folder) {
  // Writing and syncing precede the rename so the new content is on disk before any reader can see
  // it under the marker's name.
  auto pending = PendingFile::create(data_dir);
  if (!pending) return fail(pending.error().to_app_error());
  if (auto written = pending->write_all(name); !written) {
    return fail(io_error_with_path(written.error(), pending->path()).to_app_error());
  }
  if (auto synced = pending->sync(); !synced) return fail(synced.error().to_app_error());
  if (auto moved = pending->rename_to(data_dir / kActiveMarkerName); !moved) {
    return fail(moved.error().to_app_error());
  }
  // From the rename on, the marker names the new generation: the switch is done, whatever the flush says.
  // Reporting failure now would make callers release the generation the marker names.
  if (auto flushed = flush_folder(data_dir); !flushed) {
    std::fprintf(stderr, "the active data generation marker was switched, but its folder could not be flushed: %s\n",
                 flushed.error().text().c_str());
  }
  return {};
}

void remove_retired_data(const std::filesystem::path& data_dir, const std::filesystem::path& active_folder) {
  // Names can lie (a generation name that is a link to another generation or to the data directory itself),
  // so the active folder is recognised by its identity, links followed. Without an identity nothing is removed.
  const auto active = folder_identity(active_folder);
  const auto root = folder_identity(data_dir);
  if (!active || !root) {
    std::fprintf(stderr, "kept retired data: the active folder %s cannot be identified\n",
                 quoted_path(active_folder).c_str());
    return;
  }
  // When the data directory itself is the active folder, its root database and attachments are
  // live and stay; otherwise they are deleted first.
  bool root_active = *active == *root;
  if (!root_active) remove_root_layout(data_dir);
  // Checked after the root removal but only consulted when the root is active, where nothing was
  // removed.
  bool root_has_database = is_regular_file_following(data_dir / kJournalDatabaseFileName);

  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& item = it->path();
    std::string name = item.filename().string();
    // Names that are not UTF-8 or not exact generation names are never touched.
    if (!is_valid_utf8(name) || !is_generation_dir_name(name)) continue;
    // Compares optionals: an item whose identity cannot be read differs from the engaged active
    // identity and so goes on to removal.
    if (folder_identity(item) == active) continue;
    if (root_active && !root_has_database && is_complete_generation(item)) {
      // Without a root database this may be the only copy of the journal, its marker lost: keep it.
      std::fprintf(stderr, "kept data generation %s: it holds a complete journal and no root database exists\n",
                   quoted_path(item).c_str());
      continue;
    }
    std::error_code removal;
    // remove_all removes a link itself, not what it points to, so a generation name that links
    // elsewhere only loses the link.
    std::filesystem::remove_all(item, removal);
    if (removal) report_retired_data_error(io_error_of(removal));
  }
}

void report_retired_data_error(const std::optional<IoError>& error) {
  if (!error || error->is_not_found()) return;
  std::fprintf(stderr, "could not remove retired data: %s\n", error->text().c_str());
}

// For example, the text "denied" and the path /data/a give denied at path "/data/a", with the
// error kind unchanged.
IoError io_error_with_path(const IoError& error, const std::filesystem::path& path) {
  return error.with_text(error.text() + " at path " + quoted_path(path));
}

std::optional<IoError> io_error_with_path(const std::optional<IoError>& error, const std::filesystem::path& path) {
  if (!error) return std::nullopt;
  return io_error_with_path(*error, path);
}

}  // namespace tw
