#pragma once
// Moving the journal to another folder. The move is a copy: the active generation's database (compacted by
// SQLite) and its attachment files go into a new generation inside the chosen folder, the copy is proven, the
// folder's ".tw-active" is written and only then the registry value "DataDirectory" is pointed at the folder.
// The old data directory is never changed. Whoever asked for the move restarts the program afterwards.
//
// Locks, in this order: `Db`'s move-pending flag (an atomic swap, so two moves never overlap and every journal
// command that checks the flag from that moment on refuses), the storage lock exclusively, the `Db` mutex.
// Both locks are held to the end and released mutex first. A failed move removes what it created and clears
// the flag; a successful one leaves the flag set for the rest of the process.
//
// A move cut off by a crash or a power cut cannot clean up after itself, so before it creates anything in the
// target it records its intent in the data directory (".tw-move-intent": the final target, whether the move
// created that folder, and the new generation's name once it exists). The record goes when the move ends
// either way. One still there at the next start, or at the next move, means the move was cut off:
// `recover_interrupted_move` then removes what that move made in its target and nothing else.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/storage.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "platform/registry_store.hpp"

namespace tw {

inline constexpr std::string_view kMoveLogFileName = "tw-data-dir.log";
inline constexpr std::string_view kMoveIntentFileName = ".tw-move-intent";

// What the move writes outside the journal.
struct MoveSettings {
  // The store that receives "DataDirectory"; without one the move fails at that step and is undone.
  const RegistryStore* registry = nullptr;
  // The move log; each successful move appends one line. Empty: no log.
  std::filesystem::path log_file;
  // Tells the path rule whether a folder lies on a network file system.
  FsTypeProbe probe = probe_fs_type;
  // Where a failure to write the log is reported; standard error when none.
  std::ostream* diagnostics = nullptr;
};

// Moves the journal of `db` into the folder `target` (the user's text) and answers the folder the program
// opens after the restart (canonical). Refusals:
//   CONFLICT "无法迁移到 {target}：正在迁移数据目录或等待重启。" when a move is already pending (the flag stays);
//   INVALID_INPUT "数据目录必须是有效的本地盘符绝对路径：{}" (the path rule), "目标目录没有父目录：{}",
//   "不能选择当前数据目录、其父目录或其子目录：{}" (the data directory, a folder inside it or one of its
//   ancestors, judged by file identity), "目标数据目录必须为空：{}" (an existing folder must be empty),
//   "不能将磁盘根目录设为数据目录：{}";
//   IO "无法迁移数据到 {target}：{detail}" for every other failure, the detail followed by
//   "；清理此次迁移文件时出错：{}" for each clean-up step that failed as well.
// `clock` names the new generation and stamps the log line.
Result<std::filesystem::path> move_data_directory(Db& db, std::string_view target, const MoveSettings& settings,
                                                  const Clock& clock);

// Clears what a move from this data directory left when it was cut off, under the storage lock (taken
// exclusively here). With the intent record present: when `registry` names the recorded target, the move had
// switched and only the record goes; otherwise the recorded generation folder in the target (never a link),
// the target's ".tw-active" or a ".tmpXXXXXX" file when it holds exactly that generation's name, an empty
// generation folder made before the record named it, and the target folder itself when the move created it
// and it is empty again are removed, then the record. A removal that fails keeps the record for the
// next try and is reported on standard error; nothing here fails the caller.
void recover_interrupted_move(Db& db, const RegistryStore* registry);

// The move log's place: the user's Temp folder, or the system's temporary folder when that cannot be
// determined.
std::filesystem::path move_log_path(const Environment& env);

// "{unix ms} data directory migration complete" and a line feed.
std::string move_log_line(std::int64_t unix_ms);

}  // namespace tw
