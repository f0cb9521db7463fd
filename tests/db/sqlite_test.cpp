// The connection's kept statements.
#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::sql {
namespace {

// A kept statement is found by its text, not by where the text lies: a buffer reused for another statement at
// the same address gets that statement, and the same text at another address gets the kept one.
TEST(StatementCache, FindsTheStatementOfTheTextWhereverItLies) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  std::string text = "SELECT 1";
  const char* const address = text.data();
  auto answer = [&](std::string_view sql) {
    auto value = query_int(*conn, sql);
    EXPECT_TRUE(value) << sql;
    return value ? *value : -1;
  };
  EXPECT_EQ(answer(text), 1);
  EXPECT_EQ(answer(text), 1);
  text[7] = '2';
  ASSERT_EQ(text.data(), address);
  EXPECT_EQ(answer(text), 2);
  text[7] = '1';
  EXPECT_EQ(answer(text), 1);
  const std::string elsewhere = "SELECT 2";
  EXPECT_EQ(answer(elsewhere), 2);
  EXPECT_EQ(answer(text), 1);
  text.replace(7, 1, "3 + 0");
  EXPECT_EQ(answer(text), 3);

  // More texts than the cache keeps, all from one buffer: dropping statements to make room forgets where they lay.
  std::string buffer;
  buffer.reserve(32);
  for (int i = 0; i < 600; ++i) {
    buffer.assign("SELECT " + std::to_string(i % 300));
    EXPECT_EQ(answer(buffer), i % 300);
  }
}

}  // namespace
}  // namespace tw::sql
