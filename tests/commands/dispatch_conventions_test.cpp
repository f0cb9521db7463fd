// The command conventions that need real commands: arguments are read before any lock, wrong types fail in the
// bridge, unread keys are ignored, a JSON argument may be null, and the expectedRevision reader.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cloud/session/cloud_init.hpp"
#include "commands/command_fixture.hpp"
#include "core/safe_integer.hpp"

namespace tw {
namespace {

using test::error_json;

class DispatchConventions : public test::CommandFixture {};

TEST_F(DispatchConventions, ArgumentsAreReadBeforeAnyLockIsTaken) {
  // While a directory move is pending every command that gets as far as its locks answers CONFLICT; these
  // calls answer their argument faults instead, so they never reached the locks.
  db().set_migrating();
  const std::string moving = error_json("CONFLICT", "正在迁移数据目录或等待重启，请稍后再试。");
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
  };
  const Case cases[] = {
      {"get_entry", "{}", R"("invalid args `id` for command `get_entry`: command get_entry missing required key id")"},
      {"get_entry", R"({"id":5})",
       R"("invalid args `id` for command `get_entry`: invalid type: integer `5`, expected a string")"},
      {"get_entry", R"({"id":null})",
       R"("invalid args `id` for command `get_entry`: invalid type: null, expected a string")"},
      {"set_setting", R"({"key":"theme"})",
       R"("invalid args `value` for command `set_setting`: command set_setting missing required key value")"},
      {"create_entry", R"({"input":{"kind":"thought","extra":1}})",
       error_json("INVALID_INPUT",
                  "json: unknown field `extra`, expected one of `kind`, `title`, `body`, `bodyFormat`, "
                  "`occurredAt`, `occurredPrecision`, `endedAt`, `mood`, `status`, `unlockAt`, `starred`, "
                  "`parentId`, `meta`, `tags`, `clientRequestId`")},
      {"get_or_create_journal", R"({"input":null})",
       error_json("INVALID_INPUT", "json: invalid type: null, expected struct GetOrCreateJournalInput")},
      {"Get_entry", R"({"id":"x"})", R"("Command Get_entry not found")"},
      {"get_entry ", R"({"id":"x"})", R"("Command get_entry  not found")"},
      // Well-formed calls reach the move-pending check.
      {"get_entry", R"({"id":"x"})", moving},
      {"create_entry", R"({"input":{"kind":"thought"}})", moving},
      {"get_or_create_journal", R"({"input":{"localDate":"2023-11-14","tzOffsetMinutes":0}})", moving},
      {"get_settings", "{}", moving},
      {"set_setting", R"({"key":"theme","value":null})", moving},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.command, c.args), c.answer) << c.command << " " << c.args;
  db().clear_migrating();
  EXPECT_EQ(count("SELECT count(*) FROM entries") + count("SELECT count(*) FROM settings"), 0);
}

TEST_F(DispatchConventions, UnreadKeysAreIgnoredAndANullValueIsStored) {
  const OrderedJson entry = ok("create_entry", R"({"input":{"kind":"thought"},"id":"ignored","extra":[1]})");
  EXPECT_EQ(ok("get_entry", R"({"id":")" + entry["id"].get<std::string>() + R"(","input":{}})"), entry);
  EXPECT_EQ(call("set_setting", R"({"key":"theme","value":null,"other":true})").json, "null");
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'theme' AND value = 'null'"), 1);
}

// None of these commands reads expectedRevision; the reader is checked on update_entry's own argument list,
// where the bridge hands the value (or null for a missing key) to the command unconverted.
TEST_F(DispatchConventions, LockFreeCommandsAnswerWhileEveryWorkerWaitsForTheJournal) {
  // More journal calls than the worker pool has threads, all waiting for the Db mutex held here: the lock-free
  // commands still answer (they once queued behind the waiting calls until those were done).
  app.manage(std::make_shared<Cloud>());
  std::vector<std::future<Answer>> waiting;
  {
    auto guard = lock_connection(db());
    ASSERT_TRUE(guard);
    for (int i = 0; i < 80; ++i) {
      auto promise = std::make_shared<std::promise<Answer>>();
      waiting.push_back(promise->get_future());
      ASSERT_TRUE(dispatch_command(app, "get_settings", CallArgs{},
                                   Responder([promise](Answer a) { promise->set_value(std::move(a)); })));
    }
    for (const char* name : {"get_app_info", "get_appearance"}) {
      std::promise<Answer> promise;
      auto answer = promise.get_future();
      ASSERT_TRUE(dispatch_command(app, name, CallArgs{}, Responder([&](Answer a) { promise.set_value(std::move(a)); })));
      // The bound only turns a hang into a failure; the answer comes at once.
      ASSERT_EQ(answer.wait_for(std::chrono::minutes(2)), std::future_status::ready) << name;
      EXPECT_TRUE(answer.get().resolved) << name;
    }
    for (auto& call : waiting) EXPECT_NE(call.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  for (auto& call : waiting) EXPECT_TRUE(call.get().resolved);
}

TEST(ExpectedRevision, ReadThroughTheUpdateEntryArgumentList) {
  const CommandSpec& update = *find_command(command_table(), "update_entry");
  struct Case {
    const char* args;
    std::optional<std::int64_t> revision;
  };
  const Case cases[] = {
      {R"({"id":"x","patch":{},"expectedRevision":3})", 3},
      {R"({"id":"x","patch":{},"expectedRevision":3.0})", 3},
      {R"({"id":"x","patch":{},"expectedRevision":9007199254740991})", 9007199254740991},
      {R"({"id":"x","patch":{},"expectedRevision":-9007199254740991})", -9007199254740991},
      {R"({"id":"x","patch":{},"expectedRevision":3.5})", std::nullopt},
      {R"({"id":"x","patch":{},"expectedRevision":"3"})", std::nullopt},
      {R"({"id":"x","patch":{},"expectedRevision":null})", std::nullopt},
      {R"({"id":"x","patch":{}})", std::nullopt},
      {R"({"id":"x","patch":{},"expectedRevision":9007199254740992})", std::nullopt},
      {R"({"id":"x","patch":{},"expectedRevision":-9007199254740992})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto args = read_call_args(update, CallArgs{*parse_json(c.args), false});
    ASSERT_TRUE(args) << c.args;
    const auto revision = safe_integer_arg((*args)[1]);
    if (c.revision) {
      ASSERT_TRUE(revision) << c.args;
      EXPECT_EQ(*revision, *c.revision);
    } else {
      ASSERT_FALSE(revision) << c.args;
      EXPECT_EQ(revision.error(), AppError::invalid_input("expectedRevision must be a safe integer"));
    }
  }
}

}  // namespace
}  // namespace tw
