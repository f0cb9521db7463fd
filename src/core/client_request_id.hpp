#pragma once
// Client request ids make creates idempotent: a retried call with the same id answers what the first one made.
#include <string_view>

#include "core/app_error.hpp"

namespace tw {

// 8 to 128 Unicode scalar values, any characters; else INVALID_INPUT "clientRequestId must be 8–128 chars".
Status validate_client_request_id(std::string_view id);

}  // namespace tw
