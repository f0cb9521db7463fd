// The setup program's readers of what it finds on the disk: the install manifest and owner marker, the
// intent record of an interrupted install, the registration's values in the registry store, and the trailer
// that carries the installer's payload. Whatever they hold is read or refused, never a crash.
//
// The first byte picks the reader. For the registration the rest is a list of values, each as one byte of
// name length, the name, one byte of type, two bytes (little-endian) of data length and the data; they are
// written as the store's value files of the uninstall key before it is read.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "bootstrap.hpp"
#include "intent.hpp"
#include "records.hpp"
#include "registration.hpp"
#include "registry.hpp"
#include "semver.hpp"

namespace {

namespace fs = std::filesystem;

// One scratch store for the whole run, its uninstall key emptied before each input.
const fs::path& store_root() {
  static const fs::path root = [] {
    char pattern[] = "/tmp/tw-fuzz-registry-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return fs::path(made);
  }();
  return root;
}

void read_registration(std::string_view rest) {
  const tws::Registry registry(store_root().string());
  auto key = registry.create_key(tws::kUninstallKey);
  if (!key) return;
  const fs::path folder = key->first.folder();
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) fs::remove_all(item.path(), ec);
  while (rest.size() >= 4) {
    const std::size_t name_size = static_cast<std::uint8_t>(rest[0]);
    if (rest.size() < 1 + name_size + 3) break;
    const std::string_view name = rest.substr(1, name_size);
    const auto type = static_cast<std::uint8_t>(rest[1 + name_size]);
    const std::size_t data_size = static_cast<std::uint8_t>(rest[2 + name_size]) |
                                  (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[3 + name_size])) << 8);
    const std::string_view data = rest.substr(4 + name_size, data_size);
    rest.remove_prefix(std::min(rest.size(), 4 + name_size + data_size));
    if (name.empty() || name.find('\0') != std::string_view::npos) continue;
    std::ofstream out(folder / tws::registry_value_file_name(name), std::ios::binary | std::ios::trunc);
    const char type_bytes[4] = {static_cast<char>(type), 0, 0, 0};
    out.write(type_bytes, 4);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  (void)tws::read_registration(registry);
  (void)tws::classify_existing_registration(key->first);
}

// The payload's trailer at the end of a program file: the bytes as that file.
void read_trailer(std::string_view bytes) {
  const int fd = ::memfd_create("tw-fuzz-program", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    (void)tws::find_payload_in("/proc/self/fd/" + std::to_string(fd));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)tws::deserialize_manifest(rest);
      (void)tws::deserialize_install_marker(rest);
      (void)tws::parse_version(rest);
      break;
    case 1:
      (void)tws::parse_intent(rest);
      break;
    case 2:
      read_registration(rest);
      break;
    default:
      read_trailer(rest);
      break;
  }
  return 0;
}
