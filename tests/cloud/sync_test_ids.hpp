#pragma once
// Fixed ids the sync tests share, so that a row read back from the tables is recognised at a glance, and the SQL
// quoting their hand-made rows use.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tw::sync_test {

inline constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
inline constexpr std::string_view kLease = "0190f3a0-0000-7000-8000-00000000aa01";
inline const std::string kVersion1 = "0190f3a0-0000-7000-8000-0000000000f1";
inline const std::string kVersion2 = "0190f3a0-0000-7000-8000-0000000000f2";
inline const std::string kCursor = "0190f3a0-0000-7000-8000-0000000000c1";
inline const std::string kOtherCursor = "0190f3a0-0000-7000-8000-0000000000c2";

// `text` as an SQL string literal.
inline std::string sql_quote(std::string_view text) {
  std::string out = "'";
  for (const char ch : text) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace tw::sync_test
