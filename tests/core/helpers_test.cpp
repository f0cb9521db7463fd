// Table tests of the small shared helpers: digests, UUIDs, safe integers, image sniffing, request ids.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/client_request_id.hpp"
#include "core/image_type.hpp"
#include "core/safe_integer.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"

namespace tw {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid, V7LayoutCarriesTimeVersionAndVariant) {
  const std::array<std::uint8_t, 10> random = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // With every random byte at 0xff, the first 48 bits show the millisecond time and the version
  // nibble is forced to 7. The top variant bits become 10, which turns that nibble into b.
  EXPECT_EQ(uuid_text(uuid_v7_from(0x017F22E279B0, random)), "017f22e2-79b0-7fff-bfff-ffffffffffff");
  const ManualClock clock(1'700'000'000'000);
  const std::string a = new_uuid_v7_text(clock);
  const std::string b = new_uuid_v7_text(clock);
  // Both ids come from the same unchanged manual clock, so they differ only through bits other
  // than the timestamp.
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_canonical_uuid(a));
  // 1'700'000'000'000 ms is 0x018BCFE56800, so the first 13 characters are that time in hex with
  // its hyphen.
  EXPECT_EQ(a.substr(0, 13), "018bcfe5-6800");
  // Index 14 is the first character of the third group, which holds the version digit.
  EXPECT_EQ(a[14], '7');
}

