#pragma once
// Protection of session.bin for the current user: AES-256-GCM under a random 32-byte key kept in the user's
// key folder (0700) as `session.key` (0600), made on first use. The blob is "TWS1", a 12-byte random nonce, the
// ciphertext and the 16-byte tag. A blob that fails authentication, a missing or malformed key, a key owned by
// another user or open to group or others, or any other fault is a failure: the caller treats it as a session
// that cannot be read (and a save fails rather than replace a key that exists).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tw {

class SessionProtector {
 public:
  explicit SessionProtector(std::filesystem::path key_dir) : key_dir_(std::move(key_dir)) {}

  // Encrypts `plain`; creates the key when it does not exist yet.
  std::expected<std::vector<std::uint8_t>, std::string> protect(const std::string& plain) const;
  // Decrypts a blob; the plaintext is the caller's to wipe.
  std::expected<std::string, std::string> unprotect(const std::vector<std::uint8_t>& blob) const;

  const std::filesystem::path& key_dir() const { return key_dir_; }

 private:
  std::filesystem::path key_dir_;
};

}  // namespace tw
