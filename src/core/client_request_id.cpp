/*
 * Checks a client request id's length in Unicode scalar values, so 8 multi-byte characters pass.
 */
#include "core/client_request_id.hpp"

#include "core/unicode_text.hpp"

namespace tw {

Status validate_client_request_id(std::string_view id) {
  const std::size_t chars = count_scalars(id);
  if (chars < 8 || chars > 128) return fail(AppError::invalid_input("clientRequestId must be 8–128 chars"));
  return {};
}

}  // namespace tw
