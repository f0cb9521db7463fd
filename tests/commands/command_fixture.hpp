#pragma once
// A journal opened the way start-up opens it, an App with a manual clock, and calls through the dispatcher,
// for the command tests. Direct SQL checks take the Db mutex like any storage operation.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"
#include "app/command_table.hpp"
#include "db/storage.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tw::test {

// One runtime for the whole test process, never destroyed, as in the program. Worker threads that end while
// the process exits race OpenSSL's exit-time clean-up (the random source behind new ids keeps per-thread
// state), which crashes now and then; a runtime destroyed at the end of each test ends its threads right then.
inline Runtime& shared_runtime() {
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

class CommandFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

  void SetUp() override {
    auto db = open_storage(dir.path());
    ASSERT_TRUE(db) << db.error().display();
    db_ = std::shared_ptr<Db>(std::move(*db));
    app.set_commands(command_table());
    app.manage(db_);
  }

  Db& db() { return *db_; }

  // The text a query answers, read under the connection lock; `if_null` when it answers NULL or no row.
  std::string query_text(const std::string& sql, std::string_view if_null = "NULL") {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    if (!guard) return std::string(if_null);
    auto value = sql::query_opt_text(guard->conn(), sql);
    EXPECT_TRUE(value) << sql;
    return value && *value ? **value : std::string(if_null);
  }

  // The first row of a query as "a|b|…" (NULL for null), "none" without a row.
  std::string row(const std::string& sql) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    if (!guard) return {};
    auto stmt = guard->conn().prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return {};
    auto has_row = stmt->step();
    EXPECT_TRUE(has_row) << sql;
    if (!has_row || !*has_row) return "none";
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c > 0) line += '|';
      line += stmt->is_null(c) ? "NULL" : stmt->text(c);
    }
    return line;
  }

  // One call through the dispatcher, waiting for its answer. `args` is JSON text.
  Answer call(std::string_view name, std::string_view args) {
    auto parsed = parse_json(args);
    EXPECT_TRUE(parsed) << args;
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    const bool known = dispatch_command(app, name, CallArgs{parsed ? *parsed : Json::object(), false},
                                        Responder([&](Answer a) { promise.set_value(std::move(a)); }));
    if (!known) return reject_text(unknown_command_text(name));
    return answer.get();
  }

  // The resolved value of a call that must succeed.
  OrderedJson ok(std::string_view name, std::string_view args) {
    const Answer answer = call(name, args);
    EXPECT_TRUE(answer.resolved) << name << " " << args << " -> " << answer.json;
    auto value = parse_ordered_json(answer.json);
    EXPECT_TRUE(value) << answer.json;
    return value ? *value : OrderedJson();
  }

  // The error object (or rejection text) of a call that must fail, as compact JSON text.
  std::string failure(std::string_view name, std::string_view args) {
    const Answer answer = call(name, args);
    EXPECT_FALSE(answer.resolved) << name << " " << args << " -> " << answer.json;
    return answer.json;
  }

  std::int64_t count(std::string_view sql) {
    auto guard = lock_connection(*db_);
    EXPECT_TRUE(guard) << guard.error().display();
    if (!guard) return -1;
    auto value = sql::query_int(guard->conn(), sql);
    EXPECT_TRUE(value) << sql << ": " << value.error().display();
    return value ? *value : -1;
  }

  void exec(std::string_view sql) {
    auto guard = lock_connection(*db_);
    ASSERT_TRUE(guard) << guard.error().display();
    auto done = guard->conn().exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }

  TempDir dir;
  ManualClock clock{kStart};
  App app{shared_runtime(), clock};

 private:
  std::shared_ptr<Db> db_;
};

// {"code":...,"message":...} as the commands write it.
inline std::string error_json(std::string_view code, std::string_view message) {
  OrderedJson error = OrderedJson::object();
  error["code"] = std::string(code);
  error["message"] = std::string(message);
  return json_text(error);
}

}  // namespace tw::test
