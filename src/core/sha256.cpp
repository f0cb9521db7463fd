#include "core/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <mutex>

namespace tw {

namespace {

// Worker threads are never joined, so some may still be running while the process exits; OpenSSL's own
// clean-up at exit would then race their thread-local clean-up.
void init_crypto_once() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

}  // namespace

std::array<std::uint8_t, 32> sha256_bytes(std::span<const std::uint8_t> bytes) {
  init_crypto_once();
  std::array<std::uint8_t, 32> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256_bytes(bytes)); }

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tw
