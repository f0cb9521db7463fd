/*
 * Turns what the page posts into a dispatcher call and turns answers and events back into text for
 * the page. The shell first decodes the base64 texts posted beside a message with
 * decode_posted_buffers, then hands the message and the decoded buffers to parse_bridge_message.
 * That function reads the command name and arguments and writes each buffer into the arguments as
 * one binary value at the path the message names. bridge_reply_json and bridge_event_script build
 * the text that goes back, and is_app_origin_uri decides whether a page may use the bridge.
 */
#include "app/bridge.hpp"

#include <array>
#include <cstdint>

namespace tw {

namespace {

// The value of each base64 character, or -1.
constexpr std::array<std::int8_t, 256> make_base64_table() {
  // Every byte starts at -1, so anything outside the 64 alphabet characters is rejected, including
  // '=', which the decoder handles before it looks in the table.
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kBase64Values = make_base64_table();

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Unpadded input is rejected by this check alone: "QQ" fails, while "QQ==" decodes to the single
  // byte 0x41. Empty text passes and yields an empty vector.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // The shift happens for '=' too, so padded positions count as zero bits and the three output
      // bytes stay at bits 16, 8 and 0.
      group <<= 6;
      if (c == '=') {
        // Padding only at the very end, at most two characters.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++padding;
        continue;
      }
      // A data character after a '=' is rejected, so "QQ=Q" fails.
      if (padding > 0) return std::nullopt;
      const std::int8_t value = kBase64Values[static_cast<unsigned char>(c)];
      if (value < 0) return std::nullopt;
      group |= static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    // With one '=' the last byte is dropped, and with two the last two are dropped, so "QQ=="
    // (0x41 0x00 0x00) gives one byte.
    if (padding < 2) out.push_back(static_cast<std::uint8_t>((group >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group & 0xff));
  }
  return out;
}

namespace {

std::string malformed(std::string_view detail) { return "invalid bridge message: " + std::string(detail); }

// The value at `path` inside `root`, which must already exist.
Json* value_at(Json& root, const Json& path) {
  // Each string step must meet an object and each unsigned step must meet an array. A negative
  // index, a missing key or a kind mismatch gives null, so the caller rejects the message rather
  // than creating anything.
  Json* at = &root;
  for (const Json& step : path) {
    if (step.is_string() && at->is_object()) {
      const auto it = at->find(step.get<std::string>());
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (step.is_number_unsigned() && at->is_array()) {
      const auto index = step.get<std::size_t>();
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

}  // namespace

std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text, ByteBuffers buffers) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(malformed("not a JSON object"));
  Json& message = *parsed;
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::unexpected(malformed("no command name"));

  // Each buffer the page sent goes to exactly one place.
  std::vector<bool> used(buffers.size(), false);
  // The index must be an unsigned integer within range that has not been taken before. The buffer
  // is moved out, so two references to the same index fail on the second.
  const auto take = [&](const Json& index) -> std::optional<std::vector<std::uint8_t>> {
    if (!index.is_number_unsigned()) return std::nullopt;
    const auto at = index.get<std::uint64_t>();
    if (at >= buffers.size() || used[at]) return std::nullopt;
    used[at] = true;
    return std::move(buffers[at]);
  };

  BridgeCall call;
  call.name = cmd->get<std::string>();
  // The raw form returns here, before "args" and "bytes" are looked at, so a message carrying both
  // has those keys ignored.
  if (const auto raw = message.find("raw"); raw != message.end()) {
    if (!take(*raw)) return std::unexpected(malformed("bad byte payload"));
    call.args = CallArgs{Json::object(), true};
    return call;
  }

  if (const auto args = message.find("args"); args != message.end()) call.args.value = std::move(*args);
  if (const auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_array()) return std::unexpected(malformed("bad byte list"));
    for (const Json& item : *bytes) {
      if (!item.is_object() || !item.contains("path") || !item["path"].is_array() || !item.contains("buffer")) {
        return std::unexpected(malformed("bad byte list"));
      }
      auto buffer = take(item["buffer"]);
      // An empty path is refused, so a buffer can never replace the whole argument value. A place
      // must still hold the page's null, so once it holds a binary value a second entry naming it
      // fails.
      Json* target = item["path"].empty() ? nullptr : value_at(call.args.value, item["path"]);
      if (!buffer || target == nullptr || !target->is_null()) return std::unexpected(malformed("bad byte list"));
      *target = Json::binary(std::move(*buffer));
      call.args.has_binary = true;
    }
  }
  return call;
}

// All or nothing: one text that is not base64 discards every buffer.
std::optional<ByteBuffers> decode_posted_buffers(const std::vector<std::string>& posted) {
  ByteBuffers buffers;
  buffers.reserve(posted.size());
  for (const std::string& text : posted) {
    auto bytes = base64_decode(text);
    if (!bytes) return std::nullopt;
    buffers.push_back(std::move(*bytes));
  }
  return buffers;
}

std::string bridge_reply_json(const Answer& answer) {
  // answer.json is spliced in verbatim, so it must already be one complete JSON value.
  return std::string(answer.resolved ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)") + answer.json + "}";
}

std::string bridge_event_script(std::string_view event, std::string_view payload_json) {
  // JSON is valid JavaScript, so the event name (as a JSON string) and the payload go in as they are.
  return "window.__tarnwickBridgeEmit && window.__tarnwickBridgeEmit(" + json_text(Json(std::string(event))) + "," +
         std::string(payload_json) + ");";
}

bool is_app_origin_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace tw
