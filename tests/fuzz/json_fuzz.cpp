// The strict JSON reader: any bytes either parse or fail with INVALID_INPUT, never crash or overflow the stack;
// what parses is written back, and the byte-array form expands to exactly what the plain parser reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = tw::parse_json(text);
  auto with_bytes = tw::parse_json_with_byte_arrays(text);
  if (plain.has_value() != with_bytes.has_value()) std::abort();
  if (plain) {
    const std::string written = tw::json_text(*plain);
    tw::expand_binary(*with_bytes);
    if (tw::json_text(*with_bytes) != written) std::abort();
    (void)tw::to_sorted(tw::to_ordered(*plain));
  } else if (plain.error().code() != "INVALID_INPUT") {
    std::abort();
  }
  (void)tw::parse_ordered_json(text);
  return 0;
}
