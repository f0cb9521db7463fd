#include "core/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

// The validity decode_utf8_at defines: every byte read as part of a scalar value, none replaced.
bool decodes_cleanly(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar c = decode_utf8_at(text, pos);
    if (c.value == 0xFFFD && c.length == 1) return false;
    pos += c.length;
  }
  return true;
}

// is_valid_utf8 checks bytes without decoding; it must agree with the decoder on every lead and second byte,
// with the sequence cut short, complete, or followed by more, and behind runs of ASCII of every alignment.
TEST(UnicodeText, ValidityAgreesWithTheDecoder) {
  const std::string tails[] = {"", "\x80", "\x80\x80", "\x80\x80\x80", "\xBF\xBF", "\x80" "a", "\x80\x80" "abcdefghi"};
  for (int lead = 0; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      for (const std::string& tail : tails) {
        for (const std::string& before : {std::string(), std::string("abcdefg"), std::string("ab中")}) {
          const std::string text = before + static_cast<char>(lead) + static_cast<char>(second) + tail;
          ASSERT_EQ(is_valid_utf8(text), decodes_cleanly(text))
              << "lead " << lead << " second " << second << " tail size " << tail.size();
        }
      }
    }
  }
}

}  // namespace
}  // namespace tw
