// The pieces of statements built at run time: the limit reader, IN-list placeholders, and a parameter list
// bound by position.
#include "db/sql_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

TEST(ReadLimit, DefaultRangeAndRefusals) {
  EXPECT_EQ(read_limit(std::nullopt, 30, 100), 30u);
  EXPECT_EQ(read_limit(Json(nullptr), 30, 100), 30u);
  EXPECT_EQ(read_limit(Json(1), 30, 100), 1u);
  EXPECT_EQ(read_limit(Json(100), 30, 100), 100u);
  EXPECT_EQ(read_limit(Json(std::uint64_t{100}), 30, 100), 100u);

  for (const char* text : {"0", "-1", "101", "30.0", "3e1", "\"30\"", "true", "[30]", "{}", "-9223372036854775808",
                           "18446744073709551615"}) {
    auto value = parse_json(text);
    ASSERT_TRUE(value) << text;
    const auto limit = read_limit(*value, 30, 100);
    ASSERT_FALSE(limit) << text;
    EXPECT_EQ(limit.error(), AppError::invalid_input("limit must be an integer 1..100")) << text;
  }
}

TEST(SqlParams, PlaceholdersAndPositionalBinding) {
  EXPECT_EQ(sql_placeholders(1), "?");
  EXPECT_EQ(sql_placeholders(3), "?,?,?");

  // Values go to the placeholders in list order, whatever they contain.
  SqlParams params;
  append_sql_params(params, {std::int64_t{7}, nullptr});
  const std::vector<std::string> texts = {"b'); --", "a", "b'); --"};
  push_text_params(params, texts);
  append_sql_params(params, {2.5, sql::Blob{{1, 2}}});

  auto conn = sql::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  auto stmt = conn->prepare("SELECT ?, ? IS NULL, ? IN (" + sql_placeholders(2) + "), ?, length(?)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_values(params));
  auto row = stmt->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(stmt->int64(0), 7);
  EXPECT_EQ(stmt->int64(1), 1);
  EXPECT_EQ(stmt->int64(2), 1);
  EXPECT_EQ(stmt->real(3), 2.5);
  EXPECT_EQ(stmt->int64(4), 2);
}

}  // namespace
}  // namespace tw
