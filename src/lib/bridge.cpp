/*
 * Turns messages from the web view into a command name and JSON arguments, decoding base64 byte
 * payloads into byte arrays placed inside those arguments. It also formats replies and event
 * scripts sent back to the page, and checks whether a URI belongs to the app origin. The functions
 * share no state; parse_bridge_message uses base64_decode and value_at.
 */
#include "lib/bridge.hpp"

#include <array>

namespace tw {

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Only padded base64 is accepted: a length that is not a multiple of 4 fails, and an empty text
  // decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::array<std::uint32_t, 4> sextets{};
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only at the very end, at most two characters.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++padding;
        continue;
      }
      // A data character after '=' in the same group is rejected.
      if (padding > 0) return std::nullopt;
      const auto at = alphabet.find(c);
      if (at == std::string_view::npos) return std::nullopt;
      sextets[j] = static_cast<std::uint32_t>(at);
    }
    // Four 6-bit values pack into 24 bits, first sextet highest; padded positions stay 0, and the
    // bytes that come from them are dropped below, so one '=' yields two bytes and two '=' yield
    // one.
    const std::uint32_t group = (sextets[0] << 18) | (sextets[1] << 12) | (sextets[2] << 6) | sextets[3];
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>((group >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group & 0xff));
  }
  return out;
}

namespace {

std::string malformed(std::string_view detail) { return "invalid bridge message: " + std::string(detail); }

// The value at `path` inside `root`, which must already exist.
Json* value_at(Json& root, const Json& path) {
  Json* at = &root;
  for (const Json& step : path) {
    // A step is an object key (a string) or an array index (an unsigned number); any other step, a
    // missing key or an index past the end gives null, so a byte list can never create a new slot.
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

std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text) {
  auto parsed = parse_json(text);
  // A text that fails to parse and a message that is not an object get the same error.
  if (!parsed || !parsed->is_object()) return std::unexpected(malformed("not a JSON object"));
  Json& message = *parsed;
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::unexpected(malformed("no command name"));

  BridgeCall call;
  call.name = cmd->get<std::string>();
  // A "raw" message has its payload checked only as base64 and gets an empty object with the
  // second CallArgs field set to true; args and bytes are ignored.
  if (const auto raw = message.find("raw"); raw != message.end()) {
    if (!raw->is_string() || !base64_decode(raw->get<std::string>())) {
      return std::unexpected(malformed("bad byte payload"));
    }
    call.args = CallArgs{Json::object(), true};
    return call;
  }

  // args may be any JSON value; when it is absent, call.args.value keeps CallArgs' default.
  if (const auto args = message.find("args"); args != message.end()) call.args.value = std::move(*args);
  if (const auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_array()) return std::unexpected(malformed("bad byte list"));
    for (const Json& item : *bytes) {
      if (!item.is_object() || !item.contains("path") || !item["path"].is_array() || !item.contains("base64") ||
          !item["base64"].is_string()) {
        return std::unexpected(malformed("bad byte list"));
      }
      const auto decoded = base64_decode(item["base64"].get<std::string>());
      // An empty path would replace the whole arguments, so it is refused. The target must already
      // exist and be null, so each placeholder takes exactly one byte list, e.g. args
      // {"data":null} with path ["data"].
      Json* target = item["path"].empty() ? nullptr : value_at(call.args.value, item["path"]);
      if (!decoded || target == nullptr || !target->is_null()) return std::unexpected(malformed("bad byte list"));
      Json array = Json::array();
      // Each byte becomes a number from 0 to 255 in a JSON array.
      for (const std::uint8_t b : *decoded) array.push_back(b);
      *target = std::move(array);
    }
  }
  return call;
}

std::string bridge_reply_json(const Answer& answer) {
  // answer.json is placed in unescaped, so it must already be valid JSON text.
  return std::string(answer.resolved ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)") + answer.json + "}";
}

// The && guard makes the script do nothing when the page has not installed the emitter.
std::string bridge_event_script(std::string_view event, std::string_view payload_json) {
  // JSON is valid JavaScript, so the event name (as a JSON string) and the payload go in as they are.
  return "window.__tarnwickBridgeEmit && window.__tarnwickBridgeEmit(" + json_text(Json(std::string(event))) + "," +
         std::string(payload_json) + ");";
}

bool is_app_origin_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  // The origin must end at a path, query or fragment boundary, so a URI that merely extends the
  // origin's text, such as kAppOrigin followed by "x", is rejected.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace tw
