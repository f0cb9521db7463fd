/*
 * Produces the pieces of statements assembled at run time: a checked page size, a comma-joined run
 * of placeholders, and parameter lists that grow in the order their clauses are appended.
 */
#include "db/sql_params.hpp"

#include <string>

namespace tw {

Result<std::uint64_t> read_limit(const std::optional<Json>& value, std::uint64_t default_limit,
                                 std::uint64_t max_limit) {
  if (!value || value->is_null()) return default_limit;
  // is_number_integer is false for any number written with a fraction or an exponent.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n >= 1 && n <= max_limit) return n;
  } else if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    // The cast to unsigned happens only after n >= 1 has held, so a negative n can never wrap into
    // a huge value that passes the upper bound.
    if (n >= 1 && static_cast<std::uint64_t>(n) <= max_limit) return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(AppError::invalid_input("limit must be an integer 1.." + std::to_string(max_limit)));
}

std::string sql_placeholders(std::size_t n) {
  std::string text;
  // n question marks and n-1 commas fit in 2n bytes, so the loop never reallocates; n = 0 leaves
  // the string empty.
  text.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += '?';
  }
  return text;
}

void push_text_params(SqlParams& params, std::span<const std::string> texts) {
  for (const auto& text : texts) params.emplace_back(text);
}

void append_sql_params(SqlParams& params, std::initializer_list<SqlParam> values) {
  params.insert(params.end(), values.begin(), values.end());
}

}  // namespace tw
