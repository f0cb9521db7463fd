#pragma once
// Semantic versions: major.minor.patch, an optional pre-release after "-" and optional build metadata after
// "+". Ordered by major, minor and patch, then pre-release (a version with one is lower than without; its
// identifiers compared numerically when both are numbers, numbers below text, a shorter list lower), then
// build metadata in the same way (none lowest).
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tws {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
  std::string text() const;  // the canonical form
};

Res<Version> parse_version(std::string_view text);
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace tws
