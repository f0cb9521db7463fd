// The proof of a snapshot database, on its own: the bytes are the database a read archive would have written
// out, checked against the manifest of the seed archive (tests/fuzz/corpus/backup_reader/journal.tarnwick).
// Every database is proven or refused with an error, never a crash; the archive target reaches this step only
// when a mutated archive still holds a whole, unchanged-digest snapshot, which it hardly ever does.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/backup_format.hpp"
#include "backup/snapshot_verify.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "tw-fuzz-snapshot-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

// The seed archive's manifest: one entry with one picture, schema 3.
const tw::BackupManifest& seed_manifest() {
  static const tw::BackupManifest manifest = [] {
    tw::BackupManifest made;
    made.app_version = "0.2.0";
    made.schema_version = 3;
    made.exported_at = 1797205234500;
    made.entry_count = 1;
    made.attachment_count = 1;
    made.files = {
        tw::BackupFile{"tarnwick.sqlite3", 167936, "d462d62222a74e12a5cc0dc825d6ebc0e5f6872976d87a1362dd15571c48c2a6"},
        tw::BackupFile{"attachments/01a271c7-92db-7c06-abc2-66b5d69083ca.png", 29,
                       "1365029f2d10d4f38b478c2e227c28144e96b7ec2b72be74d61c833f7e6a84b6"}};
    return made;
  }();
  return manifest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path folder = work_dir() / "snapshot";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directory(folder);
  {
    std::ofstream out(folder / "tarnwick.sqlite3", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)tw::verify_snapshot_database(folder, seed_manifest());
  fs::remove_all(folder, ignored);
  return 0;
}
