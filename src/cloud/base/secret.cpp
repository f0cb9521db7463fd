#include "cloud/base/secret.hpp"

#include <openssl/crypto.h>

namespace tw {

void wipe_string(std::string& text) {
  // capacity() excludes the terminating byte, which is zero already.
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

void wipe_string(std::optional<std::string>& text) {
  if (text) wipe_string(*text);
  text.reset();
}

void zero_string_keeping_length(std::string& text) {
  const std::size_t length = text.size();
  // Growing within the capacity never reallocates, so every byte that ever held the text is overwritten.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.resize(length);
}

void wipe_bytes(std::vector<std::uint8_t>& bytes) {
  if (bytes.capacity() > 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
  bytes.clear();
}

}  // namespace tw
