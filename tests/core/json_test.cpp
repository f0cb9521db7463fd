#include "core/json.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Json, MapsWriteKeysInByteOrderAtEveryDepth) {
  Json map = Json::object();
  map["é"] = 1;  // 0xC3 0xA9 sorts after every ASCII key
  map["b"] = Json{{"z", true}, {"Z", false}};
  map["a"] = "x";
  map["中"] = nullptr;
  EXPECT_EQ(json_text(map), R"({"a":"x","b":{"Z":false,"z":true},"é":1,"中":null})");
}

TEST(Json, RecordsKeepDeclaredOrderAndFloatsKeepTheirPoint) {
  OrderedJson record = OrderedJson::object();
  record["position"] = 1.0;
  record["id"] = nullptr;
  record["half"] = 0.5;
  EXPECT_EQ(json_text(record), R"({"position":1.0,"id":null,"half":0.5})");
}

TEST(Json, ParseRefusesRepeatedKeysAtAnyDepth) {
  for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"k":1,"k":1}})", R"([{"k":1,"k":2}])"}) {
    const auto parsed = parse_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().code(), "INVALID_INPUT");
    EXPECT_TRUE(parsed.error().text().starts_with("json: duplicate field")) << parsed.error().text();
  }
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_json(R"([{"k":1},{"k":2}])"));
}

TEST(Json, ParseFailuresAreInvalidInput) {
  const auto parsed = parse_json("{\"a\":");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().display().starts_with("json: "));
  EXPECT_FALSE(parse_json("{} trailing"));
}

TEST(Json, IntegersAndFloatsStayApart) {
  const auto parsed = parse_json(R"({"i":3,"f":3.0,"n":-3})");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE((*parsed)["i"].is_number_unsigned());
  EXPECT_TRUE((*parsed)["f"].is_number_float());
  EXPECT_TRUE((*parsed)["n"].is_number_integer());
  EXPECT_EQ(describe_json_value((*parsed)["f"]), "floating point `3.0`");
  EXPECT_EQ(describe_json_value((*parsed)["i"]), "integer `3`");
}

}  // namespace
}  // namespace tw
