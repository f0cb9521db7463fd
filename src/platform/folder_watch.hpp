#pragma once
// Tells, for the price of one system call, whether names in a few folders may have changed since the last look:
// one inotify descriptor, read without blocking. Only changes of names count (created, deleted, moved in or out,
// a file closed after writing, the folder itself removed or moved); writes into files that stay open do not, so a
// database being written beside a watched name makes no noise.
//
// The kernel queues an event before the call that made the change returns. A look taken after a lock that the
// changer held while changing (and released after) therefore always sees that change.
//
// Not thread-safe: its owner serialises the looks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace tw {

class FolderWatch {
 public:
  // What a look found since the previous one.
  struct Look {
    bool any = false;  // some watched name may have changed (always true while the watch cannot be trusted)
    std::vector<std::string> names;  // the names that changed, as far as they are known
  };

  // The inotify descriptor; when it cannot be made every look answers `any` (the caller then checks the files).
  FolderWatch();

  // Watches `folder` under `slot` (0 or 1), replacing what the slot watched before. A folder that cannot be watched
  // leaves the watch untrusted until it is watched again successfully.
  void watch(int slot, const std::filesystem::path& folder);
  // Stops watching what `slot` watched.
  void unwatch(int slot);

  // Reads every pending event; an overflowed queue, a read failure or an untrusted watch counts as `any`.
  Look look();

 private:
  UniqueFd fd_;
  int wd_[2] = {-1, -1};
  bool trusted_[2] = {true, true};
};

}  // namespace tw
