/*
 * Tests the bridge between page script and native commands. It checks base64 decoding and the
 * parsing of command messages, whose byte buffers arrive as base64 and are put back into the
 * argument tree at the JSON path given for each. It also checks the builders for JSON replies and
 * event scripts, and the test for whether a URI is the app's own origin.
 */
#include "lib/bridge.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Bridge, Base64) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // The standard alphabet with padding is accepted. For example, "B/8=" gives the 6-bit groups 1,
  // 63 and 60, which become the bytes 7 and 255 with two zero bits left over.
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"AQID", std::vector<std::uint8_t>{1, 2, 3}},
      {"B/8=", std::vector<std::uint8_t>{7, 255}},
      {"+w==", std::vector<std::uint8_t>{0xfb}},
      {"AQI", std::nullopt},     // not a multiple of four
      {"A===", std::nullopt},    // three padding characters
      {"AQ=D", std::nullopt},    // padding in the middle
      {"AQ==AQID", std::nullopt},
      {"AQ-_", std::nullopt},    // the URL alphabet is not accepted
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(Bridge, ByteBuffersArePutBackAsArraysOfIntegers) {
  // Each bytes item names a null place in args by a path of keys and indexes. The item's base64 is
  // decoded and written there as an array of integers: "iVBO" becomes [137,80,78], and an empty
  // string becomes [].
  auto call = parse_bridge_message(
      R"({"cmd":"add_attachment","args":{"input":{"source":{"type":"bytes","bytes":null,"fileName":"a.png"},)"
      R"("list":[1,null]}},"bytes":[{"path":["input","source","bytes"],"base64":"iVBO"},)"
      R"({"path":["input","list",1],"base64":""}]})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->name, "add_attachment");
  // There is no raw field, so this message has no whole-buffer payload.
  EXPECT_FALSE(call->args.bytes_payload);
  EXPECT_EQ(call->args.value, *parse_json(R"({"input":{"source":{"type":"bytes","bytes":[137,80,78],)"
                                          R"("fileName":"a.png"},"list":[1,[]]}})"));
}

TEST(Bridge, AWholeByteBufferIsABytesPayload) {
  // A top-level raw field makes the decoded buffer the call's payload.
  auto call = parse_bridge_message(R"({"cmd":"get_entry","raw":"AQID"})");
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->args.bytes_payload);
}

TEST(Bridge, ArgumentsArePassedAsTheyStand) {
  // Non-object args are kept as they are, and checking them is left to the dispatcher.
  auto call = parse_bridge_message(R"({"cmd":"get_entry","args":[1,2]})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args.value, *parse_json("[1,2]")) << "the dispatcher refuses what is not an object";
  auto bare = parse_bridge_message(R"({"cmd":"get_settings"})");
  ASSERT_TRUE(bare);
  // A message without args gets an empty object.
  EXPECT_EQ(bare->args.value, Json::object());
}

TEST(Bridge, MalformedMessagesAreRejected) {
  // The rejected messages are: empty text, a non-object, a missing or non-string cmd, raw that is
  // not valid base64, a bytes path whose place is not null, is absent, is empty or is negative,
  // invalid base64 in an item, a bytes field that is not an array, and a repeated cmd key.
  for (const char* text : {
           "", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","raw":"A"})",
           R"({"cmd":"x","args":{"a":1},"bytes":[{"path":["a"],"base64":"AQID"}]})",   // the place is not null
           R"({"cmd":"x","args":{"a":null},"bytes":[{"path":["b"],"base64":"AQID"}]})",  // no such place
           R"({"cmd":"x","args":{"a":null},"bytes":[{"path":[],"base64":"AQID"}]})",
           R"({"cmd":"x","args":[null],"bytes":[{"path":[-1],"base64":"AQID"}]})",
           R"({"cmd":"x","args":{"a":null},"bytes":[{"path":["a"],"base64":"A"}]})",
           R"({"cmd":"x","args":{"a":null},"bytes":{}})",
           R"({"cmd":"x","cmd":"y"})",
       }) {
    auto call = parse_bridge_message(text);
    ASSERT_FALSE(call) << text;
    EXPECT_TRUE(call.error().starts_with("invalid bridge message: ")) << call.error();
  }
}

TEST(Bridge, RepliesAndEvents) {
  // Every reply is an object with ok and value; an AppError becomes an object with code and
  // message.
  EXPECT_EQ(bridge_reply_json(resolve_json(Json(nullptr))), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge_reply_json(reject_text("Command x not found")), R"({"ok":false,"value":"Command x not found"})");
  EXPECT_EQ(bridge_reply_json(reject_error(AppError::not_found("gone"))),
            R"({"ok":false,"value":{"code":"NOT_FOUND","message":"gone"}})");
  // The emit call runs only if the page has defined the emitter; the payload is inserted as raw
  // JSON.
  EXPECT_EQ(bridge_event_script("appearance-changed", R"({"systemTheme":"dark"})"),
            "window.__tarnwickBridgeEmit && "
            R"(window.__tarnwickBridgeEmit("appearance-changed",{"systemTheme":"dark"});)");
  // An event name cannot break out of its string.
  EXPECT_EQ(bridge_event_script("a\");x(\"", "null"),
            R"(window.__tarnwickBridgeEmit && window.__tarnwickBridgeEmit("a\");x(\"",null);)");
}

TEST(Bridge, OnlyTheAppsOwnOrigin) {
  struct Case {
    const char* uri;
    bool app;
  };
  // Only the exact lower-case scheme with host localhost counts; a path or query may follow. A
  // port, userinfo, a longer host or another scheme fails.
  const Case cases[] = {
      {"tw-app://localhost/index.html", true},   {"tw-app://localhost", true},
      {"tw-app://localhost/", true},             {"tw-app://localhost?x", true},
      {"tw-app://localhost.evil/index.html", false}, {"tw-app://localhost:8080/", false},
      {"tw-app://localhost@evil/", false},       {"tw-app://other/", false},
      {"TW-APP://localhost/", false},            {"https://localhost/", false},
      {"tw-attachment://localhost/x", false},    {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_origin_uri(c.uri), c.app) << c.uri;
}

}  // namespace
}  // namespace tw
