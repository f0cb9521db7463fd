#pragma once
// SHA-256, the system random source and GUID texts.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tws {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  Digest finish();

 private:
  void* ctx_;
};

Digest sha256_of(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// 16 bytes from the kernel's random source.
Res<std::array<std::uint8_t, 16>> random_install_id();
// A fresh random GUID as 32 upper-case hexadecimal digits grouped 8-4-4-4-12, without braces.
Res<std::string> new_guid_text();

}  // namespace tws
