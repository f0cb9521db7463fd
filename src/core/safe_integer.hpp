#pragma once
// Integers that the front end's numbers carry exactly: magnitude at most 2^53 - 1, no fractional part.
#include <cstdint>
#include <utility>

#include "core/app_error.hpp"
#include "core/json.hpp"

namespace tw {

inline constexpr double kMaxSafeInteger = 9007199254740991.0;

// Whether `value` is a JSON number that is integral with magnitude ≤ 2^53 − 1 (3.0 counts as 3), and the number
// as a signed 64-bit value (saturating); the value is meaningful only when the test passed.
std::pair<bool, std::int64_t> is_safe_integer(const Json& value);

// The argument reader of every `expectedRevision`: the integer, or INVALID_INPUT
// "expectedRevision must be a safe integer".
Result<std::int64_t> safe_integer_arg(const Json& value);

}  // namespace tw
