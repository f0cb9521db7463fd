// The strict backup reader on any file: it reads the bytes as an archive to inspect (the snapshot extracted
// into a fresh scratch folder and verified), and must answer an error or an inspection, never crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/backup_reader.hpp"

namespace {

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-fuzz-backup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto archive = work_dir() / "archive.tarnwick";
  const auto target = work_dir() / "target";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ignored;
  std::filesystem::remove_all(target, ignored);
  std::filesystem::create_directory(target);
  (void)tw::read_backup(archive, target, std::nullopt);
  std::filesystem::remove_all(target, ignored);
  return 0;
}
