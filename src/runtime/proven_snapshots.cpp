#include "runtime/proven_snapshots.hpp"

#include <algorithm>

namespace tw {

bool ProvenSnapshots::contains(std::string_view manifest_sha256) const {
  std::lock_guard lock(mutex_);
  return std::find(digests_.begin(), digests_.end(), manifest_sha256) != digests_.end();
}

void ProvenSnapshots::add(std::string manifest_sha256) {
  std::lock_guard lock(mutex_);
  if (std::find(digests_.begin(), digests_.end(), manifest_sha256) != digests_.end()) return;
  if (digests_.size() == kKept) digests_.pop_front();
  digests_.push_back(std::move(manifest_sha256));
}

}  // namespace tw
