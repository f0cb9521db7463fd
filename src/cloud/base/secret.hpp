#pragma once
// Wiping secrets (tokens, lease proofs, passwords, one-time codes, decrypted session bytes) before their memory
// is released: the whole allocated capacity is overwritten, not only the current length, because earlier and
// longer contents may still sit behind it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tw {

// Overwrites the text's whole capacity with zeros and leaves it empty.
void wipe_string(std::string& text);
void wipe_string(std::optional<std::string>& text);
void wipe_bytes(std::vector<std::uint8_t>& bytes);
// Overwrites the text's whole capacity with zeros but keeps its length: for a secret inside a value that its
// owner releases later (a parameter object), which then holds only zero bytes.
void zero_string_keeping_length(std::string& text);

// Appends `more` to `text`, growing it by hand when its capacity is short: the released buffer is wiped first, so
// a text built piece by piece (a reply body, a serialised secret) leaves no copy behind in freed memory.
void append_wiping(std::string& text, std::string_view more);

// json_text of `value` (the same bytes), built with append_wiping: for request bodies that carry secrets.
std::string wiped_json_text(const Json& value);

// A text that is wiped when it goes away (request bodies, reply buffers, working copies of secrets).
class WipedString {
 public:
  WipedString() = default;
  explicit WipedString(std::string text) : text_(std::move(text)) {}
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { wipe_string(text_); }

  std::string& get() { return text_; }
  const std::string& get() const { return text_; }

 private:
  std::string text_;
};

}  // namespace tw
