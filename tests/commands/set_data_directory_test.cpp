// The directory move (move_data_directory) and its command set_data_directory.
#include "commands/set_data_directory.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup_snapshot.hpp"
#include "backup/directory_move.hpp"
#include "command_fixture.hpp"
#include "data_dir/data_directory.hpp"
#include "data_dir/generations.hpp"
#include "platform/paths.hpp"
#include "platform/registry_readers.hpp"
#include "support/db_checks.hpp"
#include "support/fake_host.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// The command takes the move log's folder from the process environment. This test process points
// XDG_RUNTIME_DIR at a folder of its own before main starts (so before any thread could read the environment).
struct ProcessTempFolder {
  // mkdtemp replaces the trailing XXXXXX in place and creates a new folder with that name. On
  // failure it returns null, so `path` stays empty and XDG_RUNTIME_DIR is left as the process
  // inherited it.
  ProcessTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tw-move-runtime-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path = pattern;
      ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
  }
  // Errors go into `ignored` instead of being thrown, because this runs during static destruction.
  // The empty check keeps a failed mkdtemp from turning into a remove_all of an empty path.
  ~ProcessTempFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  fs::path path;
};
// A namespace-scope const object is constructed during static initialization, so the variable is
// set before main. SetDataDirectoryTest later reads the command's log from kProcessTemp.path /
// "tw-data-dir.log".
const ProcessTempFolder kProcessTemp;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string rather
// than failing.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the file or truncates an existing one, so a second write replaces the content instead of
// appending to it.
void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

// Lists only the direct children, by file name. The std::set makes the order irrelevant when it is
// compared with an expected set.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

// Every file below `folder` with its content, by relative path.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // Folders are recorded as "<dir>", so an added or removed empty folder also changes the map. For
  // example, "nested" maps to "<dir>" and "nested/note.bin" maps to "n".
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(item.path(), folder).string();
    files[name] = item.is_directory() ? "<dir>" : read_file(item.path());
  }
  return files;
}

std::string registry_data_directory(const RegistryStore& store) {
  auto key = open_registry_key(store, RegistryHive::CurrentUser, registry_key_path());
  if (!key) return "<none>";
  return read_registry_string(*key, kDataDirectoryValueName).value_or("<none>");
}

// The fixture has two entries and an attachments folder with a 16389-byte file and a nested file.
// Its MoveSettings point the registry, the log and the diagnostics at per-test places instead of
// the user's own.
class DirectoryMoveTest : public test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // dest is taken from final_path, so paths built from it compare equal to the paths the move
    // answers and stores. AnEmptyExistingFolder expects exactly dest / "real".
    auto final = final_path(elsewhere.path());
    ASSERT_TRUE(final);
    dest = *final;
    {
      auto guard = lock_connection(db());
      ASSERT_TRUE(guard);
      attachments = guard->attachments_dir();
    }
    ok("create_entry", R"({"input":{"kind":"thought","body":"moving day","tags":["home"]}})");
    ok("create_entry", R"({"input":{"kind":"memory","body":"the old flat"}})");
    // Files larger than one copy piece and a nested folder.
    write_file(attachments / "photo.png", std::string(8192 * 2 + 5, 'p'));
    fs::create_directory(attachments / "nested");
    write_file(attachments / "nested" / "note.bin", "n");
    settings.registry = &store;
    settings.log_file = logs.path() / std::string(kMoveLogFileName);
    settings.diagnostics = &diagnostics;
  }

  // Passes the fixture clock, so the log line carries kStart and tests can build the expected text
  // with move_log_line(kStart).
  Result<fs::path> move(std::string_view target) { return move_data_directory(db(), target, settings, clock); }

  // What must hold after any failed or refused move: the journal in place and working, nothing pointed at.
  void expect_old_journal_untouched(const std::map<std::string, std::string>& before) {
    EXPECT_FALSE(db().migrating());
    EXPECT_EQ(registry_data_directory(store), "<none>");
    EXPECT_EQ(tree_of(attachments), before);
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 2);
    // get_settings is refused while the migrating flag is up, so a resolved answer shows the flag
    // was cleared.
    EXPECT_TRUE(call("get_settings", "{}").resolved);
  }

  test::TempDir elsewhere;
  test::TempDir registry_dir;
  test::TempDir logs;
  // The store lives at registry_dir / "registry". The registry failure case turns that path into a
  // plain file so writes to it fail.
  RegistryStore store{registry_dir.path() / "registry"};
  std::ostringstream diagnostics;
  MoveSettings settings;
  fs::path dest;
  fs::path attachments;
};

