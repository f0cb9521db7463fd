#include "db/tw_lower.hpp"

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tw {

namespace {

// Why decoding stopped: the offset of the first byte that is not part of a valid sequence and, for an invalid
// sequence, how many bytes it spans (none when the text simply ends inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to;
  std::optional<std::size_t> error_len;

  std::string message() const {
    if (error_len) {
      return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
             std::to_string(valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  }
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Decodes one code point at `pos` (strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF) and
// advances `pos`; on failure leaves `pos` alone and describes the error.
std::optional<char32_t> decode_one(std::string_view text, std::size_t& pos, Utf8Error& error) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t start = pos;
  const unsigned char lead = byte_at(start);
  if (lead < 0x80U) {
    ++pos;
    return lead;
  }
  std::size_t width = 0;
  char32_t cp = 0;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4 so that overlong forms, surrogates and
  // values above U+10FFFF are rejected as early as possible.
  unsigned char second_min = 0x80U;
  unsigned char second_max = 0xBFU;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    width = 2;
    cp = lead & 0x1FU;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    width = 3;
    cp = lead & 0x0FU;
    if (lead == 0xE0U) second_min = 0xA0U;
    if (lead == 0xEDU) second_max = 0x9FU;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    width = 4;
    cp = lead & 0x07U;
    if (lead == 0xF0U) second_min = 0x90U;
    if (lead == 0xF4U) second_max = 0x8FU;
  } else {
    error = {start, 1};
    return std::nullopt;
  }
  for (std::size_t i = 1; i < width; ++i) {
    if (start + i >= text.size()) {
      error = {start, std::nullopt};
      return std::nullopt;
    }
    const unsigned char byte = byte_at(start + i);
    const bool ok = i == 1 ? (byte >= second_min && byte <= second_max) : is_continuation(byte);
    if (!ok) {
      error = {start, i};
      return std::nullopt;
    }
    cp = (cp << 6U) | (byte & 0x3FU);
  }
  pos = start + width;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80U) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800U) {
    out.push_back(static_cast<char>(0xC0U | (cp >> 6U)));
    out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
  } else if (cp < 0x10000U) {
    out.push_back(static_cast<char>(0xE0U | (cp >> 12U)));
    out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0U | (cp >> 18U)));
    out.push_back(static_cast<char>(0x80U | ((cp >> 12U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
  }
}

// U+0130 is the only code point whose unconditional lower-case mapping has more than one code point; every
// other full mapping equals the simple one, which ICU gives per code point without looking at neighbours.
void append_lower(std::string& out, char32_t cp) {
  if (cp == 0x0130U) {
    append_utf8(out, 0x0069U);
    append_utf8(out, 0x0307U);
    return;
  }
  append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
}

std::expected<std::string, Utf8Error> lower_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  Utf8Error error{0, std::nullopt};
  while (pos < text.size()) {
    auto cp = decode_one(text, pos, error);
    if (!cp) return std::unexpected(error);
    append_lower(out, *cp);
  }
  return out;
}

const char* storage_class_word(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

void tw_lower_sql(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  sqlite3_value* arg = argv[0];
  const int type = sqlite3_value_type(arg);
  if (type != SQLITE_TEXT) {
    const std::string message =
        std::string("Invalid function or filter parameter type ") + storage_class_word(type) + " at index 0";
    sqlite3_result_error(ctx, message.c_str(), static_cast<int>(message.size()));
    return;
  }
  const auto* data = sqlite3_value_text(arg);
  const int size = sqlite3_value_bytes(arg);
  if (data == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  auto lowered = lower_utf8(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)));
  if (!lowered) {
    const std::string message = lowered.error().message() + " at index 0";
    sqlite3_result_error(ctx, message.c_str(), static_cast<int>(message.size()));
    return;
  }
  sqlite3_result_text64(ctx, lowered->data(), lowered->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

void append_tw_lower(std::string& out, char32_t code_point) {
  if (code_point < 0x80U) {
    out.push_back(static_cast<char>(code_point >= U'A' && code_point <= U'Z' ? code_point + (U'a' - U'A') : code_point));
    return;
  }
  append_lower(out, code_point);
}

Result<std::string> tw_lower_text(std::string_view utf8) {
  auto lowered = lower_utf8(utf8);
  if (!lowered) return fail(AppError::invalid_input(lowered.error().message()));
  return std::move(*lowered);
}

Status register_tw_lower(sql::Connection& conn) {
  const int rc = sqlite3_create_function_v2(conn.handle(), "tw_lower", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            &tw_lower_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(conn.error());
  return {};
}

}  // namespace tw
