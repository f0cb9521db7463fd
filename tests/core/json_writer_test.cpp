#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tw {
namespace {

using namespace std::string_literals;

// Every value written straight to text must read exactly as json_text writes the same value as a DOM: escapes,
// UTF-8 kept, ill-formed UTF-8 replaced, numbers, nesting and commas.
TEST(JsonWriter, WritesWhatTheDomWrites) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "controls \x01\x08\x09\x0a\x0b\x0c\x0d\x1f and nul \0 end"s,
      "del \x7f stays",
      "中文 émoji 😀 U+FFFD \xEF\xBF\xBD",
      "lone continuation \x80 here",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "beyond \xF4\x90\x80\x80",
      "cut short \xE4\xB8",
      "\xF5\x80",
  };
  for (const std::string& text : texts) {
    std::string written;
    JsonWriter out(written);
    out.string(text);
    EXPECT_EQ(written, json_text(Json(text))) << text;
  }
  // Long texts are looked at eight bytes at a time: every byte that needs care, at every place in a word, between
  // ASCII and between multi-byte characters, and ill-formed bytes late in a long text.
  for (const std::string& filler : {"abcdefgh"s, "中文字"s}) {
    for (const std::string& odd : {"\""s, "\\"s, "\n"s, "\x01"s, "\x1f"s, "\0"s, "\x7f"s, " "s, "é"s, "\xff"s, "\xE4\xB8"s}) {
      for (std::size_t at = 0; at < 17; ++at) {
        std::string text = filler + filler + filler;
        text.insert(std::min(at, text.size()), odd);
        std::string written;
        JsonWriter out(written);
        out.string(text);
        EXPECT_EQ(written, json_text(Json(text))) << text;
      }
    }
  }

  OrderedJson dom = OrderedJson::object();
  std::string written;
  JsonWriter out(written);
  out.begin_object();
  const std::vector<std::int64_t> numbers = {0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max()};
  OrderedJson list = OrderedJson::array();
  out.key("numbers");
  out.begin_array();
  for (const std::int64_t n : numbers) {
    out.integer(n);
    list.push_back(n);
  }
  out.end_array();
  dom["numbers"] = list;
  out.key("reals");
  out.begin_array();
  OrderedJson reals = OrderedJson::array();
  for (const double d : {1.0, 0.5, -2.25, 1e20, 3.0e-7, 1.0 / 3.0}) {
    out.real(d);
    reals.push_back(d);
  }
  out.end_array();
  dom["reals"] = reals;
  out.key("empty");
  out.begin_array();
  out.end_array();
  dom["empty"] = OrderedJson::array();
  out.key("nested");
  out.begin_array();
  out.begin_object();
  out.end_object();
  out.begin_object();
  out.key("a\nb");
  out.null();
  out.key("t");
  out.boolean(true);
  out.end_object();
  out.optional(std::optional<std::int64_t>());
  out.optional(std::optional<std::string>("x"));
  out.end_array();
  dom["nested"] = OrderedJson::array({OrderedJson::object(), OrderedJson{{"a\nb", nullptr}, {"t", true}}, nullptr, "x"});
  const Json map = Json::parse(R"({"z":[1,2.5,{"é":"中"}],"a":{"k":false}})");
  out.key("map");
  out.value(map);
  dom["map"] = to_ordered(map);
  out.end_object();
  EXPECT_EQ(written, json_text(dom));
}

}  // namespace
}  // namespace tw
