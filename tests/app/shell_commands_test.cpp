/*
 * Tests parse_shell_request, which turns a shell message of the form {"name", "args"} into one
 * typed request per command, or else into a refusal text. It also tests save_path_with_extension.
 * The second argument of parse_shell_request says whether automation is on:
 * automation_dialog_answers is accepted only then, and window_close and set_size are refused even
 * with automation. Names must match with their exact case, unknown members in args are refused,
 * and each field has its own type rule that produces its own message.
 */
#include "app/shell_commands.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Each case gives the raw message, whether automation is on, and the exact refusal text expected.
TEST(ShellCommands, RequestsAndRefusals) {
  struct Case {
    const char* message;
    bool automation;
    const char* refusal;  // null when accepted
  };
  const Case cases[] = {
      {R"({"name":"dialog_open"})", false, nullptr},
      {R"({"name":"dialog_open","args":{"directory":true,"title":"选择文件夹","defaultPath":"/tmp"}})", false, nullptr},
      {R"({"name":"dialog_save","args":{"defaultPath":"tarnwick-backup.tarnwick",)"
       R"("filters":[{"name":"Tarnwick","extensions":["tarnwick"]}]}})", false, nullptr},
      {R"({"name":"set_theme","args":{"theme":null}})", false, nullptr},
      {R"({"name":"set_theme","args":{"theme":"dark"}})", false, nullptr},
      {R"({"name":"close_guard","args":{"hold":true}})", false, nullptr},
      {R"({"name":"close_ready"})", false, nullptr},
      {R"({"name":"close_ready","args":{"now":true}})", false, "invalid args for shell command close_ready: unknown member now"},
      {R"({"name":"automation_dialog_answers","args":{"answers":["/tmp/a.tarnwick",null]}})", true, nullptr},
      {R"({"name":"automation_dialog_answers","args":{"answers":[]}})", false,
       "shell command automation_dialog_answers is not allowed"},
      {R"({"name":"window_close","args":{}})", false, "shell command window_close is not allowed"},
      {R"({"name":"set_size"})", true, "shell command set_size is not allowed"},
      {R"({"name":"Set_Theme","args":{"theme":"dark"}})", false, "shell command Set_Theme is not allowed"},
      {R"({"args":{}})", false, R"(invalid shell message: expected {"name": text, "args": object})"},
      {R"(not json)", false, R"(invalid shell message: expected {"name": text, "args": object})"},
      {R"({"name":"set_theme","args":[1]})", false, "invalid args for shell command set_theme: the arguments must be an object"},
      {R"({"name":"set_theme","args":{"theme":"system"}})", false,
       R"(invalid args for shell command set_theme: theme must be "light", "dark" or null)"},
      {R"({"name":"set_theme","args":{"theme":"dark","size":1}})", false,
       "invalid args for shell command set_theme: unknown member size"},
      {R"({"name":"close_guard","args":{}})", false, "invalid args for shell command close_guard: hold must be true or false"},
      {R"({"name":"close_guard","args":{"hold":1}})", false, "invalid args for shell command close_guard: hold must be true or false"},
      {R"({"name":"dialog_open","args":{"directory":"yes"}})", false,
       "invalid args for shell command dialog_open: directory must be true or false"},
      {R"({"name":"dialog_open","args":{"title":""}})", false,
       "invalid args for shell command dialog_open: title must be a non-empty text"},
      {R"({"name":"dialog_save","args":{"defaultPath":7}})", false,
       "invalid args for shell command dialog_save: defaultPath must be a non-empty text"},
      {R"({"name":"dialog_save","args":{"filters":[{"name":"Tarnwick","extensions":[]}]}})", false,
       "invalid args for shell command dialog_save: filters must be a list of {name, extensions: [text, ...]}"},
      {R"({"name":"dialog_save","args":{"filters":[{"name":"Tarnwick","extensions":["a/b"]}]}})", false,
       "invalid args for shell command dialog_save: filters must be a list of {name, extensions: [text, ...]}"},
      {R"({"name":"dialog_save","args":{"directory":true}})", false,
       "invalid args for shell command dialog_save: unknown member directory"},
      {R"({"name":"automation_dialog_answers","args":{"answers":[1]}})", true,
       "invalid args for shell command automation_dialog_answers: answers must be a list of paths and nulls"},
  };
  // Accepted cases only check that parsing succeeds; the values they produce are checked in the
  // next test.
  for (const auto& c : cases) {
    auto request = parse_shell_request(c.message, c.automation);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(request) << c.message << ": " << request.error();
    } else {
      ASSERT_FALSE(request) << c.message;
      EXPECT_EQ(request.error(), c.refusal) << c.message;
    }
  }
}

TEST(ShellCommands, ValuesOfAcceptedRequests) {
  // Non-Latin titles and paths pass through unchanged, and the extensions list keeps both the case
  // and the order of its items.
  auto save = parse_shell_request(R"({"name":"dialog_save","args":{"title":"导出备份","defaultPath":"/home/a/b.tarnwick",)"
                                  R"("filters":[{"name":"Tarnwick","extensions":["tarnwick","TARNWICK"]}]}})",
                                  false);
  ASSERT_TRUE(save);
  const auto& s = std::get<SaveDialogRequest>(*save);
  EXPECT_EQ(s.title, "导出备份");
  EXPECT_EQ(s.default_path, "/home/a/b.tarnwick");
  ASSERT_EQ(s.filters.size(), 1u);
  EXPECT_EQ(s.filters[0].name, "Tarnwick");
  EXPECT_EQ(s.filters[0].extensions, (std::vector<std::string>{"tarnwick", "TARNWICK"}));

  auto theme = parse_shell_request(R"({"name":"set_theme","args":{}})", false);
  ASSERT_TRUE(theme);
  // Leaving theme out is read the same as null.
  EXPECT_FALSE(std::get<SetThemeRequest>(*theme).theme);  // absent is null: follow the system

  auto answers = parse_shell_request(R"({"name":"automation_dialog_answers","args":{"answers":["/x",null]}})", true);
  ASSERT_TRUE(answers);
  // Null answers stay in place as nullopt, keeping the list's order.
  EXPECT_EQ(std::get<DialogAnswersRequest>(*answers).answers,
            (std::vector<std::optional<std::string>>{"/x", std::nullopt}));
}

TEST(ShellCommands, SavePathGetsTheFiltersExtensionOnlyWhenItHasNone) {
  const FileFilter tarnwick{"Tarnwick", {"tarnwick"}};
  const FileFilter any{"All", {"*"}};
  struct Case {
    const char* chosen;
    const FileFilter* filter;
    const char* path;
  };
  // The filter's extension is added only when the chosen file name has none. A dot in a folder
  // name such as a.d does not count, and another extension such as .zip is kept. Having no filter,
  // or the "*" filter, adds nothing.
  const Case cases[] = {
      {"/home/a/backup", &tarnwick, "/home/a/backup.tarnwick"},
      {"/home/a/backup.tarnwick", &tarnwick, "/home/a/backup.tarnwick"},
      {"/home/a/backup.zip", &tarnwick, "/home/a/backup.zip"},
      {"/home/a.d/backup", &tarnwick, "/home/a.d/backup.tarnwick"},
      {"/home/a/backup", nullptr, "/home/a/backup"},
      {"/home/a/backup", &any, "/home/a/backup"},
  };
  for (const auto& c : cases) EXPECT_EQ(save_path_with_extension(c.chosen, c.filter), c.path) << c.chosen;
}

}  // namespace
}  // namespace tw