TEST_F(DirectoryMoveTest, CopiesTheJournalIntoANewGenerationAndPointsTheRegistryAtIt) {
  const auto old_files = tree_of(attachments);
  const fs::path target = dest / "journal";
  auto moved = move(target.string());
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, target);

  // The new folder holds the marker and exactly one complete generation, which the marker names.
  const std::set<std::string> names = names_in(target);
  // Exactly two names: the .tw-active marker and one generation folder, with no temporary or
  // partial copy left beside them.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names.contains(".tw-active"));
  auto active = active_generation_dir(target);
  ASSERT_TRUE(active) << active.error().display();
  EXPECT_TRUE(is_generation_dir_name(active->filename().string()));
  // The marker's content is the generation folder's bare name, with no trailing newline.
  EXPECT_EQ(read_file(target / ".tw-active"), active->filename().string());
  EXPECT_EQ(names_in(*active), (std::set<std::string>{"attachments", "tarnwick.sqlite3"}));

  auto copy = open_snapshot_readonly(*active / "tarnwick.sqlite3");
  ASSERT_TRUE(copy) << copy.error().display();
  test::expect_database_healthy(*copy);
  EXPECT_EQ(sql::query_int(*copy, "SELECT count(*) FROM entries").value_or(-1), 2);
  // The copy keeps the schema version of the live journal.
  EXPECT_EQ(sql::query_int(*copy, "PRAGMA user_version").value_or(-1), count("PRAGMA user_version"));
  EXPECT_EQ(tree_of(*active / "attachments"), old_files);

  // Start-up reads the new folder from the registry.
  EXPECT_EQ(registry_data_directory(store), target.string());
  auto setting = read_data_directory_setting(store, dest / "default");
  ASSERT_TRUE(setting) << setting.error();
  EXPECT_EQ(*setting, target);

  // The old journal stays as it was; the flag stays set until the restart; one log line.
  EXPECT_EQ(tree_of(attachments), old_files);
  // The flag stays up after success, so journal commands keep being refused until the restart.
  EXPECT_TRUE(db().migrating());
  EXPECT_EQ(read_file(settings.log_file), move_log_line(kStart));
  // kStart is 1700000000000 ms, and the log line is that number, a space, the message and a
  // newline.
  EXPECT_EQ(move_log_line(kStart), "1700000000000 data directory migration complete\n");
  EXPECT_EQ(diagnostics.str(), "");
}

TEST_F(DirectoryMoveTest, AnEmptyExistingFolderIsUsedThroughItsCanonicalPath) {
  fs::create_directory(dest / "real");
  fs::create_directory_symlink(dest / "real", dest / "link");
  // With no attachments folder at the source, the generation still gets an empty one.
  fs::remove_all(attachments);  // a journal without attachments gets an empty folder
  auto moved = move((dest / "link").string());
  ASSERT_TRUE(moved) << moved.error().display();
  // The answer, and the registry value checked below, use the link's target, not the link.
  EXPECT_EQ(*moved, dest / "real");
  auto active = active_generation_dir(dest / "real");
  ASSERT_TRUE(active) << active.error().display();
  EXPECT_TRUE(names_in(*active / "attachments").empty());
  EXPECT_EQ(registry_data_directory(store), (dest / "real").string());
}

