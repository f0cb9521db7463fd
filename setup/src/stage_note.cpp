/*
 * Writes a one-line note file into a stage folder, after checking that the stage folder sits
 * directly inside the wrapper's Temp folder. The file is created exclusively, so an existing note
 * fails with EEXIST.
 */
#include "stage_note.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "files.hpp"
#include "text.hpp"

namespace tws {

Status write_stage_note(std::string_view journal_dir, std::string_view stage_dir, std::string_view wrapper_temp,
                        std::string_view name, std::string_view text) {
  auto cp = open_checked_path(journal_dir, join_path(stage_dir, name), true);
  if (!cp) return fail(cp.error());
  std::error_code ec;
  std::string temp = std::filesystem::absolute(std::filesystem::path(std::string(wrapper_temp)), ec).string();
  if (ec) return fail(sys_error(ec.value()));
  auto temp_final = normalize_path(temp);
  if (!temp_final) return fail(temp_final.error());
  std::string holder = parent_path(cp->path);
  std::string holder_parent = parent_path(holder);
  // With wrapper_temp "/tmp/w", the note "/tmp/w/stage/setup-error.txt" passes because its
  // folder's parent is "/tmp/w"; a note that is deeper or elsewhere is refused.
  if (holder.empty() || holder_parent.empty() || !same_path(holder_parent, *temp_final)) {
    return fail("setup stage is outside the wrapper temp directory");
  }
  if (cp->parent_fd < 0) return fail_errno(ENOENT);
  int fd = ::openat(cp->parent_fd, cp->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  UniqueFd file(fd);
  // The bytes FF FE are U+FEFF in little-endian order, and no NUL follows the text.
  std::vector<std::uint8_t> bytes = {0xFF, 0xFE};
  auto body = utf16le_bytes(single_line(text), false);
  bytes.insert(bytes.end(), body.begin(), body.end());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tws
