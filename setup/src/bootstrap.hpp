#pragma once
// The bootstrap and payload packing. A packed program carries an installer payload as a trailer:
//   payload bytes, "TWPAYLD2", u32 type 10, u32 name 101, u32 language 0, u64 payload size (little-endian),
//   the payload's SHA-256 (32 bytes).
// `pack` appends or replaces it. The payload is checked against the digest before anything runs; a payload
// that does not match, an earlier trailer without a digest ("TWPAYLD1"), and bytes after the program's own ELF
// image without a trailer (a download cut short) are each refused with their own message, never taken for a
// plain program. A program that carries one is a bootstrap: it writes the payload into a new
// private folder (0700, owner checked) in the user Temp folder, checks the written file against the payload's
// digest through the descriptor it then starts (so what was checked is what runs), runs it with an argument
// vector and a private Temp folder, waits, removes the private folder (links removed themselves, never
// followed) and ends with the payload's exit code.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "env.hpp"
#include "error.hpp"

namespace tws {

inline constexpr std::string_view kPayloadCutShort = "安装程序不完整（下载可能被中断）。请重新下载安装程序。";
inline constexpr std::string_view kPayloadDamaged = "安装程序的数据校验失败，文件已损坏。请重新下载安装程序。";
inline constexpr std::string_view kPayloadWithoutDigest = "安装程序缺少数据校验值。请下载新版安装程序。";

// The payload of the program file at `path`; none without a trailer; "empty setup payload" for size 0.
Res<std::optional<std::string>> find_payload_in(std::string_view path);
Res<std::optional<std::string>> find_payload();  // of /proc/self/exe
Status pack(std::string_view program, std::string_view payload_file);

struct BootstrapInput {
  const SetupContext& ctx;
  std::string user_temp;
  std::optional<std::string> tmp;
  std::optional<std::string> temp;
  std::vector<std::string> args;
  const std::string& payload;
  const Env& env;
};

Res<int> run_bootstrap(const BootstrapInput& in);
std::vector<std::string> forwarded_flags(const std::vector<std::string>& args);
// The "/D=" tail: the first argument beginning with "/D=" and every later one, joined by single spaces; none
// when no argument begins with "/D="; an error when it is bare or holds a quote or a control character.
Res<std::optional<std::string>> install_dir_tail(const std::vector<std::string>& args);

}  // namespace tws
