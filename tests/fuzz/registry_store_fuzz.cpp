// The registry store's value files as the program reads them (the data directory's setting, the appearance
// values, the system's version): any file content is read or refused, never a crash.
//
// The first byte picks the value; the rest is that value file's content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "data_dir/data_directory.hpp"
#include "platform/registry_readers.hpp"
#include "platform/registry_store.hpp"

namespace {

namespace fs = std::filesystem;

struct Place {
  std::string_view key;
  std::string_view value;
};

// Values the program reads, by their keys under HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE.
constexpr Place kPlaces[] = {
    {"Software\\Tarnwick", tw::kDataDirectoryValueName},
    {tw::kPersonalizeKeyPath, "AppsUseLightTheme"},
    {tw::kPersonalizeKeyPath, "EnableTransparency"},
    {tw::kWindowsVersionKeyPath, "CurrentBuildNumber"},
};

const fs::path& store_root() {
  static const fs::path root = [] {
    char pattern[] = "/tmp/tw-fuzz-store-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Place& place = kPlaces[data[0] % std::size(kPlaces)];
  const tw::RegistryStore store(store_root());
  const tw::RegistryHive hive = place.key == tw::kWindowsVersionKeyPath ? tw::RegistryHive::LocalMachine
                                                                        : tw::RegistryHive::CurrentUser;
  auto key = store.create_key(hive, place.key);
  if (!key) return 0;
  const fs::path file = key->folder() / tw::registry_value_file_name(place.value);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  (void)key->query_value(place.value);
  (void)tw::read_registry_string(*key, place.value);
  (void)tw::read_personalize_dword(store, place.value);
  (void)tw::windows_build_number(store);
  (void)tw::read_data_directory_setting(store, store_root() / "default",
                                        [](const fs::path&) -> tw::IoResult<tw::FsType> { return tw::FsType{}; });
  std::error_code ignored;
  fs::remove(file, ignored);
  return 0;
}