TEST_F(DirectoryMoveTest, RefusalsChangeNothingAndClearTheFlag) {
  const auto before = tree_of(attachments);
  const fs::path data_dir = db().data_dir();
  // "same" is a link to the data directory. It is refused like the data directory itself, so the
  // check compares resolved paths.
  fs::create_directory_symlink(data_dir, dest / "same");
  fs::create_directory(data_dir / "inside");
  fs::create_directory(dest / "full");
  write_file(dest / "full" / ".hidden", "");
  const std::string refusal_prefix = "不能选择当前数据目录、其父目录或其子目录：";

  struct Case {
    std::string target;
    std::string code;
    std::string message;
  };
  // A child of the data directory that does not exist yet is refused too. A folder holding only a
  // hidden file counts as not empty. A missing parent is an IO error carrying the OS text for
  // errno 2.
  const std::vector<Case> cases = {
      {"relative/folder", "INVALID_INPUT", "数据目录必须是有效的本地盘符绝对路径：relative/folder"},
      {(dest / "a\x01" / "b").string(), "INVALID_INPUT",
       "数据目录必须是有效的本地盘符绝对路径：" + (dest / "a\x01" / "b").string()},
      {data_dir.string(), "INVALID_INPUT", refusal_prefix + data_dir.string()},
      {(dest / "same").string(), "INVALID_INPUT", refusal_prefix + (dest / "same").string()},
      {(data_dir / "inside").string(), "INVALID_INPUT", refusal_prefix + (data_dir / "inside").string()},
      {(data_dir / "missing").string(), "INVALID_INPUT", refusal_prefix + (data_dir / "missing").string()},
      {data_dir.parent_path().string(), "INVALID_INPUT", refusal_prefix + data_dir.parent_path().string()},
      {(dest / "full").string(), "INVALID_INPUT", "目标数据目录必须为空：" + (dest / "full").string()},
      {(dest / "no" / "parent").string(), "IO",
       "io: 无法迁移数据到 " + (dest / "no" / "parent").string() + "：No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto moved = move(c.target);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), c.code);
    EXPECT_EQ(moved.error().display(), c.message);
    // After every refusal dest holds only what the test made, so the move created no folder.
    EXPECT_EQ(names_in(dest), (std::set<std::string>{"full", "same"}));
    EXPECT_EQ(names_in(dest / "full"), std::set<std::string>{".hidden"});
    expect_old_journal_untouched(before);
  }
  // No refusal writes the log.
  EXPECT_FALSE(fs::exists(settings.log_file));
}

TEST_F(DirectoryMoveTest, APendingMoveRefusesAnotherAndKeepsTheFlag) {
  // Raises the flag beforehand, as a pending move or a wait for restart would leave it.
  ASSERT_FALSE(db().set_migrating());
  const std::string target = (dest / "journal").string();
  auto moved = move(target);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), AppError::conflict("无法迁移到 " + target + "：正在迁移数据目录或等待重启。"));
  // Unlike the other refusals, this one leaves the flag set, because it belongs to the earlier
  // move.
  EXPECT_TRUE(db().migrating());
  EXPECT_TRUE(names_in(dest).empty());
}

