#include "core/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/unicode_text.hpp"

namespace tw {

namespace {

// What json_text writes for a character that is escaped, or nullptr for one written as it is.
const char* escape_of(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

}  // namespace

void JsonWriter::separate() {
  if (comma_) out_.push_back(',');
}

void JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  comma_ = false;
}

void JsonWriter::end_object() {
  out_.push_back('}');
  comma_ = true;
}

void JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  comma_ = false;
}

void JsonWriter::end_array() {
  out_.push_back(']');
  comma_ = true;
}

namespace {

// 1 for a byte json_text escapes (control characters, '"', '\\'), 2 for one that starts or continues a
// multi-byte sequence, 0 for one written as it is.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[static_cast<std::size_t>(c)] = 2;
  return table;
}();

}  // namespace

void JsonWriter::key(std::string_view name) {
  bool plain = true;
  for (const char c : name) plain = plain && kByteClass[static_cast<unsigned char>(c)] == 0;
  if (plain) {
    // One growth of the text for the comma, the quoted name and the colon: a reply writes dozens of keys.
    const std::size_t size = out_.size();
    const std::size_t added = (comma_ ? 1 : 0) + name.size() + 3;
    out_.resize_and_overwrite(size + added, [&](char* text, std::size_t) {
      char* at = text + size;
      if (comma_) *at++ = ',';
      *at++ = '"';
      std::memcpy(at, name.data(), name.size());
      at += name.size();
      *at++ = '"';
      *at = ':';
      return size + added;
    });
  } else {
    string(name);
    out_.push_back(':');
  }
  comma_ = false;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The position of the first byte at or after `at` that json_text escapes, or the text's size; `multibyte` is set
// when a byte of a multi-byte sequence was passed. Eight bytes are looked at together: a word holds such a byte
// when one of its ASCII bytes is below 0x20 or equals '"' or '\\' (the borrow of each subtraction reaches a high bit
// only from a byte that matches, so a word without one is never stopped at).
std::size_t next_escape(std::string_view text, std::size_t at, bool& multibyte) {
  const std::size_t size = text.size();
  while (at < size) {
    if (at + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      multibyte = multibyte || (word & kHighBits) != 0;
      const std::uint64_t found =
          ((word - 0x20 * kOnes) | ((word ^ ('"' * kOnes)) - kOnes) | ((word ^ ('\\' * kOnes)) - kOnes)) & ~word &
          kHighBits;
      if (found == 0) {
        at += 8;
        continue;
      }
    }
    for (const std::size_t end = std::min(size, at + 8); at < end; ++at) {
      const unsigned char kind = kByteClass[static_cast<unsigned char>(text[at])];
      if (kind == 1) return at;
      if (kind == 2) multibyte = true;
    }
  }
  return size;
}

}  // namespace

void JsonWriter::string(std::string_view text) {
  separate();
  comma_ = true;
  const std::size_t mark = out_.size();
  out_.push_back('"');
  bool multibyte = false;
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = next_escape(text, 0, multibyte); i < text.size(); i = next_escape(text, i + 1, multibyte)) {
    const auto c = static_cast<unsigned char>(text[i]);
    out_.append(text.data() + run, i - run);
    run = i + 1;
    if (const char* escaped = escape_of(c)) {
      out_ += escaped;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out_ += "\\u00";
      out_.push_back(kHex[c >> 4]);
      out_.push_back(kHex[c & 0xF]);
    }
  }
  out_.append(text.data() + run, text.size() - run);
  out_.push_back('"');
  if (multibyte && !is_valid_utf8(text)) {
    // The replacement of ill-formed sequences is left to the writer the DOM goes through.
    out_.resize(mark);
    out_ += json_text(Json(std::string(text)));
  }
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  comma_ = true;
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::boolean(bool value) {
  separate();
  comma_ = true;
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  separate();
  comma_ = true;
  out_ += "null";
}

void JsonWriter::real(double value) { this->value(Json(value)); }

void JsonWriter::value(const Json& value) {
  separate();
  comma_ = true;
  out_ += json_text(value);
}

void JsonWriter::value(const OrderedJson& value) {
  separate();
  comma_ = true;
  out_ += json_text(value);
}

}  // namespace tw
