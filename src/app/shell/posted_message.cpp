#include "app/shell/posted_message.hpp"

#include <string.h>

#include <glib-object.h>

#include <memory>
#include <optional>

namespace tw::shell {

namespace {

constexpr std::string_view kNotACall = "invalid bridge message: not a call message";
constexpr std::string_view kNotAString = "invalid bridge message: not a string";
constexpr std::string_view kTooLarge = "invalid bridge message: too large";
constexpr std::string_view kHasNul = "invalid bridge message: a text holds U+0000";

struct ValueUnref {
  void operator()(JSCValue* value) const { g_object_unref(value); }
};
using OwnedValue = std::unique_ptr<JSCValue, ValueUnref>;

OwnedValue property(JSCValue* object, const char* name) { return OwnedValue(jsc_value_object_get_property(object, name)); }

// A string value's length in UTF-16 code units, read without copying its characters; none for anything else.
std::optional<std::size_t> string_length(JSCValue* value) {
  if (value == nullptr || jsc_value_is_string(value) == FALSE) return std::nullopt;
  OwnedValue length = property(value, "length");
  if (!length || jsc_value_is_number(length.get()) == FALSE) return std::nullopt;
  const double units = jsc_value_to_double(length.get());
  if (!(units >= 0)) return std::nullopt;
  return static_cast<std::size_t>(units);
}

// A string value's UTF-8 text with its full length; refused when it holds U+0000.
std::expected<std::string, std::string_view> string_text(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (bytes == nullptr) return std::unexpected(kNotACall);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data != nullptr ? data : "", data != nullptr ? size : 0);
  // The copy is ours alone (made for this call): a password in it must not stay behind in freed memory.
  if (data != nullptr) ::explicit_bzero(const_cast<char*>(data), size);
  g_bytes_unref(bytes);
  if (text.find('\0') != std::string::npos) return std::unexpected(kHasNul);
  return text;
}

}  // namespace

std::expected<PostedMessage, std::string> read_posted_message(JSCValue* value) {
  const auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (value == nullptr || jsc_value_is_object(value) == FALSE) return fail(kNotACall);
  OwnedValue text = property(value, "text");
  const auto text_length = string_length(text.get());
  if (!text_length) return fail(kNotACall);
  if (*text_length > kMaxPostedTextLength) return fail(kTooLarge);

  OwnedValue buffers = property(value, "buffers");
  if (!buffers || jsc_value_is_array(buffers.get()) == FALSE) return fail(kNotACall);
  OwnedValue count_value = property(buffers.get(), "length");
  const double count = count_value ? jsc_value_to_double(count_value.get()) : -1;
  // A call names one buffer or a few; the bound keeps a sparse array of billions from holding the main thread.
  if (!(count >= 0 && count <= 1024)) return fail(kNotACall);
  std::vector<OwnedValue> items;
  std::size_t total = 0;
  for (guint i = 0; i < static_cast<guint>(count); ++i) {
    items.emplace_back(jsc_value_object_get_property_at_index(buffers.get(), i));
    const auto length = string_length(items.back().get());
    if (!length) return fail(kNotACall);
    total += *length;
    if (total > kMaxPostedBuffersLength) return fail(kTooLarge);
  }

  PostedMessage message;
  auto read = string_text(text.get());
  if (!read) return fail(read.error());
  message.text = std::move(*read);
  message.buffers.reserve(items.size());
  for (const OwnedValue& item : items) {
    auto bytes = string_text(item.get());
    if (!bytes) return fail(bytes.error());
    message.buffers.push_back(std::move(*bytes));
  }
  return message;
}

std::expected<std::string, std::string> read_posted_text(JSCValue* value) {
  const auto length = string_length(value);
  if (!length) return std::unexpected(std::string(kNotAString));
  if (*length > kMaxPostedTextLength) return std::unexpected(std::string(kTooLarge));
  auto text = string_text(value);
  if (!text) return std::unexpected(std::string(text.error()));
  return std::move(*text);
}

}  // namespace tw::shell
