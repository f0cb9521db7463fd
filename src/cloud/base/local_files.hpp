#pragma once
// The files of the private cloud folder: the one reader and the one writer, settings.json and session.bin.
// Every failure is IO with its fixed message; the system's own error is never shown. Callers hold the cloud
// lock (or run inside start-up, before it exists).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/base/errors.hpp"
#include "cloud/base/private_files.hpp"
#include "cloud/base/session_crypto.hpp"

namespace tw {

inline constexpr std::size_t kCloudFileLimit = 131072;
inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kSessionFileName = "session.bin";
inline constexpr std::string_view kCloudLockFileName = "cloud.lock";

// The file's bytes, none when it does not exist, or IO (also for more than 131072 bytes).
CloudResult<std::optional<std::vector<std::uint8_t>>> read_cloud_file(const std::filesystem::path& file);

// Replaces the file: ".tmp" + 6 random characters created exclusively in the same folder, write, flush, rename
// over the target, flush the folder. More than 131072 bytes: IO and nothing touched. On failure the temporary
// file is removed and the target is unchanged.
CloudStatusResult write_private_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

CloudStatusResult save_cloud_settings(const std::filesystem::path& dir, const Settings& settings);

// With a session: serialise, protect, write (both buffers wiped afterwards). Without: delete session.bin (a
// missing file is fine).
CloudStatusResult save_session_file(const std::filesystem::path& dir, const SessionProtector& protector,
                                    const Session* session);

// The outcome of reading session.bin at start.
struct SessionRead {
  std::optional<Session> session;
  bool unreadable = false;  // present but unreadable, failing authentication or not a Session
};
SessionRead read_session_file(const std::filesystem::path& dir, const SessionProtector& protector);

}  // namespace tw
