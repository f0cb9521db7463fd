/*
 * Exercises RecordReader, which reads a parsed JSON value as a fixed record named Sample. The
 * record has the four fields of kFields and may be given as an object or as an array in field
 * order. The tests check the wording of each refusal and how a missing required field differs from
 * a null one. They also check that patch reads tell an absent field, null and a value apart.
 */
#include "core/record_reader.hpp"

#include <array>

#include <gtest/gtest.h>

namespace tw {
namespace {

constexpr std::array<std::string_view, 4> kFields = {"kind", "title", "mood", "starred"};

// Every call reuses the one static holder, so each test uses a reader before calling read again.
Result<RecordReader> read(std::string_view text) {
  static Json holder;  // the reader points into the value
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  holder = std::move(*parsed);
  return RecordReader::open(holder, "Sample", kFields);
}

// Returns "ok" or the display text of the first failure, whether it came from opening the record
// or from reading field as an optional integer.
std::string error_of(std::string_view text, std::string_view field = "mood") {
  auto reader = read(text);
  if (!reader) return reader.error().display();
  auto mood = reader->opt_integer(field);
  return mood ? "ok" : mood.error().display();
}

TEST(RecordReader, ObjectAndArrayFormsReadTheSameRecord) {
  // In the array form position picks the field, and the null in the title slot reads as an empty
  // optional.
  for (const char* text : {R"({"kind":"memory","mood":3,"starred":true})", R"(["memory",null,3,true])"}) {
    auto reader = read(text);
    ASSERT_TRUE(reader) << text;
    EXPECT_EQ(*reader->text("kind"), "memory");
    EXPECT_EQ(*reader->opt_text("title"), std::nullopt);
    EXPECT_EQ(*reader->opt_integer("mood"), 3);
    EXPECT_EQ(*reader->opt_boolean("starred"), true);
  }
}

TEST(RecordReader, RefusalsNameTheFault) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"kind":"memory","extra":1})",
       "json: unknown field `extra`, expected one of `kind`, `title`, `mood`, `starred`"},
      {R"({"kind":"memory","kind":"dream"})", "json: duplicate field `kind`"},
      {R"(["memory"])", "json: invalid length 1, expected struct Sample with 4 elements"},
      {R"("memory")", "json: invalid type: string \"memory\", expected struct Sample"},
      {R"({"kind":"memory","mood":3.0})", "json: invalid type: floating point `3.0`, expected i64"},
      {R"({"kind":"memory","mood":3.5})", "json: invalid type: floating point `3.5`, expected i64"},
      {R"({"kind":"memory","mood":"3"})", "json: invalid type: string \"3\", expected i64"},
      {R"({"kind":"memory","mood":9223372036854775808})",
       "json: invalid value: integer `9223372036854775808`, expected i64"},
  };
  // A float is refused for an i64 field even with no fraction. 2^63 is one past the i64 maximum
  // and fails as an invalid value.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
  // −2^63 is the lowest i64 and is accepted.
  EXPECT_EQ(error_of(R"({"kind":"memory","mood":-9223372036854775808})"), "ok");
}

TEST(RecordReader, RequiredFieldMissingOrNull) {
  auto reader = read(R"({"title":"x"})");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->text("kind").error().display(), "json: missing field `kind`");
  auto with_null = read(R"({"kind":null})");
  ASSERT_TRUE(with_null);
  // A present null fails as a type error, not as a missing field.
  EXPECT_EQ(with_null->text("kind").error().display(), "json: invalid type: null, expected a string");
}

TEST(RecordReader, PatchesKeepAbsentNullAndValueApart) {
  auto reader = read(R"({"title":null,"mood":2})");
  ASSERT_TRUE(reader);
  // Reading an absent field as a patch is not an error; it yields an absent patch, unlike text on
  // a missing field.
  EXPECT_TRUE(reader->patch_text("kind")->is_absent());
  EXPECT_TRUE(reader->patch_text("title")->is_null());
  EXPECT_EQ(*reader->patch_integer("mood"), Patch<std::int64_t>::of(2));
}

}  // namespace
}  // namespace tw
