#include "lib/bridge.hpp"


namespace tw {

namespace {

std::string malformed(std::string_view detail) { return "invalid bridge message: " + std::string(detail); }

// The value at `path` inside `root`, which must already exist.
Json* value_at(Json& root, const Json& path) {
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
  const auto take = [&](const Json& index) -> std::optional<std::vector<std::uint8_t>> {
    if (!index.is_number_unsigned()) return std::nullopt;
    const auto at = index.get<std::uint64_t>();
    if (at >= buffers.size() || used[at]) return std::nullopt;
    used[at] = true;
    return std::move(buffers[at]);
  };

  BridgeCall call;
  call.name = cmd->get<std::string>();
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
      Json* target = item["path"].empty() ? nullptr : value_at(call.args.value, item["path"]);
      if (!buffer || target == nullptr || !target->is_null()) return std::unexpected(malformed("bad byte list"));
      *target = Json::binary(std::move(*buffer));
      call.args.has_binary = true;
    }
  }
  return call;
}

std::string bridge_reply_json(const Answer& answer) {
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

std::optional<std::string> app_asset_name(std::string_view path) {
  if (path.empty() || path == "/") return "index.html";
  if (path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  if (path.empty() || path.front() == '.' || path.find('/') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(path);
}

std::string_view asset_mime_type(std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html"}, {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"}, {".webp", "image/webp"},
  };
  for (const auto& type : types) {
    if (name.ends_with(type.extension)) return type.mime;
  }
  return "application/octet-stream";
}

}  // namespace tw
