// The bridge's message reader and the dispatcher's argument reading: any message text either becomes a call or
// is refused with the bridge's text; every command's arguments are then read from it without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/bridge.hpp"
#include "app/command_table.hpp"
#include "runtime/dispatcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Two buffers, as the page would post beside a message that names them.
  auto call = tw::parse_bridge_message(text, {{0x89, 'P', 'N', 'G'}, {}});
  if (!call) return 0;
  for (const auto& spec : tw::command_table()) (void)tw::read_call_args(spec, call->args);
  (void)tw::find_command(tw::command_table(), call->name);
  return 0;
}
