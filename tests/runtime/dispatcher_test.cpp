/*
 * Tests the command dispatcher: the fixed command table and exact name lookup, how call arguments
 * from the bridge are read against each command's declared keys, and how every call gets exactly
 * one answer. A call goes by name through find_command. read_call_args turns its JSON or bytes
 * payload into positional Args or a rejection text. start_call runs the command and hands its
 * Answer to a Responder, which passes on only the first answer and, when dropped unanswered, sends
 * an INTERNAL error object instead.
 */
#include "runtime/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/command_table.hpp"
#include "runtime/app.hpp"

namespace tw {
namespace {

// The text must parse, since the parse result is dereferenced directly; the false marks a JSON
// payload rather than bytes.
CallArgs args_of(const char* text) { return CallArgs{*parse_json(text), false}; }

TEST(Dispatcher, KnowsExactlyItsNames) {
  // The journal's 42 commands and count_trash, which counts the trash without paging through it.
  EXPECT_EQ(command_table().size(), 43u);
  for (const char* name : {"get_entry", "cloud_resolve_conflict", "set_data_directory", "count_trash"}) {
    EXPECT_NE(find_command(command_table(), name), nullptr) << name;
  }
  // Lookup is exact: a different case, surrounding spaces, a prefix, an extension and the empty
  // name all miss.
  for (const char* name : {"Get_entry", "get_entry ", " get_entry", "get_ent", "get_entryx", ""}) {
    EXPECT_EQ(find_command(command_table(), name), nullptr) << name;
  }
  // The unknown-name text quotes the name exactly as given, case included.
  EXPECT_EQ(unknown_command_text("Get_entry"), "Command Get_entry not found");
}

TEST(Dispatcher, BridgeRejectionTexts) {
  struct Case {
    const char* command;
    CallArgs args;
    const char* rejection;  // nullptr: read fine
  };
  // A non-object payload such as [1] reads as missing every key. Keys the command does not declare
  // are ignored. Only the first offending key is reported, so update_entry with a non-integer
  // revision but no patch complains about patch. A bytes payload is refused even for list_entries,
  // whose only key may be absent, yet get_settings accepts it.
  const Case cases[] = {
      {"get_entry", args_of("{}"), "invalid args `id` for command `get_entry`: command get_entry missing required key id"},
      {"get_entry", args_of(R"({"id":5})"),
       "invalid args `id` for command `get_entry`: invalid type: integer `5`, expected a string"},
      {"get_entry", args_of(R"({"id":null})"),
       "invalid args `id` for command `get_entry`: invalid type: null, expected a string"},
      {"get_entry", args_of("[1]"), "invalid args `id` for command `get_entry`: command get_entry missing required key id"},
      {"get_entry", CallArgs{Json::object(), true},
       "invalid args `id` for command `get_entry`: command get_entry expected a value for key id but the IPC call "
       "used a bytes payload"},
      {"get_entry", args_of(R"({"id":"x","unused":1})"), nullptr},
      {"update_entry", args_of(R"({"id":"x","expectedRevision":3.5})"),
       "invalid args `patch` for command `update_entry`: command update_entry missing required key patch"},
      {"update_entry", args_of(R"({"id":"x","patch":{}})"), nullptr},  // the revision is the command's to refuse
      {"set_setting", args_of(R"({"key":"theme","value":null})"), nullptr},
      {"set_cloud_enabled", args_of(R"({"enabled":"yes"})"),
       "invalid args `enabled` for command `set_cloud_enabled`: invalid type: string \"yes\", expected a boolean"},
      {"list_entries", args_of("{}"), nullptr},
      {"list_entries", CallArgs{Json::object(), true},
       "invalid args `query` for command `list_entries`: command list_entries expected a value for key query but the "
       "IPC call used a bytes payload"},
      {"get_settings", CallArgs{Json::object(), true}, nullptr},
  };
  for (const auto& c : cases) {
    // Every name in the cases must be in the table, since the lookup result is dereferenced
    // directly.
    const auto read = read_call_args(*find_command(command_table(), c.command), c.args);
    if (c.rejection == nullptr) {
      // Shows the rejection text only when the read failed, so a wrong refusal names its cause.
      EXPECT_TRUE(read) << c.command << ": " << (read ? "" : read.error());
    } else {
      // ASSERT stops the case before read.error() is taken on a successful read.
      ASSERT_FALSE(read) << c.command;
      EXPECT_EQ(read.error(), c.rejection);
    }
  }
}

TEST(Dispatcher, OptionalArgumentsReadAsNullWhenMissing) {
  const auto read =
      read_call_args(*find_command(command_table(), "update_entry"), args_of(R"({"id":"x","patch":{"title":"t"}})"));
  ASSERT_TRUE(read);
  // The arguments come back by position in declaration order, and the absent optional one in
  // between reads as null.
  EXPECT_EQ(read->text(0), "x");
  EXPECT_TRUE((*read)[1].is_null());
  EXPECT_EQ((*read)[2]["title"], "t");
}

// Runs one call through the dispatcher and waits for its answer.
Answer call(App& app, std::string_view name, CallArgs args) {
  // The responder's callback fills the promise, and call blocks on the future until some answer
  // arrives.
  std::promise<Answer> promise;
  auto future = promise.get_future();
  const bool known =
      dispatch_command(app, name, std::move(args), Responder([&](Answer a) { promise.set_value(std::move(a)); }));
  // An unknown name makes dispatch_command return false, so the rejection is built here instead of
  // waiting on the future.
  if (!known) return reject_text(unknown_command_text(name));
  return future.get();
}

TEST(Dispatcher, EveryCallIsAnsweredOnce) {
  Runtime runtime;
  ManualClock clock(0);
  App app(runtime, clock);
  app.set_commands(command_table());
  const auto unknown = call(app, "nope", args_of("{}"));
  EXPECT_FALSE(unknown.resolved);
  // Rejection texts travel as a JSON string, hence the quotes inside the expected value.
  EXPECT_EQ(unknown.json, "\"Command nope not found\"");
  const auto rejected = call(app, "get_entry", args_of("{}"));
  EXPECT_EQ(rejected.json,
            "\"invalid args `id` for command `get_entry`: command get_entry missing required key id\"");

  // A command that throws still answers, once, with an INTERNAL error object.
  const CommandSpec throwing{"throwing", {{"id", ArgKind::Text}}, [](App&, const Args&) -> Answer {
                               throw std::runtime_error("boom");
                             }};
  std::promise<Answer> promise;
  auto future = promise.get_future();
  start_call(app, throwing, args_of(R"({"id":"x"})"), Responder([&](Answer a) { promise.set_value(std::move(a)); }));
  const auto thrown = future.get();
  EXPECT_FALSE(thrown.resolved);
  // The exception's message is wrapped as "command failed: " inside an INTERNAL error object, not
  // sent as a plain string.
  EXPECT_EQ(thrown.json, R"({"code":"INTERNAL","message":"command failed: boom"})");
}

TEST(Responder, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<Answer> answers;
  {
    Responder responder([&](Answer a) { answers.push_back(std::move(a)); });
    // The copy answers first with 1; the original's later answer with 2 is dropped, since copies
    // share one answered state.
    Responder copy = responder;
    copy.answer(resolve_json(Json(1)));
    responder.answer(resolve_json(Json(2)));
  }
  // Destroying both copies after an answer adds nothing more.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].json, "1");
  answers.clear();
  { Responder dropped([&](Answer a) { answers.push_back(std::move(a)); }); }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].resolved);
  EXPECT_EQ(answers[0].json, R"({"code":"INTERNAL","message":"the command ended without an answer"})");
}

}  // namespace
}  // namespace tw
