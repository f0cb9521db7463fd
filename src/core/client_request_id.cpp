#include "core/client_request_id.hpp"

namespace tw {

std::size_t count_code_points(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

Status validate_client_request_id(std::string_view id) {
  const std::size_t chars = count_code_points(id);
  if (chars < 8 || chars > 128) return fail(AppError::invalid_input("clientRequestId must be 8–128 chars"));
  return {};
}

}  // namespace tw
