#include "cloud/base/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

namespace tw {

namespace {

// nlohmann's serializer writes through this; every write goes through append_wiping.
class WipingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit WipingOutput(std::string& out) : out_(out) {}
  void write_character(char c) override { append_wiping(out_, std::string_view(&c, 1)); }
  void write_characters(const char* s, std::size_t length) override {
    append_wiping(out_, std::string_view(s, length));
  }

 private:
  std::string& out_;
};

}  // namespace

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

void append_wiping(std::string& text, std::string_view more) {
  if (text.capacity() - text.size() < more.size()) {
    std::string bigger;
    bigger.reserve(std::max(text.capacity() * 2, text.size() + more.size()));
    bigger.append(text);
    wipe_string(text);
    text = std::move(bigger);
  }
  text.append(more);
}

std::string wiped_json_text(const Json& value) {
  std::string out;
  out.reserve(256);
  // The same settings as json_text: compact, UTF-8 kept, ill-formed UTF-8 replaced.
  nlohmann::detail::serializer<Json> writer(std::make_shared<WipingOutput>(out), ' ', Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
  return out;
}

void wipe_bytes(std::vector<std::uint8_t>& bytes) {
  if (bytes.capacity() > 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
  bytes.clear();
}

}  // namespace tw
