#pragma once
// Tag names as the journal stores them for an entry. Every writer of an entry's tags (commands, pull, import,
// rename) normalises through here, so one entry never carries two spellings of one tag key.
#include <span>
#include <string>
#include <vector>

#include "core/app_error.hpp"

namespace tw {

// Each name in order: White_Space trimmed at both ends; an empty result skipped; more than 40 scalar values
// fails the whole call with INVALID_INPUT "tag too long: {trimmed name}" (before the duplicate test); a name
// whose tw_lower key equals that of a name kept earlier is skipped (the first spelling wins). The kept names
// come back sorted ascending by their UTF-8 bytes.
Result<std::vector<std::string>> normalize_tag_names(std::span<const std::string> names);

}  // namespace tw
