/*
 * Decides whether a backup path given by the user may be used. is_backup_path_text_allowed applies
 * the text-only rules. validate_backup_path runs those rules first, then resolves the parent
 * folder to its final path and refuses a parent inside the data directory, except the
 * restore-snapshots folder under the read rules. Last, it lstats the name itself. The helpers
 * return string views into the caller's text, so what they return lives only as long as that text.
 */
#include "backup/backup_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "backup/backup_format.hpp"
#include "core/unicode_text.hpp"
#include "data_dir/interrupted_exports.hpp"
#include "db/tw_lower.hpp"
#include "platform/io_error.hpp"
#include "platform/paths.hpp"

namespace tw {

namespace {

constexpr std::string_view kTextRuleMessage = "select an absolute .tarnwick file path";
constexpr std::string_view kInsideMessage = "backup paths must be outside the app data directory";
constexpr std::string_view kNotRegularMessage = "the backup path must be a regular file";

// The pieces between separators, empty ones dropped.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs while start <= size so that the last piece is reached. For example "/a//b/" visits start
  // 0, 1, 3, 4 and 6 and keeps only "a" and "b".
  while (start <= text.size()) {
    const auto end = text.find_first_of(separators, start);
    const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

bool is_dot_piece(std::string_view piece) { return piece == "." || piece == ".."; }

bool has_backup_extension(std::string_view last_component) {
  const auto dot = last_component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;  // "name" or ".tarnwick": no extension
  const auto extension = last_component.substr(dot + 1);
  // The length is compared first, then each letter is folded by ASCII only. So "x.TarnWick"
  // matches and "x.tarnwicks" fails before the loop.
  if (extension.size() != kBackupExtension.size()) return false;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBackupExtension[i]) return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode_utf8_at(text, pos);
    // Counts C0 controls, DEL and the C1 range as control characters. It is only called after the
    // UTF-8 check in is_backup_path_text_allowed.
    if (decoded.value < 0x20 || (decoded.value >= 0x7F && decoded.value <= 0x9F)) return true;
    pos += decoded.length;
  }
  return false;
}

// The last component as given: the text after the last "/" (empty when the path ends in "/").
std::string_view last_component_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Unicode lower case of a path's text; a name that is not UTF-8 is compared as it is.
std::string lowered(const std::filesystem::path& path) {
  const std::string& text = path.native();
  auto lower = tw_lower_text(text);
  return lower ? *lower : text;
}

// Whether `folder` is `data_dir` or lies below it, ignoring letter case.
bool is_inside(const std::filesystem::path& folder, const std::filesystem::path& data_dir) {
  const std::string folder_text = lowered(folder);
  const std::string data_text = lowered(data_dir);
  const auto folder_parts = split_at(folder_text, "/");
  const auto data_parts = split_at(data_text, "/");
  // Compares whole components, so "/srv/database" is not inside "/srv/data". For example, data
  // "/home/u/Data" and folder "/home/u/data/x" lower to [home,u,data] and [home,u,data,x], a
  // prefix, so the folder counts as inside.
  if (folder_parts.size() < data_parts.size()) return false;
  for (std::size_t i = 0; i < data_parts.size(); ++i) {
    if (folder_parts[i] != data_parts[i]) return false;
  }
  return true;
}

}  // namespace

bool is_backup_path_text_allowed(std::string_view path) {
  if (!is_valid_utf8(path)) return false;
  if (!has_backup_extension(last_component_of(path))) return false;
  const auto components = split_at(path, "/");
  for (auto component : components) {
    if (is_dot_piece(component)) return false;
    if (component.find(':') != std::string_view::npos) return false;
  }
  if (!path.starts_with('/')) return false;
  if (has_control_character(path)) return false;
  // A second split that also cuts at backslashes, so "/a\..\b.tarnwick" is refused even though
  // splitting at "/" alone sees one harmless component.
  for (auto piece : split_at(path, "/\\")) {
    if (is_dot_piece(piece)) return false;
  }
  return true;
}

Result<std::filesystem::path> validate_backup_path(const std::filesystem::path& data_dir, std::string_view path,
                                                   BackupPathRules rules) {
  if (!is_backup_path_text_allowed(path)) return fail(invalid_input(kTextRuleMessage));

  const std::string_view last = last_component_of(path);
  // The parent keeps its trailing "/": "/home/u/b.tarnwick" gives "/home/u/". final_path then
  // resolves every link in it.
  std::string_view parent_text = path.substr(0, path.size() - last.size());
  if (parent_text.empty()) parent_text = "/";
  auto parent = final_path(std::filesystem::path(std::string(parent_text)));
  if (!parent) return fail(parent.error().to_app_error());
  // Only the parent is resolved; the last component stays as given, so a link at that name is seen
  // by lstat below rather than followed.
  std::filesystem::path checked = *parent / std::string(last);

  if (is_inside(*parent, data_dir)) {
    // The exception needs both the read rules and a parent equal to the restore-snapshots folder
    // itself; its subfolders stay refused.
    const bool safety_folder =
        rules == BackupPathRules::Read &&
        same_path_components(*parent, data_dir / std::string(kRestoreSnapshotsDirName));
    if (!safety_folder) return fail(invalid_input(kInsideMessage));
  }

  struct stat st{};
  if (::lstat(checked.c_str(), &st) != 0) {
    const int error = errno;
    // A missing name is accepted only for an export, which will create it. ENOENT under the read
    // rules, and any other errno, becomes an IO failure.
    if (rules == BackupPathRules::Export && error == ENOENT) return checked;
    return fail(AppError::io_errno(error));
  }
  // Besides folders and links, no device, pipe or socket either: an export renames over the name and a read
  // would block on a pipe.
  if (!S_ISREG(st.st_mode)) return fail(invalid_input(kNotRegularMessage));
  return checked;
}

}  // namespace tw
