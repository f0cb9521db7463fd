#pragma once
// Reading what the page posts to the command bridge out of the web view's JavaScript value, on the main thread:
// only copying happens here (decoding and parsing come later, on a pool thread), and only after the sizes passed
// their bounds, so an oversized message costs neither the copy nor the decoding.
//
// The page posts {text, buffers}: the call's JSON text and the byte buffers it names, each as one base64 text
// (app/bridge.hpp). A message is refused, with the text the call is rejected with, when it is not of that shape,
// when a text holds U+0000 (JavaScript strings may; the JSON text and base64 never do), when the call's text is
// longer than kMaxPostedTextLength or when the buffers together are longer than kMaxPostedBuffersLength (the
// base64 length of the largest attachment, 50 MiB). Lengths are counted in UTF-16 code units, as the page counts.
#include <jsc/jsc.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace tw::shell {

inline constexpr std::size_t kMaxPostedTextLength = std::size_t{16} << 20;
inline constexpr std::size_t kMaxPostedBuffersLength = (std::size_t{52428800} + 2) / 3 * 4;

struct PostedMessage {
  std::string text;
  std::vector<std::string> buffers;  // base64
};

std::expected<PostedMessage, std::string> read_posted_message(JSCValue* value);

// A posted string of at most kMaxPostedTextLength code units without U+0000 (the shell facilities' messages).
std::expected<std::string, std::string> read_posted_text(JSCValue* value);

}  // namespace tw::shell
