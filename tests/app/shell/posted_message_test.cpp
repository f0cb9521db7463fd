#include "app/shell/posted_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::shell {
namespace {

// The messages are real JavaScript values of a JavaScriptCore context, as the web view hands them over.
class PostedMessageTest : public ::testing::Test {
 protected:
  ~PostedMessageTest() override { g_object_unref(context_); }

  std::expected<PostedMessage, std::string> read(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size()));
    auto message = read_posted_message(value);
    g_object_unref(value);
    return message;
  }

  JSCContext* context_ = jsc_context_new();
};

TEST_F(PostedMessageTest, CopiesTextAndBuffersWhole) {
  auto message = read(R"(({text: '{"cmd":"x","args":{"t":"é中😀"}}', buffers: ['QQ==', '']}))");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->text, "{\"cmd\":\"x\",\"args\":{\"t\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"}}");
  EXPECT_EQ(message->buffers, (std::vector<std::string>{"QQ==", ""}));
}

// A text is read with its length: a U+0000 inside would otherwise cut it, and what came before would be answered
// as the whole call.
TEST_F(PostedMessageTest, RefusesMalformedAndOversizedMessages) {
  const std::string nul = "invalid bridge message: a text holds U+0000";
  const std::string shape = "invalid bridge message: not a call message";
  const std::string large = "invalid bridge message: too large";
  const std::string text_limit = std::to_string(kMaxPostedTextLength);
  const std::string buffers_limit = std::to_string(kMaxPostedBuffersLength);
  const struct {
    std::string script;
    std::string error;
  } cases[] = {
      {R"(({text: '{"cmd":"get_app_info"}\u0000garbage', buffers: []}))", nul},
      {R"(({text: '{"cmd":"x","raw":0}', buffers: ['QQ==\u0000QQ==']}))", nul},
      {"'{\"cmd\":\"x\"}'", shape},
      {"({text: 5, buffers: []})", shape},
      {"({text: '{}'})", shape},
      {"({text: '{}', buffers: 'QQ=='})", shape},
      {"({text: '{}', buffers: [new Uint8Array(2)]})", shape},
      {"({text: '{}', buffers: new Array(5000).fill('')})", shape},
      {"({text: 'x'.repeat(" + text_limit + " + 1), buffers: []})", large},
      // Two buffers together one unit past the limit; neither is copied.
      {"({text: '{}', buffers: ['A'.repeat(" + buffers_limit + " - 4), 'AAAAA']})", large},
  };
  for (const auto& c : cases) {
    auto message = read(c.script);
    ASSERT_FALSE(message) << c.script.substr(0, 80);
    EXPECT_EQ(message.error(), c.error) << c.script.substr(0, 80);
  }
  // Exactly at both limits is accepted.
  auto at_limit = read("({text: 'x'.repeat(" + text_limit + "), buffers: ['A'.repeat(" + buffers_limit + ")]})");
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->text.size(), kMaxPostedTextLength);
  EXPECT_EQ(at_limit->buffers.at(0).size(), kMaxPostedBuffersLength);
}

TEST_F(PostedMessageTest, ShellTextsAreReadWithTheirLength) {
  JSCValue* value = jsc_value_new_string_from_bytes(context_, g_bytes_new_static("{\"name\":1}\0x", 12));
  auto text = read_posted_text(value);
  g_object_unref(value);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "invalid bridge message: a text holds U+0000");
}

}  // namespace
}  // namespace tw::shell
