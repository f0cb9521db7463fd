// The check and text extraction of an entry's body in each of its formats, the editor's rich-text document
// ("prosemirror", a JSON document of nested nodes) above all: a body from a paste, another device or a restored
// archive is read or refused, never a crash, and its text goes on into the excerpt every list shows.
//
// The first byte picks the format; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "journal/body_text.hpp"
#include "journal/entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kFormats[] = {"prosemirror", "html", "markdown", "plain"};
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto text = tw::body_text(body, kFormats[data[0] % 4]);
  if (text) (void)tw::entry_excerpt(*text);
  (void)tw::entry_list_title(std::string(body));
  return 0;
}
