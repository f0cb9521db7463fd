/*
 * Tests the bridge between the page and the commands. It covers strict standard base64 for posted
 * buffers and the parsing of a call message whose null places are filled from posted buffers named
 * by path. It then checks how the command table reads those filled fields, the reply and event
 * texts sent back to the page, and the check that a URI belongs to the app's own origin. Every
 * refused message is expected to carry the "invalid bridge message: " prefix.
 */
#include "app/bridge.hpp"

#include <gtest/gtest.h>

#include "app/command_table.hpp"

namespace tw {
namespace {

// Each case pairs a text with the bytes it must decode to, or with nullopt where decoding must
// refuse; "B/8=" giving 7 and 255 shows the standard alphabet's '/' and a single pad.
TEST(Bridge, Base64) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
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
  // A list decodes only as a whole: an empty text gives an empty buffer, and one bad entry ("A")
  // fails the entire list.
  EXPECT_EQ(decode_posted_buffers({"AQID", ""}), (std::optional<ByteBuffers>(ByteBuffers{{1, 2, 3}, {}})));
  EXPECT_FALSE(decode_posted_buffers({"AQID", "A"}));
}

TEST(Bridge, ByteBuffersArriveAsOneBufferEach) {
  // The second argument holds the posted buffers: buffer 1, {137, 80, 78}, goes to
  // input.source.bytes and buffer 0, which is empty, goes to input.list[1]; both places are null
  // in args before the fill.
  auto call = parse_bridge_message(
      R"({"cmd":"add_attachment","args":{"input":{"source":{"type":"bytes","bytes":null,"fileName":"a.png"},)"
      R"("list":[1,null]}},"bytes":[{"path":["input","source","bytes"],"buffer":1},)"
      R"({"path":["input","list",1],"buffer":0}]})",
      {{}, {137, 80, 78}});
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->name, "add_attachment");
  // Placed bytes set has_binary, while bytes_payload stays false because no "raw" key hands over a
  // whole buffer.
  EXPECT_FALSE(call->args.bytes_payload);
  EXPECT_TRUE(call->args.has_binary);
  const Json& bytes = call->args.value["input"]["source"]["bytes"];
  ASSERT_TRUE(bytes.is_binary());
  EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(bytes.get_binary()), (std::vector<std::uint8_t>{137, 80, 78}));

  // The command reads its byte field as the buffer; anywhere else the bytes are an array of integers, as the
  // command would have seen them had the page sent numbers.
  const auto read =
      read_call_args(*find_command(command_table(), "add_attachment"), std::move(call->args));
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE((*read)[0]["source"]["bytes"].is_binary());
  // list[1] received the empty buffer 0, so outside the command's byte field it reads back as the
  // empty array [].
  EXPECT_EQ((*read)[0]["list"], *parse_json("[1,[]]"));
  // get_entry's id is a text field, so a buffer placed there reads as a sequence and
  // read_call_args refuses it with the message checked below.
  auto elsewhere = parse_bridge_message(R"({"cmd":"get_entry","args":{"id":null},"bytes":[{"path":["id"],"buffer":0}]})",
                                        {{7, 255}});
  ASSERT_TRUE(elsewhere);
  const auto refused =
      read_call_args(*find_command(command_table(), "get_entry"), std::move(elsewhere->args));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid args `id` for command `get_entry`: invalid type: sequence, expected a string");
}

TEST(Bridge, AWholeByteBufferIsABytesPayload) {
  // "raw":0 hands buffer 0 over as the whole payload instead of placing it inside args.
  auto call = parse_bridge_message(R"({"cmd":"get_entry","raw":0})", {{1, 2, 3}});
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->args.bytes_payload);
}

TEST(Bridge, ArgumentsArePassedAsTheyStand) {
  auto call = parse_bridge_message(R"({"cmd":"get_entry","args":[1,2]})");
  ASSERT_TRUE(call);
  // Parsing leaves non-object args untouched; refusing them is left to the dispatcher.
  EXPECT_EQ(call->args.value, *parse_json("[1,2]")) << "the dispatcher refuses what is not an object";
  auto bare = parse_bridge_message(R"({"cmd":"get_settings"})");
  ASSERT_TRUE(bare);
  // A message without args gets an empty object.
  EXPECT_EQ(bare->args.value, Json::object());
}

TEST(Bridge, MalformedMessagesAreRejected) {
  // Under "value" inside "args", these brackets nest two levels deeper than kMaxJsonDepth, which
  // is past the limit.
  const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  for (const std::string& text : {
           std::string(""), std::string("[]"), std::string(R"({"args":{}})"), std::string(R"({"cmd":5})"),
           std::string(R"({"cmd":"x","raw":1})"),                                          // no such buffer
           std::string(R"({"cmd":"x","args":{"a":1},"bytes":[{"path":["a"],"buffer":0}]})"),   // the place is not null
           std::string(R"({"cmd":"x","args":{"a":null},"bytes":[{"path":["b"],"buffer":0}]})"),  // no such place
           std::string(R"({"cmd":"x","args":{"a":null},"bytes":[{"path":[],"buffer":0}]})"),
           std::string(R"({"cmd":"x","args":[null],"bytes":[{"path":[-1],"buffer":0}]})"),
           std::string(R"({"cmd":"x","args":{"a":null},"bytes":[{"path":["a"],"buffer":"0"}]})"),
           std::string(R"({"cmd":"x","args":{"a":null,"b":null},)"
                       R"("bytes":[{"path":["a"],"buffer":0},{"path":["b"],"buffer":0}]})"),  // one buffer twice
           std::string(R"({"cmd":"x","args":{"a":null},"bytes":{}})"),
           std::string(R"({"cmd":"x","cmd":"y"})"),
           R"({"cmd":"set_setting","args":{"key":"k","value":)" + deep + "}}",  // nesting past the limit
       }) {
    // One buffer is always posted, so buffer 0 exists and each refusal comes from the message
    // itself; the exception is "raw":1, which names a buffer past the end.
    auto call = parse_bridge_message(text, {{1, 2, 3}});
    ASSERT_FALSE(call) << text.substr(0, 200);
    EXPECT_TRUE(call.error().starts_with("invalid bridge message: ")) << call.error();
  }
}

TEST(Bridge, RepliesAndEvents) {
  // A reply is an ok/value object, and a rejected AppError becomes its code and message as the
  // value.
  EXPECT_EQ(bridge_reply_json(resolve_json(Json(nullptr))), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge_reply_json(reject_text("Command x not found")), R"({"ok":false,"value":"Command x not found"})");
  EXPECT_EQ(bridge_reply_json(reject_error(AppError::not_found("gone"))),
            R"({"ok":false,"value":{"code":"NOT_FOUND","message":"gone"}})");
  // The script calls the emit function only if the page has defined it; otherwise the && stops
  // before the call.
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
  // Only the lowercase tw-app scheme with the host localhost and no port, user part or longer host
  // matches, with or without a path or query.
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