TEST_F(DirectoryMoveTest, AFailureAfterTheCopyRemovesWhatTheMoveMade) {
  const auto before = tree_of(attachments);
  struct Case {
    std::string name;
    bool existing_target;
    std::function<void()> arrange;
    std::function<std::string(const fs::path&)> detail;
  };
  const std::vector<Case> cases = {
      // The registry store cannot be written: the marker was already in place and goes with the rest.
      {"registry", false,
       [this] { write_file(registry_dir.path() / "registry", "not a folder"); },
       [](const fs::path&) { return std::string("无法写入数据目录设置："); }},
      // A link among the attachments is refused while copying.
      {"link", true,
       [this] { fs::create_symlink("/etc/hostname", attachments / "nested" / "escape"); },
       [](const fs::path&) { return std::string("io: 附件路径不能使用重解析点："); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dest / c.name;
    // A target made beforehand stands for a folder the user chose. The cleanup must empty it, not
    // delete it.
    if (c.existing_target) fs::create_directory(target);
    c.arrange();
    auto moved = move(target.string());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), "IO");
    EXPECT_TRUE(moved.error().display().starts_with("io: 无法迁移数据到 " + target.string() + "：" + c.detail(target)))
        << moved.error().display();
    // A folder the move created is gone; a folder the user chose is left empty.
    if (c.existing_target) {
      EXPECT_TRUE(names_in(target).empty());
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    // Each arrangement is undone before the shared check, so the next case starts clean and
    // tree_of(attachments) matches `before` again.
    if (c.name == "registry") fs::remove(registry_dir.path() / "registry");
    if (c.name == "link") fs::remove(attachments / "nested" / "escape");
    expect_old_journal_untouched(before);
  }
  // Neither failure reaches the log.
  EXPECT_FALSE(fs::exists(settings.log_file));
}

TEST_F(DirectoryMoveTest, AnUnwritableLogDoesNotFailTheMove) {
  // Opening a folder as the log fails with errno 21. The move still succeeds, and the failure goes
  // only to diagnostics.
  fs::create_directory(settings.log_file);  // a folder where the log file should be
  auto moved = move((dest / "journal").string());
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(db().migrating());
  EXPECT_EQ(diagnostics.str(), "无法写入迁移日志 " + settings.log_file.string() + "：Is a directory (os error 21)\n");
}

TEST_F(DirectoryMoveTest, TheFlagIsUpBeforeTheMoveWaitsForTheStorageLock) {
  // This lock is held as the shared holder that the move has to wait for.
  auto lock = acquire_storage_lock(db().data_dir(), false);
  ASSERT_TRUE(lock);
  // Held in an optional so that reset() can release it partway through the test.
  std::optional<StorageLock> reader(std::move(*lock));
  // A placeholder value; the mover thread overwrites it before join returns.
  Result<fs::path> moved = fail(AppError::internal("not run"));
  std::thread mover([&] { moved = move((dest / "journal").string()); });
  while (!db().migrating()) std::this_thread::yield();
  // The move waits for the shared holder; a journal command arriving now is refused.
  EXPECT_EQ(failure("get_settings", "{}"),
            test::error_json("CONFLICT", "正在迁移数据目录或等待重启，请稍后再试。"));
  // Releasing the shared lock lets the waiting move go on to finish.
  reader.reset();
  mover.join();
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(registry_data_directory(store), (dest / "journal").string());
}

TEST_F(DirectoryMoveTest, TheLogLivesInTheUserTempFolderOrTheSystemOne) {
  const fs::path runtime = logs.path();
  // With XDG_RUNTIME_DIR set, the log goes there; without it, it goes into the system temp folder.
  EXPECT_EQ(move_log_path(Environment().set("XDG_RUNTIME_DIR", runtime.string())), runtime / "tw-data-dir.log");
  EXPECT_EQ(move_log_path(Environment()).filename(), "tw-data-dir.log");
  EXPECT_EQ(move_log_path(Environment()).parent_path(), fs::temp_directory_path());
}

// The command through the dispatcher.
class SetDataDirectoryTest : public DirectoryMoveTest {
 protected:
  void SetUp() override {
    DirectoryMoveTest::SetUp();
    // The host gets the same store, so the command writes the registry value that
    // registry_data_directory reads here. FakeHost counts the restarts it is asked for.
    host->store = store;
    app.set_host(host);
  }
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
};

TEST_F(SetDataDirectoryTest, AnswersTheNewFolderAndAsksForTheRestart) {
  const std::string target = (dest / "journal").string();
  const OrderedJson reply = ok("set_data_directory", json_text(OrderedJson{{"path", target}}));
  EXPECT_EQ(json_text(reply), json_text(OrderedJson{{"dataDir", target}, {"restarting", true}}));
  EXPECT_EQ(host->restarts, 1);
  EXPECT_EQ(registry_data_directory(store), target);
  // The command builds its own log path from the environment, which kProcessTemp pointed at its
  // folder before main.
  EXPECT_EQ(read_file(kProcessTemp.path / "tw-data-dir.log"), move_log_line(kStart));

  // Until the restart: journal commands and a second move are refused.
  EXPECT_EQ(failure("get_settings", "{}"),
            test::error_json("CONFLICT", "正在迁移数据目录或等待重启，请稍后再试。"));
  const std::string again = (dest / "again").string();
  EXPECT_EQ(failure("set_data_directory", json_text(OrderedJson{{"path", again}})),
            test::error_json("CONFLICT", "无法迁移到 " + again + "：正在迁移数据目录或等待重启。"));
  // The refused second move neither clears the flag nor asks for another restart.
  EXPECT_TRUE(db().migrating());
  EXPECT_EQ(host->restarts, 1);
}

TEST_F(SetDataDirectoryTest, RefusalsAnswerTheErrorObjectWithoutRestart) {
  // A missing, null or non-string path fails during JSON decoding, so the message starts with
  // "json: ".
  for (const std::string_view args : {R"({})", R"({"path":null})", R"({"path":7})"}) {
    SCOPED_TRACE(args);
    const Answer answer = call("set_data_directory", args);
    EXPECT_FALSE(answer.resolved);
    auto error = parse_ordered_json(answer.json);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["code"], "INVALID_INPUT");
    EXPECT_TRUE((*error)["message"].get<std::string>().starts_with("json: ")) << answer.json;
  }
  const std::string inside = (db().data_dir() / "sub").string();
  EXPECT_EQ(failure("set_data_directory", json_text(OrderedJson{{"path", inside}})),
            test::error_json("INVALID_INPUT", "不能选择当前数据目录、其父目录或其子目录：" + inside));
  // A refused call never asks the host to restart and leaves the flag down.
  EXPECT_EQ(host->restarts, 0);
  EXPECT_FALSE(db().migrating());
}

}  // namespace
}  // namespace tw
