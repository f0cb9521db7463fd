#pragma once
// Wiping secrets (tokens, lease proofs, passwords, one-time codes, decrypted session bytes) before their memory
// is released: the whole allocated capacity is overwritten, not only the current length, because earlier and
// longer contents may still sit behind it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw {

// Overwrites the text's whole capacity with zeros and leaves it empty.
void wipe_string(std::string& text);
void wipe_string(std::optional<std::string>& text);
void wipe_bytes(std::vector<std::uint8_t>& bytes);
// Overwrites the text's whole capacity with zeros but keeps its length: for a secret inside a value that its
// owner releases later (a parameter object), which then holds only zero bytes.
void zero_string_keeping_length(std::string& text);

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
