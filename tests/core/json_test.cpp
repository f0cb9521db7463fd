/*
 * Pins the behaviour of the shared JSON layer. Json objects write their keys sorted by bytes,
 * while OrderedJson keeps insertion order and writes floats with their point. The parser refuses
 * duplicate keys and nesting beyond kMaxJsonDepth with INVALID_INPUT errors, and it keeps
 * unsigned, signed and float numbers apart. A byte-array mode stores arrays of 0–255 integers as
 * binary buffers, which expand_binary turns back into arrays except at the places it is told to
 * keep.
 */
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
  // Byte order puts Z before z and the UTF-8 keys after every ASCII key, with é (lead byte C3)
  // before 中 (lead byte E4).
  EXPECT_EQ(json_text(map), R"({"a":"x","b":{"Z":false,"z":true},"é":1,"中":null})");
}

TEST(Json, RecordsKeepDeclaredOrderAndFloatsKeepTheirPoint) {
  OrderedJson record = OrderedJson::object();
  record["position"] = 1.0;
  record["id"] = nullptr;
  record["half"] = 0.5;
  // 1.0 is written with its point, so a float field stays distinguishable from an integer in the
  // output.
  EXPECT_EQ(json_text(record), R"({"position":1.0,"id":null,"half":0.5})");
}

TEST(Json, ParseRefusesRepeatedKeysAtAnyDepth) {
  // The three texts repeat a key at the top level, inside a nested object, and inside an object
  // within an array.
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
  // Text after one complete value is an error rather than being ignored.
  EXPECT_FALSE(parse_json("{} trailing"));
}

TEST(Json, IntegersAndFloatsStayApart) {
  const auto parsed = parse_json(R"({"i":3,"f":3.0,"n":-3})");
  ASSERT_TRUE(parsed);
  // A non-negative integer literal parses as unsigned and a negative one as a signed integer,
  // while 3.0 stays a float.
  EXPECT_TRUE((*parsed)["i"].is_number_unsigned());
  EXPECT_TRUE((*parsed)["f"].is_number_float());
  EXPECT_TRUE((*parsed)["n"].is_number_integer());
  // describe_json_value gives the wording used in type errors, with the value quoted in backticks.
  EXPECT_EQ(describe_json_value((*parsed)["f"]), "floating point `3.0`");
  EXPECT_EQ(describe_json_value((*parsed)["i"]), "integer `3`");
}

TEST(Json, NestingIsLimited) {
  // Far deeper input once overflowed a worker's stack in the recursive copy and writer behind the parser.
  const auto nested = [](std::size_t depth, char open, char close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? "{\"a\":" : "[";
    text += "0";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  for (const char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    // Exactly kMaxJsonDepth levels are accepted by both parsers. One more level, or a hundred
    // thousand, fails with the same message, which puts the limit at 1000.
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, open, close)));
    EXPECT_TRUE(parse_ordered_json(nested(kMaxJsonDepth, open, close)));
    for (const std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100000}}) {
      const auto parsed = parse_json(nested(depth, open, close));
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().code(), "INVALID_INPUT");
      EXPECT_EQ(parsed.error().text(), "json: nesting deeper than 1000 levels");
      EXPECT_FALSE(parse_ordered_json(nested(depth, open, close)));
    }
  }
}

TEST(Json, ByteArraysCanBeReadAsOneBuffer) {
  // b holds only integers 0 to 255 and becomes binary. n has 256, m a negative, e is empty, f a
  // float, s a string and x only containers, so each of those stays an array. Arrays nested inside
  // x are still converted.
  const auto parsed = parse_json_with_byte_arrays(R"({"b":[0,255,7],"n":[1,256],"m":[1,-1],"e":[],"f":[1,2.0],)"
                                                  R"("s":[1,"x"],"x":[[1],{"k":[2]}]})");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_TRUE((*parsed)["b"].is_binary());
  EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>((*parsed)["b"].get_binary()), (std::vector<std::uint8_t>{0, 255, 7}));
  for (const char* key : {"n", "m", "e", "f", "s", "x"}) EXPECT_TRUE((*parsed)[key].is_array()) << key;
  EXPECT_TRUE((*parsed)["x"][0].is_binary());
  EXPECT_EQ(describe_json_value((*parsed)["b"]), "sequence");

  // Expanded, the value is exactly what the plain parser reads; kept places stay one buffer.
  Json expanded = *parsed;
  expand_binary(expanded);
  const auto plain = parse_json(R"({"b":[0,255,7],"n":[1,256],"m":[1,-1],"e":[],"f":[1,2.0],)"
                                R"("s":[1,"x"],"x":[[1],{"k":[2]}]})");
  EXPECT_EQ(json_text(expanded), json_text(*plain));
  Json kept = *parsed;
  // Pointers listed in keep stay binary, and a pointer to a missing place is simply ignored.
  // Everything else is expanded.
  const Json::json_pointer keep[] = {Json::json_pointer("/b"), Json::json_pointer("/missing/x")};
  expand_binary(kept, keep);
  EXPECT_TRUE(kept["b"].is_binary());
  EXPECT_TRUE(kept["x"][1]["k"].is_array());
}

}  // namespace
}  // namespace tw
