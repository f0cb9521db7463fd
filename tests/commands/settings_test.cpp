// get_settings and set_setting through the dispatcher.
#include "commands/settings.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "commands/command_fixture.hpp"

namespace tw {
namespace {

using test::error_json;

// Adds two helpers to CommandFixture: set sends set_setting and folds the outcome into one
// comparable string, and stored reads the raw value column straight from the settings table,
// bypassing get_settings.
class Settings : public test::CommandFixture {
 protected:
  std::string set(std::string_view key, std::string_view value_json) {
    // The key goes through json_text so quotes and non-ASCII bytes are escaped, but value_json is
    // spliced in verbatim, so callers must pass valid JSON text.
    const Answer answer = call("set_setting", R"({"key":)" + json_text(Json(std::string(key))) + R"(,"value":)" +
                                                  std::string(value_json) + "}");
    // A resolved answer gets an "ok " prefix, so a success reads "ok null" while a refusal is the
    // bare error JSON; one EXPECT_EQ then checks both the outcome and its payload.
    return (answer.resolved ? "ok " : "") + answer.json;
  }
  std::string stored(std::string_view key) {
    // The connection lock is held just for this read, and a failed lock is recorded without ending
    // the test.
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto value = sql::query_opt_text(guard->conn(), "SELECT value FROM settings WHERE key = ?1", key);
    EXPECT_TRUE(value);
    return value && *value ? **value : "<none>";
  }
};

// Stored text is compact with object keys sorted: the spaced layout input with z before a is kept
// as {"a":[true,{"b":2.5,"y":null}],"z":1}, and get_settings returns one object keyed by setting
// name in key order.
TEST_F(Settings, ValuesRoundTripAsCompactSortedJson) {
  EXPECT_EQ(ok("get_settings", "{}"), OrderedJson::object());
  EXPECT_EQ(set("theme", R"("light")"), "ok null");
  EXPECT_EQ(set("layout", R"({ "z" : 1, "a" : [ true, {"y":null,"b":2.5} ] })"), "ok null");
  EXPECT_EQ(set("onboardingDone", "null"), "ok null");
  EXPECT_EQ(stored("theme"), R"("light")");
  EXPECT_EQ(stored("layout"), R"({"a":[true,{"b":2.5,"y":null}],"z":1})");
  EXPECT_EQ(stored("onboardingDone"), "null");
  EXPECT_EQ(call("get_settings", R"({"ignored":1})").json,
            R"({"layout":{"a":[true,{"b":2.5,"y":null}],"z":1},"onboardingDone":null,"theme":"light"})");

  // Writing again replaces the value and refreshes updated_at.
  clock.advance(1000);
  EXPECT_EQ(set("theme", R"("dark")"), "ok null");
  EXPECT_EQ(stored("theme"), R"("dark")");
  // count reads a single integer, here the updated_at column rather than a row count, which must
  // equal the fake clock after advancing 1000 ms.
  EXPECT_EQ(count("SELECT updated_at FROM settings WHERE key = 'theme'"), kStart + 1000);

  // A stored text that SQLite takes for JSON but the reader refuses (a repeated key) reads as null.
  exec(R"(INSERT INTO settings (key, value, updated_at) VALUES ('broken', '{"a":1,"a":2}', 0))");
  // The row is inserted with raw SQL because set_setting would never store a duplicate key.
  EXPECT_TRUE(ok("get_settings", "{}")["broken"].is_null());
}

// Accepted keys are at most 128 bytes, not all whitespace, and matched exactly without trimming:
// only the exact lowercase dotted name is refused, while its capitalised or space-padded forms
// pass.
TEST_F(Settings, TheKeyRule) {
  const std::string refused = error_json("INVALID_INPUT", "bad settings key");
  struct Case {
    std::string key;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(128, 'k'), true},
      {std::string(129, 'k'), false},
      {std::string(127, 'k') + "\u00e9", false},  // bytes count, not characters: 129 bytes in 128
      {"   ", false},
      {"", false},
      {"\u3000\t", false},  // White_Space beyond ASCII
      {"  padded", true},
      {"tarnwick.windows.cloudProjection.v1", false},
      {"Tarnwick.windows.cloudProjection.v1", true},
      {" tarnwick.windows.cloudProjection.v1", true},
      {"tarnwick.windows.cloudProjection.v1 ", true},
  };
  for (const auto& c : cases) {
    // The key is printed inside brackets so blank and padded keys stay visible in a failure
    // message.
    EXPECT_EQ(set(c.key, "1"), c.accepted ? "ok null" : refused) << "[" << c.key << "]";
    EXPECT_EQ(stored(c.key), c.accepted ? "1" : "<none>") << "[" << c.key << "]";
  }
  // Stored exactly as given, blanks included.
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = '  padded'"), 1);
}

// Both commands are dispatched before either answer is awaited, and each responder fulfils its own
// promise; get blocks until that answer arrives, and the one row left holds whichever write landed
// last.
TEST_F(Settings, ConcurrentWritesOfOneKeyBothAnswer) {
  std::promise<Answer> a;
  std::promise<Answer> b;
  auto a_answer = a.get_future();
  auto b_answer = b.get_future();
  dispatch_command(app, "set_setting", CallArgs{*parse_json(R"({"key":"k","value":1})"), false},
                   Responder([&](Answer answer) { a.set_value(std::move(answer)); }));
  dispatch_command(app, "set_setting", CallArgs{*parse_json(R"({"key":"k","value":2})"), false},
                   Responder([&](Answer answer) { b.set_value(std::move(answer)); }));
  EXPECT_EQ(a_answer.get().json, "null");
  EXPECT_EQ(b_answer.get().json, "null");
  const std::string last = stored("k");
  EXPECT_TRUE(last == "1" || last == "2") << last;
  EXPECT_EQ(count("SELECT count(*) FROM settings"), 1);
}

}  // namespace
}  // namespace tw
