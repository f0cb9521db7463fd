/*
 * Checks tw_lower, a lowercase mapping of UTF-8 text offered as a plain function and as an SQL
 * function registered on a connection. Both run against one table of inputs, where each code point
 * maps to its full lowercase form with no context or locale rules. The SQL function must refuse
 * every argument that is not valid UTF-8 text, answering a database error whose message ends with
 * the argument index, while the plain function answers the decoder's message alone.
 */
#include "db/tw_lower.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

struct LowerCase {
  std::string input;
  std::string expected;
};

// The cases cover a mapping that grows to two code points, characters left as they are, the empty
// string, four-byte code points, and a script whose lowercase lies in another block.
const std::vector<LowerCase> kMappings = {
    {"ÀÉÎ Straße", "àéî straße"},                                  // ß stays
    {"\xC4\xB0", "i\xCC\x87"},                                     // U+0130 -> U+0069 U+0307
    {"ΟΔΟΣ", "οδοσ"},                                              // final sigma is never U+03C2
    {"", ""},
    {"ẞ", "ß"},                                                    // U+1E9E, simple mapping
    {"Ꭰ", "ꭰ"},                                                    // Cherokee U+13A0 -> U+AB70
    {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                      // Deseret U+10400 -> U+10428
    {"今天 ABC ǅ", "今天 abc ǆ"},                                   // titlecase digraph lowers too
    {"I", "i"},                                                    // no Turkish rule
};

TEST(TwLower, MapsEachCodePointToItsFullLowerCaseWithoutContext) {
  for (const auto& c : kMappings) {
    auto lowered = tw_lower_text(c.input);
    ASSERT_TRUE(lowered) << c.input;
    EXPECT_EQ(*lowered, c.expected) << c.input;
  }
}

TEST(TwLower, SqlFunctionMapsTheSameWay) {
  auto conn = sql::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(register_tw_lower(*conn));
  for (const auto& c : kMappings) {
    auto stmt = sql::query(*conn, "SELECT tw_lower(?1)", c.input);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    // The result must come back typed TEXT, the empty input included, not as a blob or NULL.
    EXPECT_EQ(stmt->column_type(0), SQLITE_TEXT);
    EXPECT_EQ(stmt->text(0), c.expected) << c.input;
  }
}

TEST(TwLower, RefusesEverythingButValidText) {
  auto conn = sql::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(register_tw_lower(*conn));
  // Each refusal pairs an argument with its full message: a type message for non-text values, or
  // the decoder's text followed by the argument index.
  struct Refusal {
    sql::Value argument;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {nullptr, "Invalid function or filter parameter type Null at index 0"},
      {std::int64_t{5}, "Invalid function or filter parameter type Integer at index 0"},
      {1.5, "Invalid function or filter parameter type Real at index 0"},
      {sql::Blob{{0x61}}, "Invalid function or filter parameter type Blob at index 0"},
      {std::string("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2 at index 0"},
      {std::string("a\xE4\xB8"), "incomplete utf-8 byte sequence from index 1 at index 0"},
      {std::string("\xE4\xB8x"), "invalid utf-8 sequence of 2 bytes from index 0 at index 0"},
      {std::string("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0 at index 0"},  // surrogate
      {std::string("\xC0\xAF"), "invalid utf-8 sequence of 1 bytes from index 0 at index 0"},      // overlong
  };
  for (const auto& r : refusals) {
    auto stmt = conn->prepare("SELECT tw_lower(?1)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, r.argument));
    auto row = stmt->step();
    ASSERT_FALSE(row) << r.message;
    EXPECT_EQ(row.error(), AppError::database(r.message));
    // Every refusal leaves the connection's error code at the generic SQLITE_ERROR.
    EXPECT_EQ(sqlite3_errcode(conn->handle()), SQLITE_ERROR);
  }
  // Outside SQL the decoder's message stands alone.
  EXPECT_EQ(tw_lower_text("ab\xFF").error(), AppError::invalid_input("invalid utf-8 sequence of 1 bytes from index 2"));
}

}  // namespace
}  // namespace tw
