#pragma once
// Tag names as the journal stores them for an entry. Every writer of an entry's tags (commands, pull, import,
// rename) normalises through here, so one entry never carries two spellings of one tag key.
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"

namespace tw {

// Each name in order: White_Space trimmed at both ends; an empty result skipped; more than 40 scalar values
// fails the whole call with INVALID_INPUT "tag too long: {trimmed name}" (before the duplicate test); a name
// whose tw_lower key equals that of a name kept earlier is skipped (the first spelling wins). The kept names
// come back sorted ascending by their UTF-8 bytes.
Result<std::vector<std::string>> normalize_tag_names(std::span<const std::string> names);

// One tag as a record carries it: the display name as received and its tag key, if any.
struct TagSpelling {
  std::string_view display_name;
  std::optional<std::string_view> tag_key;
};
using TagKeysByName = std::map<std::string, std::optional<std::string>, std::less<>>;

// None when `keep` is false; else each tag's trimmed display name mapped to its key (the first tag wins should
// two trim alike). A reader that normalised a record's names passes `keep` only when normalising dropped none,
// so every kept name finds the key it arrived with.
std::optional<TagKeysByName> tag_name_set(bool keep, std::span<const TagSpelling> tags);

}  // namespace tw
