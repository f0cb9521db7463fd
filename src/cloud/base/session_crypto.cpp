/*
 * Encrypts and decrypts the session plaintext with AES-256-GCM under a per-user key file. protect
 * gets the key through load_or_create_key, which tries read_key first and makes a fresh random key
 * only when the file does not exist. unprotect only reads the key, so a missing key is a failure
 * there. Each call holds the key in a KeyHolder that zeroes it on return, and the EVP context
 * lives in a CipherCtx freed on every return path. The blob is magic, nonce, ciphertext and tag in
 * that order, and the ciphertext is as long as the plaintext.
 */
#include "cloud/base/session_crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/unique_fd.hpp"

namespace tw {

namespace {

// unprotect rejects a blob that does not start with these four bytes before it touches the key.
constexpr std::string_view kMagic = "TWS1";
constexpr std::size_t kKeySize = 32;
// GCM nonce length, set explicitly through SET_IVLEN on both sides; protect draws a new random
// nonce for every call.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kKeyFileName = "session.key";

using Key = std::array<std::uint8_t, kKeySize>;

// Wipes the key when it goes.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Reads the key: a regular file of exactly 32 bytes, opened without following links, owned by this user and
// open to nobody else (a key others could read or replace protects nothing). NotFound is told apart.
std::expected<void, int> read_key(const std::filesystem::path& file, Key& key) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // fstat on the open descriptor checks the file that is then read. A wrong type or size gives
  // EINVAL, which is not ENOENT, so load_or_create_key never overwrites such a file.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) return std::unexpected(EINVAL);
  // Any group or other permission bit, even read only, rejects the key with EACCES.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::unexpected(EACCES);
  std::size_t got = 0;
  // read may return fewer bytes than asked and is retried on EINTR. A zero return before 32 bytes
  // are read counts as a malformed key (EINVAL).
  while (got < kKeySize) {
    const ssize_t n = ::read(fd.get(), key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EINVAL);
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> load_or_create_key(const std::filesystem::path& dir, Key& key) {
  const auto file = dir / kKeyFileName;
  auto read = read_key(file, key);
  if (read) return {};
  // Only a missing file leads to creation; a key that exists but cannot be used is an error and is
  // never replaced.
  if (read.error() != ENOENT) return std::unexpected("session key unreadable");
  if (auto made = create_private_dirs(dir); !made) return std::unexpected("session key folder: " + made.error().text());
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::unexpected("no random bytes");
  // The pending file is made in the key folder itself, so the link below stays within one
  // filesystem.
  auto pending = PendingFile::create(dir, 0600);
  if (!pending) return std::unexpected(pending.error().text());
  if (auto w = pending->write_all(std::span<const std::uint8_t>(key)); !w) return std::unexpected(w.error().text());
  // The key bytes are made durable before their name appears under session.key.
  if (auto s = pending->sync(); !s) return std::unexpected(s.error().text());
  // Never replace a key another writer made meanwhile: that would orphan what it protected.
  if (::link(pending->path().c_str(), file.c_str()) != 0) {
    // errno is saved before read_key can change it.
    const int error = errno;
    // Another writer linked its key first, so that key is read back into `key` and used instead of
    // the random one.
    if (error == EEXIST && read_key(file, key)) return {};
    return std::unexpected("session key not stored");
  }
  (void)sync_folder(dir);
  return {};
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> SessionProtector::protect(const std::string& plain) const {
  // The limit keeps the plaintext length representable as the int that EVP_EncryptUpdate takes.
  if (plain.size() >= static_cast<std::size_t>(INT_MAX) - 64) return std::unexpected("input too large");
  if (key_dir_.empty()) return std::unexpected("no key folder");
  KeyHolder key;
  if (auto loaded = load_or_create_key(key_dir_, key.key); !loaded) return std::unexpected(loaded.error());
  std::array<std::uint8_t, kNonceSize> nonce{};
  // A new nonce on every call means the same plaintext never gives the same blob twice.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return std::unexpected("no random bytes");
  CipherCtx c;
  if (c.ctx == nullptr) return std::unexpected("cipher unavailable");
  // For a 100-byte plaintext, the blob is 4 + 12 + 100 + 16 = 132 bytes.
  std::vector<std::uint8_t> out(kMagic.size() + kNonceSize + plain.size() + kTagSize);
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  std::memcpy(out.data() + kMagic.size(), nonce.data(), kNonceSize);
  std::uint8_t* cipher = out.data() + kMagic.size() + kNonceSize;
  int len = 0;
  int tail = 0;
  // The IV length must be set before the key and nonce are given. Final writes no further bytes
  // for GCM, but it must run before GET_TAG; the tag is stored right after the ciphertext.
  const bool ok =
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(c.ctx, cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, cipher + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), cipher + plain.size()) == 1;
  if (!ok) {
    // A partial blob is wiped so that no half-made output is returned or left behind.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected("encryption failed");
  }
  return out;
}

std::expected<std::string, std::string> SessionProtector::unprotect(const std::vector<std::uint8_t>& blob) const {
  // The shortest valid blob is 32 bytes, which holds an empty ciphertext.
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize ||
      std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) {
    return std::unexpected("not a protected session");
  }
  if (key_dir_.empty()) return std::unexpected("no key folder");
  KeyHolder key;
  // unprotect never creates a key: any read fault, including a missing file, fails.
  if (auto read = read_key(key_dir_ / kKeyFileName, key.key); !read) return std::unexpected("session key unreadable");
  const std::uint8_t* nonce = blob.data() + kMagic.size();
  const std::uint8_t* cipher = nonce + kNonceSize;
  // A 132-byte blob gives 132 - 4 - 12 - 16 = 100 bytes of ciphertext.
  const std::size_t cipher_len = blob.size() - kMagic.size() - kNonceSize - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  // The last 16 bytes of the blob are the tag.
  std::memcpy(tag.data(), cipher + cipher_len, kTagSize);
  CipherCtx c;
  if (c.ctx == nullptr) return std::unexpected("cipher unavailable");
  std::string plain(cipher_len, '\0');
  int len = 0;
  int tail = 0;
  // The expected tag is set before DecryptFinal, and authentication is checked there, after Update
  // has already written plaintext. That is why the failure path wipes `plain`.
  const bool ok =
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                        static_cast<int>(cipher_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected("session failed authentication");
  }
  return plain;
}

}  // namespace tw
