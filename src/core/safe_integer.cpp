/*
 * Reads any JSON number as a double, tests it against the 2^53 - 1 safe range and also returns a
 * saturated signed 64-bit value; safe_integer_arg turns a failed test into the expectedRevision
 * error.
 */
#include "core/safe_integer.hpp"

#include <cmath>
#include <limits>

namespace tw {

std::pair<bool, std::int64_t> is_safe_integer(const Json& value) {
  if (!value.is_number()) return {false, 0};
  double number = 0;
  if (value.is_number_unsigned()) {
    number = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    number = static_cast<double>(value.get<std::int64_t>());
  } else {
    number = value.get<double>();
  }
  std::int64_t as_int = 0;
  // NaN maps to 0 and values at or beyond ±2^63 saturate, because casting such doubles to int64 is
  // undefined behaviour.
  if (std::isnan(number)) {
    as_int = 0;
  } else if (number >= 9223372036854775807.0) {
    as_int = std::numeric_limits<std::int64_t>::max();
  } else if (number <= -9223372036854775808.0) {
    as_int = std::numeric_limits<std::int64_t>::min();
  } else {
    as_int = static_cast<std::int64_t>(number);
  }
  // For example, 3.0 passes with 3, 2.5 fails the trunc test, and 9007199254740992 fails the
  // magnitude test.
  const bool safe = std::isfinite(number) && std::fabs(number) <= kMaxSafeInteger && std::trunc(number) == number;
  return {safe, as_int};
}

Result<std::int64_t> safe_integer_arg(const Json& value) {
  const auto [safe, number] = is_safe_integer(value);
  if (!safe) return fail(AppError::invalid_input("expectedRevision must be a safe integer"));
  return number;
}

}  // namespace tw
