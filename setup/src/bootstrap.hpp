#pragma once
// The bootstrap and payload packing. A packed program carries an installer payload as a trailer:
//   payload bytes, "TWPAYLD1", u32 type 10, u32 name 101, u32 language 0, u64 payload size (little-endian).
// `pack` appends or replaces it. A program that carries one is a bootstrap: it writes the payload into a new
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
