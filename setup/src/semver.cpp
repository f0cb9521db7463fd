/*
 * Parses semantic version text into a Version and puts two versions in order. parse_version splits
 * off build metadata at the first '+', then the pre-release at the first '-' of what remains. It
 * reads the three numbers around the first two dots and checks each dot-separated identifier.
 * compare_versions compares the numbers first, then pre-release and build through compare_ids.
 */
#include "semver.hpp"

namespace tws {

namespace {

// The empty string is not all digits, so an empty identifier never counts as numeric.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Res<std::uint64_t> number(std::string_view s, std::string_view what) {
  if (s.empty()) return fail("empty string, expected a semver version");
  if (!all_digits(s)) return fail("unexpected character in " + std::string(what) + " version number");
  // "0" passes but "01" does not.
  if (s.size() > 1 && s[0] == '0') return fail("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t n = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks that n*10 + d fits in 64 bits before computing it, so "18446744073709551616" fails at
    // its last digit.
    if (n > (UINT64_MAX - d) / 10) return fail("value of " + std::string(what) + " version number exceeds u64::MAX");
    n = n * 10 + d;
  }
  return n;
}

Res<std::vector<std::string>> identifiers(std::string_view s, std::string_view what, bool pre) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view id = s.substr(i, j - i);
    if (id.empty()) return fail("empty identifier segment in " + std::string(what));
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return fail("unexpected character '" + std::string(1, c) + "' in " + std::string(what));
    }
    // Leading zeros are refused only in numeric pre-release identifiers; build metadata accepts
    // "007".
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return fail("invalid leading zero in " + std::string(what) + " identifier");
    }
    out.emplace_back(id);
    if (j == s.size()) break;
    i = j + 1;
  }
  return out;
}

std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = all_digits(a[i]);
    bool nb = all_digits(b[i]);
    if (na && nb) {
      // Digit strings of different length compare by length, and equal lengths compare as text,
      // which matches numeric order: "9" < "10" and "12" < "21".
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i] <=> b[i]; c != 0) return c;
    } else if (na != nb) {
      // A numeric identifier ranks below an alphanumeric one.
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  // When one list is a prefix of the other, the shorter one ranks lower; two empty lists are
  // equal.
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  auto join = [](const std::vector<std::string>& ids) {
    std::string s;
    for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "." : "") + ids[i];
    return s;
  };
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

Res<Version> parse_version(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  Version v;
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // Build metadata comes off first, so a '-' inside it stays there: "1.2.3-rc.1+b-7" gives
  // pre-release "rc.1" and build "b-7".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return fail("unexpected end of input while parsing minor version number");
  std::size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return fail("unexpected end of input while parsing patch version number");
  auto major = number(core.substr(0, d1), "major");
  if (!major) return fail(major.error());
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return fail(minor.error());
  auto patch = number(core.substr(d2 + 1), "patch");
  if (!patch) return fail(patch.error());
  v.major = *major, v.minor = *minor, v.patch = *patch;
  if (has_pre) {
    auto ids = identifiers(pre, "pre-release", true);
    if (!ids) return fail(ids.error());
    v.pre = *ids;
  }
  if (has_build) {
    auto ids = identifiers(build, "build metadata", false);
    if (!ids) return fail(ids.error());
    v.build = *ids;
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // When only one side has a pre-release, that decides the order: 1.0.0-rc is lower than 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_ids(a.pre, b.pre); c != 0) return c;
  // Build metadata decides only when everything else is equal, and no build ranks lowest.
  return compare_ids(a.build, b.build);
}

}  // namespace tws
