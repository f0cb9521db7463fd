#pragma once
// The page side of the command bridge, as text: what a call message from the page holds, what goes back, how
// events reach the page, and which pages may use the bridge at all. The GTK shell moves these texts between the
// web view and the dispatcher.
//
// A call message is the JSON text {"cmd": name, "args": value, "bytes": [{"path": [...], "buffer": index}...]}
// or, for a call whose whole argument is a byte buffer, {"cmd": name, "raw": index}, posted together with the
// byte buffers as base64 texts (the web view's message channel carries strings whole, but turns typed arrays
// into plain objects). The page replaces every Uint8Array or ArrayBuffer inside the arguments by null and
// lists it under "bytes" with the path of keys and indices that leads to it and the index of its buffer; the
// shell puts each buffer back as one binary value (never a JSON node per byte), which a command's byte field
// reads as it stands and the dispatcher turns into an array of integers 0 to 255 anywhere else.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/dispatcher.hpp"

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

using ByteBuffers = std::vector<std::vector<std::uint8_t>>;

// The call of a message and the buffers posted with it, or the text the call is rejected with when the message
// is malformed (each buffer must be placed exactly once at most; a place must hold null).
std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text, ByteBuffers buffers = {});

// What the page receives for an answer: {"ok":true|false,"value":<the answer's JSON>}.
std::string bridge_reply_json(const Answer& answer);

// The script that hands an event to the page's listeners.
std::string bridge_event_script(std::string_view event, std::string_view payload_json);

// The buffers posted beside a message, decoded from standard base64; none when one of them is not base64.
std::optional<ByteBuffers> decode_posted_buffers(const std::vector<std::string>& posted);

// Standard base64 with padding; none for anything else.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Whether a URI belongs to the app's own origin, tw-app://localhost (no user, no port, nothing else).
bool is_app_origin_uri(std::string_view uri);

}  // namespace tw
