// The image sniffer and size reader on any bytes: no reads outside the buffer, no undefined arithmetic.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/image_type.hpp"
#include "journal/image_size.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)tw::sniff_image_type(bytes);
  (void)tw::read_image_size(bytes);
  return 0;
}
