// Semantic versions: what the version argument accepts and the order the version check uses.
#include <gtest/gtest.h>

#include "semver.hpp"

namespace tws {
namespace {

// Refuses missing parts, leading zeros and empty or doubled-dot identifiers, and keeps the build
// part ("007") verbatim in text(). In the order, a prerelease sorts below its release, numeric
// identifiers compare by number (2 < 11), and build metadata also takes part (1.2.3 < 1.2.3+1 <
// 1.2.3+2).
TEST(SetupSemver, ParseAndOrder) {
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.x", "1.2.3-a..b"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  EXPECT_EQ(parse_version("1.2.3-rc.1+build.007")->text(), "1.2.3-rc.1+build.007");
  const char* ascending[] = {"1.2.3-alpha", "1.2.3-alpha.1", "1.2.3-alpha.beta", "1.2.3-beta.2", "1.2.3-beta.11",
                             "1.2.3",       "1.2.3+1",       "1.2.3+2",          "1.2.4",        "1.10.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(compare_versions(*parse_version(ascending[i]), *parse_version(ascending[i + 1])) < 0)
        << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_TRUE(compare_versions(*parse_version("2.0.0"), *parse_version("2.0.0")) == 0);
}

}  // namespace
}  // namespace tws
