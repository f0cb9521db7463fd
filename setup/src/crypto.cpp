/*
 * Wraps an OpenSSL digest context as a SHA-256 hasher that is fed with update and read once with
 * finish. Random bytes come from getrandom, and new_guid_text shapes them into GUID text.
 */
#include "crypto.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "text.hpp"

namespace tws {

// The context is created and bound to SHA-256 here, so update can be called at once; copying is
// deleted so that each context is freed exactly once.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}
Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}

Digest sha256_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex_digest(sha256_of(bytes)); }

// getrandom may return fewer bytes than asked or be interrupted, so the loop asks again for the
// rest and retries on EINTR.
Res<std::array<std::uint8_t, 16>> random_install_id() {
  std::array<std::uint8_t, 16> out{};
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

Res<std::string> new_guid_text() {
  auto bytes = random_install_id();
  if (!bytes) return fail(bytes.error());
  (*bytes)[6] = static_cast<std::uint8_t>(((*bytes)[6] & 0x0F) | 0x40);
  (*bytes)[8] = static_cast<std::uint8_t>(((*bytes)[8] & 0x3F) | 0x80);
  // Bytes 6 and 8 were given the version 4 and variant bits of a random GUID just above; the hex
  // is upper-cased below.
  std::string hex = hex_digest(*bytes);
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  // Cuts the 32 digits at 8, 12, 16 and 20, so 0123456789ABCDEF0123456789ABCDEF becomes
  // 01234567-89AB-CDEF-0123-456789ABCDEF.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace tws
