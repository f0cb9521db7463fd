#include "journal/tag_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

using Names = std::vector<std::string>;

TEST(NormalizeTagNames, TrimsDropsDuplicatesByKeyAndSortsByBytes) {
  const std::pair<Names, Names> cases[] = {
      {{" Work ", "work", "", "Home"}, {"Home", "Work"}},
      {{"b", "A", "a"}, {"A", "b"}},
      {{"\u3000\u00a0旅行\u2029", "\t \n"}, {"旅行"}},
      // Keys use the full lower-case mapping: ÄPFEL and äpfel are one tag, İ and i̇ too; σ/Σ at a word's end.
      {{"ÄPFEL", "äpfel", "İ", "i\u0307", "ΟΔΟΣ", "οδοσ"}, {"ÄPFEL", "İ", "ΟΔΟΣ"}},
      {{}, {}},
  };
  for (const auto& [input, expected] : cases) {
    auto names = normalize_tag_names(input);
    ASSERT_TRUE(names) << names.error().display();
    EXPECT_EQ(*names, expected);
  }
}

TEST(NormalizeTagNames, LimitsTrimmedNamesToFortyCharacters) {
  const std::string forty_chinese = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "字";
    return s;
  }();
  auto ok = normalize_tag_names(Names{"  " + forty_chinese + "  "});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Names{forty_chinese});

  // Too long fails before the duplicate test, naming the trimmed name.
  const std::string forty_one(41, 'x');
  auto too_long = normalize_tag_names(Names{forty_one, " " + forty_one + " "});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), AppError::invalid_input("tag too long: " + forty_one));
}

}  // namespace
}  // namespace tw
