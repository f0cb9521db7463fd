/*
 * Checks that each AppError factory yields its fixed code string and its display text. It also
 * checks that app_error_reply builds a JSON object whose code comes before its message and whose
 * message text is escaped as JSON.
 */
#include "core/app_error.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace tw {
namespace {

TEST(AppError, EveryVariantHasItsCodeAndDisplayText) {
  struct Case {
    AppError error;
    const char* code;
    const char* display;
  };
  const Case cases[] = {
      {AppError::not_found("entry not found"), "NOT_FOUND", "entry not found"},
      {AppError::invalid_input("bad settings key"), "INVALID_INPUT", "bad settings key"},
      {AppError::sealed("信件尚未到开启时间。"), "SEALED", "信件尚未到开启时间。"},
      {AppError::trashed("entry is in the trash"), "TRASHED", "entry is in the trash"},
      {AppError::conflict("revision moved"), "CONFLICT", "revision moved"},
      {AppError::not_implemented("later"), "NOT_IMPLEMENTED", "later"},
      {AppError::io("Permission denied (os error 13)"), "IO", "io: Permission denied (os error 13)"},
      {AppError::database("plan steps can only belong to a goal"), "DATABASE",
       "database: plan steps can only belong to a goal"},
      {AppError::internal("db mutex poisoned"), "INTERNAL", "db mutex poisoned"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    // In this table only io and database change the text on display, prefixing it with their
    // lowercase kind and a colon.
    EXPECT_EQ(fmt_app_error(c.error), c.display);
  }
}

TEST(AppError, ReplyHasCodeThenMessageEscapedAsJson) {
  const auto reply = app_error_reply(AppError::invalid_input("a \"quoted\" \\ line\nbreak 中文"));
  EXPECT_EQ(json_text(reply),
            R"({"code":"INVALID_INPUT","message":"a \"quoted\" \\ line\nbreak 中文"})");
}

TEST(AppError, IoKeepsItsPrefixEvenWithoutSystemText) {
  // With an empty system text, the reply's message is just the prefix and its trailing space.
  EXPECT_EQ(app_error_reply(AppError::io(""))["message"], "io: ");
  // io_errno turns errno 2 into the system message followed by the number in parentheses, then
  // adds the io prefix.
  EXPECT_EQ(AppError::io_errno(2).display(), "io: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tw
