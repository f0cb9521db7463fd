#pragma once
// The intent record: what an install or uninstall is about to do, written before its first change and removed
// after its last, so that a run killed half way can be finished or rolled back by the next run of any mode.
//
// It lives in "<local application data>/tarnwick-setup/intent" (folder 0700, file 0600) and is replaced whole
// (a new file, flushed, renamed over the old one), so a reader sees one complete record or none. The text is
// one field list per line, fields separated by single spaces and percent-encoded (every byte outside
// "!".."~" and "%" itself), so any path fits:
//   tarnwick-setup-intent 1
//   operation install|uninstall
//   version <text>
//   folder <installation folder>
//   had-registration 0|1                  an installation was registered when the run began
//   created-folder 0|1                    the run creates the installation folder
//   manifest <sha256>                     install: the manifest being committed; uninstall: the one removed
//   stage <path>                          a staging folder (recorded before it is created)
//   maintenance <path> <seal>             a maintenance copy the run puts in place
//   move <from> <to> <seal> <0|1>         a planned move; 1 = a file of the old installation moved aside
//   remove <path> <seal>                  uninstall: a file removed after the registration (manifest, marker)
//   root <file id>                        uninstall: the installation folder's identity
// A seal is "<sha256>:<file id as 48 hex digits>"; a file id alone is the 48 hex digits.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "files.hpp"

namespace tws {

struct IntentFile {
  std::string path;
  Seal seal;
  bool operator==(const IntentFile&) const = default;
};

struct IntentMove {
  std::string from;
  std::string to;
  Seal seal;
  bool discard = false;
  bool operator==(const IntentMove&) const = default;
};

struct Intent {
  std::string operation;  // "install" or "uninstall"
  std::string version;
  std::string folder;
  bool had_registration = false;
  bool created_folder = false;
  std::string manifest_sha256;
  std::vector<std::string> stages;
  std::optional<IntentFile> maintenance;
  std::vector<IntentMove> moves;
  std::vector<IntentFile> removals;
  std::optional<FileId> root;
  bool operator==(const Intent&) const = default;
};

std::string serialize_intent(const Intent& intent);
Res<Intent> parse_intent(std::string_view text);
// Two seals name the same file when content and identity agree.
bool same_file(const Seal& a, const Seal& b);

// The record of one run at `path`, written and removed through the guarded file layer.
class IntentLog {
 public:
  IntentLog(std::string protected_dir, std::string path) : protected_(std::move(protected_dir)), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Replaces the record with `intent` (creating the folder when missing) and keeps it as the current one.
  Status write(const Intent& intent);
  Intent& current() { return current_; }
  Status rewrite() { return write(current_); }
  // Removes the record (its folder stays); a missing record is fine.
  Status remove();
  // The record a killed run left, or none; also deletes the temporary files of a killed write.
  Res<std::optional<Intent>> read_left_over();

 private:
  std::string protected_;
  std::string path_;
  Intent current_;
};

}  // namespace tws
