// The reader of an update's patch: absent, null and a value kept apart, the array form, and what it refuses.
#include "journal/entry_patch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tw {
namespace {

TEST(UpdateEntryPatchReader, KeepsAbsentNullAndValueApart) {
  // The helper parses first and marks a parse failure as a test failure, then still hands the
  // reader a default Json, so every case below reaches deserialize_update_entry_patch.
  const auto read = [](std::string_view text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value) << text;
    return deserialize_update_entry_patch(value ? *value : Json());
  };
  // The three states differ: endedAt given as null reads as null, unlockAt 7 reads as a value, and
  // an empty tags array is a present empty list, not an absent one.
  auto patch = read(R"({"endedAt":null,"unlockAt":7,"parentId":null,"tags":[]})");
  ASSERT_TRUE(patch) << patch.error().display();
  EXPECT_TRUE(patch->ended_at.is_null());
  EXPECT_EQ(patch->unlock_at, Patch<std::int64_t>::of(7));
  EXPECT_TRUE(patch->parent_id.is_null());
  EXPECT_EQ(patch->tags, Patch<std::vector<std::string>>::of({}));
  EXPECT_TRUE(patch->title.is_absent());
  EXPECT_TRUE(patch->meta.is_absent());
  // With no status in the patch, seals() answers false; the array form below, which sets status to
  // "sealed", answers true.
  EXPECT_FALSE(patch->seals());

  // The array form: values by position, missing trailing values absent, a given null stays null.
  patch = read(R"(["t",null,null,null,null,null,null,"sealed"])");
  // Positions follow the field order in the unknown-field message: index 0 is title, index 1 body,
  // index 7 status. Eight values stop before unlockAt, so unlock_at and tags stay absent.
  ASSERT_TRUE(patch) << patch.error().display();
  EXPECT_EQ(patch->title, Patch<std::string>::of("t"));
  EXPECT_TRUE(patch->body.is_null());
  EXPECT_EQ(patch->status, Patch<std::string>::of("sealed"));
  EXPECT_TRUE(patch->unlock_at.is_absent());
  EXPECT_TRUE(patch->tags.is_absent());
  EXPECT_TRUE(patch->seals());
  // An empty array sets no position, so the patch equals a default-constructed one.
  EXPECT_EQ(read("[]").value(), UpdateEntryPatch{});

  struct Case {
    const char* patch;
    const char* message;
  };
  // Each case pins the whole message text. There are 13 fields, so a 14-element array is one
  // element too long.
  const Case cases[] = {
      {R"({"kind":"goal"})",
       "json: unknown field `kind`, expected one of `title`, `body`, `bodyFormat`, `occurredAt`, "
       "`occurredPrecision`, `endedAt`, `mood`, `status`, `unlockAt`, `starred`, `parentId`, `meta`, `tags`"},
      {R"({"occurredAt":1.5})", "json: invalid type: floating point `1.5`, expected i64"},
      {R"({"occurredAt":9223372036854775808})",
       "json: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"meta":[1]})", "json: invalid type: sequence, expected a map"},
      {R"({"tags":"a"})", "json: invalid type: string \"a\", expected a sequence"},
      {R"({"starred":1})", "json: invalid type: integer `1`, expected a boolean"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14]", "json: invalid length 14, expected fewer elements in array"},
      {R"("title")", "json: invalid type: string \"title\", expected struct UpdateEntryPatch"},
  };
  for (const auto& c : cases) {
    const auto refused = read(c.patch);
    ASSERT_FALSE(refused) << c.patch;
    // A refusal must be an invalid-input error carrying exactly the expected message.
    EXPECT_EQ(refused.error(), AppError::invalid_input(c.message)) << c.patch;
  }
}

}  // namespace
}  // namespace tw
