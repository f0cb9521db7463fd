#pragma once
// The manifest digests of archives whose snapshot database passed its verification in this process (the last
// few), kept by the `App` so that the restore of an archive its inspection just proved need not run the database
// check again. A digest names the manifest bytes, and the manifest names the snapshot's size and SHA-256: a read
// that proved the bytes it extracted against both has byte for byte the database already proven. What the
// database check depends on is only those bytes and that manifest. Safe to share between threads.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace tw {

class ProvenSnapshots {
 public:
  static constexpr std::size_t kKept = 8;

  bool contains(std::string_view manifest_sha256) const;
  // Adds a digest (the oldest goes beyond `kKept`); one already there is not added twice.
  void add(std::string manifest_sha256);

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> digests_;  // oldest first
};

}  // namespace tw
