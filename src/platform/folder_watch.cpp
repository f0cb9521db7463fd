#include "platform/folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FolderWatch::FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void FolderWatch::watch(int slot, const std::filesystem::path& folder) {
  unwatch(slot);
  if (!fd_) {
    trusted_[slot] = false;
    return;
  }
  wd_[slot] = ::inotify_add_watch(fd_.get(), folder.c_str(), kMask);
  trusted_[slot] = wd_[slot] >= 0;
}

void FolderWatch::unwatch(int slot) {
  // Both slots may name one folder (the kernel then hands out one descriptor): keep it while the other uses it.
  if (wd_[slot] >= 0 && wd_[1 - slot] != wd_[slot]) (void)::inotify_rm_watch(fd_.get(), wd_[slot]);
  wd_[slot] = -1;
  trusted_[slot] = true;
}

FolderWatch::Look FolderWatch::look() {
  Look found;
  if (!fd_ || !trusted_[0] || !trusted_[1]) found.any = true;
  if (!fd_) return found;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) found.any = true;
      return found;
    }
    if (got == 0) return found;
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      found.any = true;
      if (event.len > 0) found.names.emplace_back(buffer + at + sizeof event);
      if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        // Lost events, or a watched folder that went away: nothing more is known, so everything may have changed.
        found.names.clear();
        found.names.emplace_back();
        for (int slot = 0; slot < 2; ++slot) {
          if (wd_[slot] == event.wd) trusted_[slot] = false;
        }
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
    if (static_cast<std::size_t>(got) < sizeof buffer / 2) return found;
  }
}

}  // namespace tw
