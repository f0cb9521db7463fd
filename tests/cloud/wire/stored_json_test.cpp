// Reading the JSON texts the sync tables store, and the request for a full pull.
#include "cloud/wire/stored_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/migrate.hpp"
#include "db/sqlite.hpp"

namespace tw {
namespace {

const CloudError kIo{CloudErrorCode::Io, "无法读取或保存本机的云同步数据。"};

TEST(StoredJson, ReadsAnyJsonValueAndRefusesWhatIsNotOneValue) {
  struct Case {
    std::string text;
    const char* value;  // compact text of the parsed value; nullptr: refused with IO
  };
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  const Case cases[] = {
      {"null", "null"},
      {R"( {"b":[1,2.0,"x"],"a":{}} )", R"({"a":{},"b":[1,2.0,"x"]})"},
      {"7", "7"},
      {R"("text")", R"("text")"},
      {"", nullptr},
      {"   ", nullptr},
      {R"({"opType":"entry_update","title":"cut)", nullptr},
      {R"({"opType":"entry_update",)", nullptr},
      {"[1,2", nullptr},
      {R"({"a":1,"a":1})", nullptr},
      {R"({"a":[{"b":1,"c":{"d":0,"d":0}}]})", nullptr},
      {R"({"a":1} {"b":2})", nullptr},
      {"nul", nullptr},
      {"\"\xff\"", nullptr},
      {deep, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto value = parse_stored_json(c.text);
    if (c.value == nullptr) {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), kIo);
    } else {
      ASSERT_TRUE(value);
      EXPECT_EQ(json_text(*value), c.value);
    }
  }
}

TEST(StoredJson, ColumnReadersTakeTextOnly) {
  auto conn = sql::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  auto stmt = conn->prepare(R"(SELECT '{"a":1}', NULL, 5, x'7b7d', '{"a":', 'null')");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());

  struct Case {
    int column;
    const char* required;  // nullptr: IO
    const char* optional;  // "none": no value; nullptr: IO
  };
  const Case cases[] = {
      {0, R"({"a":1})", R"({"a":1})"},
      {1, nullptr, "none"},
      {2, nullptr, nullptr},  // an integer is no stored text, even though 5 would parse
      {3, nullptr, nullptr},  // nor are the bytes of a blob
      {4, nullptr, nullptr},
      {5, "null", "null"},  // the text "null" is a value, unlike a NULL column
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    auto required = stored_json_column(*stmt, c.column);
    if (c.required == nullptr) {
      ASSERT_FALSE(required);
      EXPECT_EQ(required.error(), kIo);
    } else {
      ASSERT_TRUE(required);
      EXPECT_EQ(json_text(*required), c.required);
    }
    auto optional = optional_stored_json_column(*stmt, c.column);
    if (c.optional == nullptr) {
      ASSERT_FALSE(optional);
      EXPECT_EQ(optional.error(), kIo);
    } else {
      ASSERT_TRUE(optional);
      EXPECT_EQ(optional->has_value() ? json_text(**optional) : "none", c.optional);
    }
  }
}

TEST(StoredJson, FullPullFlagIsSetInsideTheCallersTransaction) {
  auto conn = sql::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run_migrations(*conn, kSchemaVersion));
  auto flag = [&] { return *sql::query_int(*conn, "SELECT push_needs_pull FROM cloud_checkpoint"); };
  ASSERT_EQ(flag(), 0);

  {
    auto tx = sql::Transaction::begin(*conn, sql::TxKind::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(set_push_needs_pull(*conn));
    EXPECT_EQ(flag(), 1);
  }  // rolled back with the caller's transaction
  EXPECT_EQ(flag(), 0);

  for (int round = 0; round < 2; ++round) {  // a second request leaves it set
    auto tx = sql::Transaction::begin(*conn, sql::TxKind::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(set_push_needs_pull(*conn));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(flag(), 1);
  }

  // A journal without the sync tables cannot take the request.
  auto bare = sql::Connection::open_in_memory();
  ASSERT_TRUE(bare);
  auto refused = set_push_needs_pull(*bare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kIo);
}

}  // namespace
}  // namespace tw
