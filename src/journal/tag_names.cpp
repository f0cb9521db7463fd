/*
 * Normalises an entry's tag names and builds the map a reader uses to find the key each received
 * name arrived with. normalize_tag_names trims each name, checks its length, drops duplicates by
 * tw_lower key and sorts what is left. tag_name_set maps trimmed display names to their keys. The
 * two functions share no state.
 */
#include "journal/tag_names.hpp"

#include <algorithm>
#include <string_view>

#include "core/unicode_text.hpp"
#include "db/tw_lower.hpp"

namespace tw {

namespace {

// The limit counts Unicode scalar values, not bytes, so a name written in a multi-byte script gets
// the same 40-unit allowance.
constexpr std::size_t kMaxTagScalars = 40;

}  // namespace

Result<std::vector<std::string>> normalize_tag_names(std::span<const std::string> names) {
  std::vector<std::string> kept;
  std::vector<std::string> kept_keys;
  for (const std::string& name : names) {
    const std::string_view trimmed = trim_white_space(name);
    if (trimmed.empty()) continue;
    if (count_scalars(trimmed) > kMaxTagScalars) {
      return fail(invalid_input("tag too long: " + std::string(trimmed)));
    }
    auto key = tw_lower_text(trimmed);
    if (!key) return fail(key.error());
    // A linear search over the keys kept so far, so the first spelling of a key is the one kept
    // and later ones are dropped.
    if (std::find(kept_keys.begin(), kept_keys.end(), *key) != kept_keys.end()) continue;
    kept_keys.push_back(std::move(*key));
    kept.emplace_back(trimmed);
  }
  // std::string compares as unsigned bytes, which is UTF-8 byte order.
  std::stable_sort(kept.begin(), kept.end());
  return kept;
}

std::optional<TagKeysByName> tag_name_set(bool keep, std::span<const TagSpelling> tags) {
  if (!keep) return std::nullopt;
  TagKeysByName keys;
  for (const TagSpelling& tag : tags) {
    std::optional<std::string> key;
    if (tag.tag_key) key.emplace(*tag.tag_key);
    // emplace leaves an existing name untouched, so when two tags trim to the same name the first
    // tag's key stays in the map.
    keys.emplace(std::string(trim_white_space(tag.display_name)), std::move(key));
  }
  return keys;
}

}  // namespace tw