TEST(Uuid, OnlyTheLowerCaseHyphenatedNonNilFormIsCanonical) {
  struct Case {
    const char* text;
    bool canonical;
  };
  // Canonical means 36 characters, lowercase hex, hyphens in the four standard places and not all
  // zero. The version digit is not checked, as the version 1 row shows.
  const Case cases[] = {
      {"018bcfe5-6800-7abc-8def-0123456789ab", true},
      {"018bcfe5-6800-1abc-8def-0123456789ab", true},  // any version
      {"00000000-0000-0000-0000-000000000000", false},
      {"018BCFE5-6800-7ABC-8DEF-0123456789AB", false},
      {"{018bcfe5-6800-7abc-8def-0123456789ab}", false},
      {"urn:uuid:018bcfe5-6800-7abc-8def-0123456789ab", false},
      {"018bcfe568007abc8def0123456789ab", false},
      {"018bcfe5-6800-7abc-8def-0123456789a", false},
      {"018bcfe5-6800-7abc-8def-0123456789ag", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_canonical_uuid(c.text), c.canonical) << c.text;
  // The looser parser still reads the other forms.
  EXPECT_TRUE(parse_uuid("{018BCFE5-6800-7ABC-8DEF-0123456789AB}"));
  EXPECT_TRUE(parse_uuid("018bcfe568007abc8def0123456789ab"));
}

TEST(SafeInteger, Table) {
  struct Case {
    Json value;
    bool safe;
    std::int64_t number;
  };
  // Safe means an integer within ±(2^53−1), the range a double holds exactly. A float with no
  // fraction counts and yields its integer value. Fractions, 2^53 in either sign, the largest
  // unsigned value, strings and null all fail.
  const Case cases[] = {
      {Json(9007199254740991LL), true, 9007199254740991LL},
      {Json(-9007199254740991LL), true, -9007199254740991LL},
      {Json(9007199254740992LL), false, 0},
      {Json(-9007199254740992LL), false, 0},
      {Json(3.0), true, 3},
      {Json(2.0), true, 2},
      {Json(3.5), false, 0},
      {Json(std::uint64_t{18446744073709551615ULL}), false, 0},
      {Json("2"), false, 0},
      {Json(nullptr), false, 0},
  };
  for (const auto& c : cases) {
    const auto [safe, number] = is_safe_integer(c.value);
    EXPECT_EQ(safe, c.safe) << c.value.dump();
    if (c.safe) {
      EXPECT_EQ(number, c.number) << c.value.dump();
    }
    // safe_integer_arg applies the same check but returns an expected value. Its error names
    // expectedRevision whichever value failed.
    const auto arg = safe_integer_arg(c.value);
    EXPECT_EQ(arg.has_value(), c.safe);
    if (!arg) {
      EXPECT_EQ(arg.error().display(), "expectedRevision must be a safe integer");
    }
  }
}

// Builds a test buffer from the given leading bytes, zero-padded up to length. A length shorter
// than the head never truncates the head.
std::vector<std::uint8_t> bytes_of(std::string_view head, std::size_t length) {
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.resize(std::max(length, head.size()), 0);
  return out;
}

TEST(SniffImageType, TableInOrder) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<ImageType> type;
  };
  // Each accepted signature sits next to a near miss that must be refused, such as one byte short,
  // wrong case or another brand. Heads containing zero bytes pass an explicit string_view length
  // so the literal is not cut at the first NUL. The bitmap rows put the minimum length at 27
  // bytes.
  const std::vector<Case> cases = {
      {bytes_of(std::string_view("\x89PNG\r\n\x1a\n", 8), 8), ImageType{"image/png", "png"}},
      {bytes_of(std::string_view("\x89PNG\r\n\x1a", 7), 7), std::nullopt},
      {bytes_of("\xff\xd8\xff", 3), ImageType{"image/jpeg", "jpg"}},
      {bytes_of("\xff\xd8", 2), std::nullopt},
      {bytes_of("GIF89a", 6), ImageType{"image/gif", "gif"}},
      {bytes_of("GIF87a", 6), ImageType{"image/gif", "gif"}},
      {bytes_of("gif89a", 6), std::nullopt},
      {bytes_of("RIFF????WEBP", 12), ImageType{"image/webp", "webp"}},
      {bytes_of("RIFF????WEB", 11), std::nullopt},
      {bytes_of("BM", 27), ImageType{"image/bmp", "bmp"}},
      {bytes_of("BM", 26), std::nullopt},
      {bytes_of(std::string_view("\0\0\0\x18" "ftypheic", 12), 12), ImageType{"image/heic", "heic"}},
      {bytes_of(std::string_view("\0\0\0\x18" "ftypmif1", 12), 12), ImageType{"image/heic", "heic"}},
      {bytes_of(std::string_view("\0\0\0\x18" "ftypavis", 12), 12), ImageType{"image/avif", "avif"}},
      {bytes_of(std::string_view("\0\0\0\x18" "ftypmp42", 12), 12), std::nullopt},
      {bytes_of(std::string_view("\0\0\0\x18" "ftypavif", 12), 12), ImageType{"image/avif", "avif"}},
      {bytes_of(std::string_view("\0\0\0\x18" "ftypmif2", 12), 12), std::nullopt},
      {bytes_of(std::string_view("\0\0\0\x18" "ftypAVIF", 12), 12), std::nullopt},
      {bytes_of("plain text, not an image", 24), std::nullopt},
  };
  // The index in the message locates the failing row, since raw byte heads do not print readably.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sniff_image_type(cases[i].bytes), cases[i].type) << "case " << i;
  }
}

TEST(ClientRequestId, CountsCharactersNotBytes) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Lengths are counted in characters, so a three-byte CJK character counts once. Eight of them
  // (24 bytes) pass, and 128 of them (384 bytes) pass too.
  const Case cases[] = {
      {"1234567", false},
      {"12345678", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"日记日记日记日记", true},  // 8 characters, 24 bytes
      {"日记日记日记日", false},
      {[] { std::string s; for (int i = 0; i < 128; ++i) s += "日"; return s; }(), true},
  };
  for (const auto& c : cases) {
    const auto status = validate_client_request_id(c.id);
    EXPECT_EQ(status.has_value(), c.ok) << c.id;
    if (!status) {
      // The dash in the expected message is an en dash and must match byte for byte.
      EXPECT_EQ(status.error().display(), "clientRequestId must be 8–128 chars");
    }
  }
}

}  // namespace
}  // namespace tw
