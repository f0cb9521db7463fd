#pragma once
// Data generations: a data directory keeps the journal database and its attachments either directly (the root
// layout) or in one of several generation folders ".tw-data-<uuid>", of which the marker ".tw-active" names
// the active one. A restore or a directory move fills a new generation beside the old one and switches by
// replacing the marker; the old copy is removed later as retired data. These functions take no lock: callers
// hold the storage lock of the data directory.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "platform/atomic_file.hpp"
#include "platform/io_error.hpp"

namespace tw {

inline constexpr std::string_view kActiveMarkerName = ".tw-active";
inline constexpr std::string_view kGenerationPrefix = ".tw-data-";
inline constexpr std::string_view kJournalDatabaseFileName = "tarnwick.sqlite3";
inline constexpr std::string_view kAttachmentsDirName = "attachments";
// The root layout's database files, in the order they are retired.
inline constexpr std::string_view kRootDatabaseFiles[] = {"tarnwick.sqlite3", "tarnwick.sqlite3-wal",
                                                          "tarnwick.sqlite3-shm", "tarnwick.sqlite3-journal"};

// ".tw-data-" followed by a UUID in canonical 36-character lower-case hyphenated form (any version).
bool is_generation_dir_name(std::string_view name);

// Its "tarnwick.sqlite3" is a regular file and its "attachments" a directory (links followed).
bool is_complete_generation(const std::filesystem::path& folder);

// The guard of a newly created generation folder. Destroyed without `keep`, it removes the folder with
// everything in it (a failure of that removal is ignored); after `keep` the caller owns the folder for good.
class GenerationDir {
 public:
  GenerationDir(GenerationDir&& other) noexcept;
  GenerationDir& operator=(GenerationDir&&) = delete;
  GenerationDir(const GenerationDir&) = delete;
  GenerationDir& operator=(const GenerationDir&) = delete;
  ~GenerationDir();

  const std::filesystem::path& path() const { return path_; }
  // The folder's name, ".tw-data-<uuid>": what the marker holds.
  std::string name() const { return path_.filename().string(); }
  void keep() { keep_ = true; }
  bool kept() const { return keep_; }

 private:
  friend IoResult<GenerationDir> create_generation_dir(const std::filesystem::path&, const Clock&);
  explicit GenerationDir(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  bool keep_ = false;
};

// Creates ".tw-data-" + a new version 7 UUID in `parent` (a relative parent counts from the current
// directory) as a single, empty folder (0700): the parent must exist and the name must be new. The error
// keeps the system's kind and names the folder's path as `io_error_with_path` does.
IoResult<GenerationDir> create_generation_dir(const std::filesystem::path& parent,
                                              const Clock& clock = system_clock());

// The active folder: the generation the marker names, or the data directory itself without a marker.
// IO when the marker exists but cannot be read or is not UTF-8; INTERNAL "invalid active data generation"
// when its exact content is not a generation name; INTERNAL "active data generation is incomplete" when that
// generation is not complete. Without a marker, when the root layout holds no database file but complete
// generations exist (a lost marker; opening the root layout would create an empty journal beside the real one):
// exactly one is adopted (the marker is written naming it, with a line on standard error); with more than one,
// INTERNAL with a Chinese text that names them, and nothing is written.
Result<std::filesystem::path> active_generation_dir(const std::filesystem::path& data_dir);

using FolderFlush = std::function<IoStatus(const std::filesystem::path&)>;

// Makes `name` the whole content of ".tw-active" (no line break) by one atomic replacement through a
// temporary ".tmpXXXXXX" file in the data directory; the temporary file never outlives a failure and the old
// marker stays as it was unless the rename happened. Returns IO when the marker was not switched. Once the
// rename has happened the switch counts as done: a failing flush of the folder (`flush_folder`, injectable
// for tests) is reported on standard error only.
Status write_active_marker(const std::filesystem::path& data_dir, std::string_view name,
                           const FolderFlush& flush_folder = sync_folder);

// Removes what the active folder made obsolete: with a generation active, the root layout's database files
// and "attachments"; then every generation folder other than the active one. "The active one" and "the root
// layout is active" are decided by identity (device and inode, links followed), never by name, so a generation
// name that is a link to the data directory or to another generation removes no live data; when the active
// folder cannot be identified nothing is removed. Nothing else is touched.
// Failures are only reported (one standard-error line each, not-found ones silent); a data directory that
// cannot be listed is skipped without a report. While the root layout is active but holds no database file,
// a complete generation folder is never removed: it is left in place with one standard-error line.
void remove_retired_data(const std::filesystem::path& data_dir, const std::filesystem::path& active_folder);

// Writes "could not remove retired data: {text}" to standard error unless the error is none or not-found.
void report_retired_data_error(const std::optional<IoError>& error);

// The error with the display text "{text} at path {quoted path}" (path between double quotes, backslashes and
// quotes escaped), same kind; none stays none.
IoError io_error_with_path(const IoError& error, const std::filesystem::path& path);
std::optional<IoError> io_error_with_path(const std::optional<IoError>& error, const std::filesystem::path& path);

}  // namespace tw
