/*
 * Keeps, under one mutex, a bounded oldest-first list of proven manifest digests and a slot for a
 * single kept snapshot. `keep` fills the slot and `take` empties it, handing the snapshot back
 * only when the digest and archive stamp match. Any folder that is replaced, found stale or still
 * held at destruction is removed, and each removal happens after the lock is released.
 */
#include "runtime/proven_snapshots.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace tw {

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
  // For example, 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

void remove_folder(const std::optional<KeptSnapshot>& snapshot) {
  if (!snapshot) return;
  std::error_code ignored;
  std::filesystem::remove_all(snapshot->folder, ignored);
}

}  // namespace

FileStamp file_stamp(const struct stat& info) {
  return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

ProvenSnapshots::~ProvenSnapshots() { remove_folder(kept_); }

bool ProvenSnapshots::contains(std::string_view manifest_sha256) const {
  std::lock_guard lock(mutex_);
  return std::find(digests_.begin(), digests_.end(), manifest_sha256) != digests_.end();
}

void ProvenSnapshots::add(std::string manifest_sha256) {
  std::lock_guard lock(mutex_);
  if (std::find(digests_.begin(), digests_.end(), manifest_sha256) != digests_.end()) return;
  // With eight digests held, adding a ninth drops the oldest; a digest already present returns
  // before this step and keeps its place.
  if (digests_.size() == kKept) digests_.pop_front();
  digests_.push_back(std::move(manifest_sha256));
}

void ProvenSnapshots::keep(KeptSnapshot snapshot) {
  std::optional<KeptSnapshot> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(kept_, std::move(snapshot));
    // Keeping the same folder again must not delete it, since it is now the kept one.
    if (replaced && replaced->folder == kept_->folder) replaced.reset();
  }
  // Outside the lock: removing a folder of a gigabyte takes a while.
  remove_folder(replaced);
}

std::optional<KeptSnapshot> ProvenSnapshots::take(std::string_view manifest_sha256, const FileStamp& archive) {
  std::optional<KeptSnapshot> kept;
  {
    std::lock_guard lock(mutex_);
    // The slot is emptied before the comparison, so a mismatched snapshot is removed and a second
    // take finds nothing.
    kept = std::exchange(kept_, std::nullopt);
  }
  if (kept && kept->manifest_sha256 == manifest_sha256 && kept->archive == archive) return kept;
  // When nothing was kept, `remove_folder` returns at once.
  remove_folder(kept);
  return std::nullopt;
}

bool ProvenSnapshots::keeps(const std::filesystem::path& folder) const {
  std::lock_guard lock(mutex_);
  return kept_ && kept_->folder == folder;
}

}  // namespace tw
