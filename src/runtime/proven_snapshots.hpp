#pragma once
// The manifest digests of archives whose snapshot database passed its verification in this process (the last
// few), kept by the `App` so that the restore of an archive its inspection just proved need not run the database
// check again. A digest names the manifest bytes, and the manifest names the snapshot's size and SHA-256: a read
// that proved the bytes it extracted against both has byte for byte the database already proven. What the
// database check depends on is only those bytes and that manifest. Safe to share between threads.
//
// The last inspection's proven database file is kept too (one at a time), so that the restore which follows
// need not read, hash and write the same bytes again. It is bound to what the inspection read: the manifest
// digest and the archive file's stamp taken when the archive was opened, before any byte was read (device,
// inode, size, modification and change times; any write to the file moves its change time, which no call can set
// back). `take` hands it over only to a read of the same digest from a file of the same stamp; anything else
// makes it stale, and it is deleted. The database file's own stamp is recorded as well, for the taker to compare
// before it trusts the file. The kept folder is removed when replaced, when found stale, and when this goes.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// What tells one version of a file from another without reading it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const struct stat& info);

// A proven snapshot database left on the disk by an inspection.
struct KeptSnapshot {
  std::string manifest_sha256;
  FileStamp archive;               // the archive as the inspection opened it
  std::filesystem::path folder;    // a scratch folder of its own, removed with it
  std::filesystem::path database;  // the proven file inside `folder`
  FileStamp database_stamp;        // that file right after its verification
};

class ProvenSnapshots {
 public:
  static constexpr std::size_t kKept = 8;

  ProvenSnapshots() = default;
  ProvenSnapshots(const ProvenSnapshots&) = delete;
  ProvenSnapshots& operator=(const ProvenSnapshots&) = delete;
  ~ProvenSnapshots();

  bool contains(std::string_view manifest_sha256) const;
  // Adds a digest (the oldest goes beyond `kKept`); one already there is not added twice.
  void add(std::string manifest_sha256);

  // Takes over `snapshot.folder` (the caller must no longer delete it), replacing the one kept before.
  void keep(KeptSnapshot snapshot);
  // The kept snapshot when it was proven under this digest from an archive of this stamp; the caller then owns
  // its folder. Whatever was kept is no longer kept afterwards: a snapshot that does not match is deleted.
  std::optional<KeptSnapshot> take(std::string_view manifest_sha256, const FileStamp& archive);
  // Whether the snapshot kept now lies in `folder`.
  bool keeps(const std::filesystem::path& folder) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> digests_;  // oldest first
  std::optional<KeptSnapshot> kept_;
};

}  // namespace tw
