/*
 * Finds the data directory from the HKCU value under registry_key_path, or creates and uses the
 * default folder under roaming app data when the key or value is missing. A configured path passes
 * validate_data_directory_path twice, once as read and once after canonical_data_directory
 * resolves it with final_path, and it must then stat as a directory. Failures come back as
 * user-facing message text.
 */
#include "data_dir/data_directory.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/unicode_text.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry_readers.hpp"
#include "platform/utf16.hpp"

namespace tw {

namespace {

std::string rule_failure_text(std::string_view text) {
  return "数据目录必须是有效的本地盘符绝对路径：" + std::string(text);
}

std::string registry_read_failure(std::string_view reason) {
  return "无法读取 HKCU\\" + std::string(registry_key_path()) + " 中的 " + std::string(kDataDirectoryValueName) +
         "：" + std::string(reason);
}

}  // namespace

std::string_view registry_key_path() { return "Software\\Tarnwick"; }

IoResult<std::filesystem::path> default_data_directory(const Environment& env, std::string_view app_identifier) {
  auto roaming = roaming_app_data_dir(env);
  if (!roaming) return roaming;
  return *roaming / std::string(app_identifier);
}

std::expected<std::filesystem::path, std::string> validate_data_directory_path(std::string_view text,
                                                                               const FsTypeProbe& probe) {
  if (auto accepted = posix_data_directory_path(text, probe)) return *accepted;
  return std::unexpected(rule_failure_text(text));
}

IoResult<std::filesystem::path> canonical_data_directory(const std::filesystem::path& path,
                                                         const FsTypeProbe& probe) {
  // The path rules are applied to the resolved text as well as to the input, so a resolved form
  // that breaks them is refused.
  auto resolved = final_path(path);
  if (!resolved) return resolved;
  const std::string& text = resolved->native();
  if (!is_valid_utf8(text)) return io_fail(IoError::invalid_input("无法表示目录路径"));
  auto accepted = validate_data_directory_path(text, probe);
  if (!accepted) return io_fail(IoError::invalid_input(accepted.error()));
  struct stat st{};
  if (::stat(accepted->c_str(), &st) != 0) return io_fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return io_fail(IoError::invalid_input("该路径不是目录"));
  return *accepted;
}

std::expected<std::filesystem::path, std::string> read_data_directory_setting(
    const RegistryStore& registry, const std::filesystem::path& default_folder, const FsTypeProbe& probe) {
  IoResult<RegistryValue> value = [&]() -> IoResult<RegistryValue> {
    auto key = open_registry_key(registry, RegistryHive::CurrentUser, registry_key_path());
    if (!key) return std::unexpected(key.error());
    return query_registry_value(*key, kDataDirectoryValueName);
  }();

  // Any not-found error, for the key or for the value, falls back to the default folder, and other
  // read errors are reported; the default folder is created but not passed through the path rules.
  if (!value) {
    if (!value.error().is_not_found()) return std::unexpected(registry_read_failure(value.error().text()));
    if (auto made = create_private_dirs(default_folder); !made) {
      return std::unexpected("无法创建默认数据目录 " + default_folder.string() + "：" + made.error().text());
    }
    return default_folder;
  }

  // REG_SZ data is UTF-16LE, so an odd byte count cannot be made of whole code units.
  if (value->type != REG_SZ || value->data.size() % 2 != 0) {
    return std::unexpected(registry_read_failure("需要 REG_SZ 路径"));
  }
  std::vector<std::uint16_t> units = utf16le_units(value->data);
  // One terminating NUL is dropped before utf16_to_utf8_strict converts the units.
  if (!units.empty() && units.back() == 0) units.pop_back();
  auto text = utf16_to_utf8_strict(units);
  if (!text) return std::unexpected(registry_read_failure(text.error()));

  auto accepted = validate_data_directory_path(*text, probe);
  if (!accepted) return std::unexpected(accepted.error());

  // A not-found result gets its own message asking to restore the disk or choose again; other
  // failures add the error text to that message.
  auto canonical = canonical_data_directory(*accepted, probe);
  if (canonical) return *canonical;
  if (canonical.error().is_not_found()) {
    return std::unexpected("找不到配置的数据目录 " + accepted->string() + "，请恢复该磁盘或重新选择。");
  }
  return std::unexpected("无法使用配置的数据目录 " + accepted->string() + "，请恢复该磁盘或重新选择。" +
                         canonical.error().text());
}

}  // namespace tw
