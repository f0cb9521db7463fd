#pragma once
// The page side of the command bridge, as text: what a call message from the page holds, what goes back, how
// events reach the page, and which pages may use the bridge at all. The GTK shell moves these texts between the
// web view and the dispatcher.
//
// A call message is the JSON text {"cmd": name, "args": value, "bytes": [{"path": [...], "base64": text}...]}
// or, for a call whose whole argument is a byte buffer, {"cmd": name, "raw": base64}. The page replaces every
// Uint8Array or ArrayBuffer inside the arguments by null and lists its bytes under "bytes" with the path of
// keys and indices that leads to it; the shell puts the bytes back as an array of integers 0 to 255, the value
// a command reads for a byte field.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatcher.hpp"

namespace tw {

inline constexpr std::string_view kAppScheme = "tw-app";
inline constexpr std::string_view kAttachmentScheme = "tw-attachment";
inline constexpr std::string_view kAppOrigin = "tw-app://localhost";
inline constexpr std::string_view kAppIndexUri = "tw-app://localhost/index.html";
// The name of the script message handler the page posts to.
inline constexpr std::string_view kBridgeHandlerName = "tarnwick";

struct BridgeCall {
  std::string name;
  CallArgs args;
};

// The call of a message, or the text the call is rejected with when the message is malformed.
std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text);

// What the page receives for an answer: {"ok":true|false,"value":<the answer's JSON>}.
std::string bridge_reply_json(const Answer& answer);

// The script that hands an event to the page's listeners.
std::string bridge_event_script(std::string_view event, std::string_view payload_json);

// Whether a URI belongs to the app's own origin, tw-app://localhost (no user, no port, nothing else).
bool is_app_origin_uri(std::string_view uri);

// Standard base64 with padding; none for anything else.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tw
