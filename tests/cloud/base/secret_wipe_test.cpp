// Secrets are built into texts without leaving copies in released memory. This program replaces the global
// allocation functions, so it can look into every block the moment it is released.
#include "cloud/base/secret.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cloud/base/private_files.hpp"

namespace {

// While a test watches, every released block is searched for the marker that each secret below carries.
constexpr char kMarker[] = "Zq7SecretMarker";
std::atomic<bool> watching{false};
std::atomic<int> released_copies{0};

void look_into(void* block, std::size_t size) {
  if (block == nullptr || !watching.load()) return;
  if (::memmem(block, size, kMarker, sizeof(kMarker) - 1) != nullptr) released_copies.fetch_add(1);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept {
  look_into(block, block != nullptr ? ::malloc_usable_size(block) : 0);
  std::free(block);
}
void operator delete[](void* block) noexcept { ::operator delete(block); }
void operator delete(void* block, std::size_t size) noexcept {
  look_into(block, size);
  std::free(block);
}
void operator delete[](void* block, std::size_t size) noexcept { ::operator delete(block, size); }

namespace tw {
namespace {

// A secret long enough that a text built around it must grow several times, with the marker near its end.
std::string secret(char fill) { return std::string(3000, fill) + kMarker + std::string(40, fill); }

TEST(SecretWipe, SecretsAreSerialisedWithoutReleasedCopies) {
  Session session;
  session.project = "https://project.example.test/";
  session.access_token = secret('a');
  session.refresh_token = secret('r');
  session.lease.emplace();
  session.lease->lease_proof = secret('p');
  const Json body = {{"refresh_token", secret('b')}, {"note", std::string(5000, 'n')}};
  const std::string chunk = secret('c');
  const std::string body_text = json_text(body);

  watching = true;
  {
    WipedString text(session_text(session));
    EXPECT_NE(text.get().find(kMarker), std::string::npos);
  }
  {
    WipedString text(wiped_json_text(body));
    EXPECT_TRUE(text.get() == body_text);
  }
  {
    // A reply body arriving in pieces.
    WipedString reply;
    for (int i = 0; i < 20; ++i) append_wiping(reply.get(), chunk);
    EXPECT_EQ(reply.get().size(), 20 * chunk.size());
  }
  watching = false;
  EXPECT_EQ(released_copies.load(), 0);
}

}  // namespace
}  // namespace tw
