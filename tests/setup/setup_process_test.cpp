// The real tarnwick-setup binary on a temporary profile: exit codes, the standard-error lines in their order,
// the persistent log line, the stage notes, the operation lock, packing, and a bootstrap whose payload is a
// small installer that calls the helper back the way an installer does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <functional>

#include "bootstrap.hpp"
#include "entry.hpp"
#include "files.hpp"
#include "profile.hpp"
#include "registration.hpp"
#include "text.hpp"

namespace tws {
namespace {

using test::Profile;
namespace fs = std::filesystem;

// Result of one child run: code stays -1 when the spawn fails or the child does not end through
// exit (for example, when a signal kills it).
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or a read error and returns everything read so far; it returns only once
// every write end of the pipe is closed.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Spawns the program with stdin on /dev/null and stdout and stderr on two pipes, and gives it only
// the variables from env.entries() as its environment. It waits for the child and collects both
// streams, reading all of stdout before stderr.
Outcome run(const std::string& program, const std::vector<std::string>& args, const Env& env) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child closes its copies of the read ends, so only the parent reads the pipes.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The argv pointers point into argv_text's strings, so argv_text has to stay alive until
  // posix_spawn returns; env_text below plays the same role for envp.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = env.entries();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn reports failure through its return value, not errno; nonzero means no child was
  // started.
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  if (spawned != 0) return o;
  o.out = drain(out[0]);
  o.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// Each fixture owns a fresh profile; env starts as that profile's environment, and tests may add
// variables to it before spawning.
struct ProcessFixture {
  ProcessFixture() {
    env = p.env();
    temp = (p.home() / ".local/state/Temp").string();  // the user Temp folder without XDG_RUNTIME_DIR
  }
  Outcome setup(const std::vector<std::string>& args) const { return run(TWS_SETUP_BINARY, args, env); }
  // Reads the persistent log that the helper appends to in the user Temp folder.
  std::string log() const { return test::read_text(fs::path(temp) / "tw-setup-error.txt"); }
  Profile p;
  Env env;
  std::string temp;
};

// The helper's notes are UTF-16LE with an FF FE byte order mark; the mark is stripped and the rest
// decoded. A file without the mark yields a fixed marker string, so the comparison fails visibly
// instead of decoding garbage.
std::string utf16_note(const fs::path& file) {
  std::string raw = test::read_text(file);
  if (raw.size() < 2 || raw.substr(0, 2) != "\xFF\xFE") return "<no byte order mark>";
  return utf16le_text(std::vector<std::uint8_t>(raw.begin() + 2, raw.end()));
}

// Every malformed command line ends with code 2 and the "stopped" line. The log entry names the
// mode word, which is "setup" when no known mode was given (including the capitalised "Install"
// and an empty command line).
TEST(SetupProcess, CommandLineFailuresLinesLogAndExitCodes) {
  ProcessFixture f;
  const std::string bad = "Tarnwick setup stopped: invalid installer helper arguments\n";
  struct Case {
    std::vector<std::string> args;
    std::string word;
    bool message;
  };
  // Only the lowercase uninstall flag case expects the second "Tarnwick:" line on stderr; the
  // other cases expect the first line alone.
  const Case cases[] = {
      {{"uninstall", "/s"}, "uninstall", true},
      {{"uninstall", "/S", "x"}, "uninstall", false},
      {{"install", "a", "b"}, "install", false},
      {{"install", "a", "1.0.0", "shortcuts", "d", "e"}, "install", false},
      {{"Install"}, "setup", false},
      {{}, "setup", false},
  };
  for (const auto& c : cases) {
    auto o = f.setup(c.args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, bad + (c.message ? "Tarnwick: invalid installer helper arguments\n" : "")) << c.word;
    std::string log = f.log();
    // Log entries are appended, so the last "[unix " marks the newest entry; if no entry exists,
    // substr throws and the test fails.
    std::string last = log.substr(log.rfind("[unix "));
    EXPECT_NE(last.find("] " + c.word + ": invalid installer helper arguments\n"), std::string::npos) << last;
  }
  // With no registration at all, an uninstall is refused with 2, not reported as success.
  auto nothing = f.setup({"uninstall", "/S"});
  EXPECT_EQ(nothing.code, 2);
  EXPECT_EQ(nothing.err, "Tarnwick setup stopped: no verified installation to remove\n");

  // A key of another installer ends every helper mode with 3 and is left alone.
  Registry reg = f.p.registry();
  // A key that holds only a DisplayName of another product counts as foreign.
  reg.create_key(kUninstallKey)->first.set("DisplayName", reg_sz("Other"));
  const auto before = f.p.tree();
  auto foreign = f.setup({"uninstall", "/S"});
  EXPECT_EQ(foreign.code, 3);
  EXPECT_EQ(f.setup({"preflight", "1.0.0"}).code, 3);
  EXPECT_EQ(f.setup({"install", f.p.source().string(), "1.0.0", "shortcuts"}).code, 3);
  test::Tree after = f.p.tree();
  // The log and the lock files are allowed to change, so they are removed from both snapshots
  // before the comparison; every other file must be unchanged.
  after.erase("home/.local/state/Temp/tw-setup-error.txt");
  test::Tree expected = before;
  expected.erase("home/.local/state/Temp/tw-setup-error.txt");
  // Erase returns the next iterator, which is why the loop only increments when nothing was
  // erased.
  for (auto it = after.begin(); it != after.end();) it = it->first.find(".lock") != std::string::npos ? after.erase(it) : ++it;
  for (auto it = expected.begin(); it != expected.end();) it = it->first.find(".lock") != std::string::npos ? expected.erase(it) : ++it;
  EXPECT_EQ(after, expected);

  // pack failures write only the first line.
  fs::remove(fs::path(f.temp) / "tw-setup-error.txt");
  // Packing with paths that do not exist fails with the OS error text, and no persistent log file
  // is created.
  auto pack = f.setup({"pack", "/nonexistent/a", "/nonexistent/b"});
  EXPECT_EQ(pack.code, 2);
  EXPECT_EQ(pack.err, "Tarnwick setup stopped: No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(fs::path(f.temp) / "tw-setup-error.txt"));
}

// Setting TARNWICK_SETUP_TEMP to the wrapper folder makes a stage inside it eligible for a private
// note. The note holds the bare reason, without the "Tarnwick setup stopped:" prefix.
TEST(SetupProcess, StageNotesAndDiagnosticLinesInOrder) {
  ProcessFixture f;
  const fs::path wrapper = f.p.root() / "wrapper";
  fs::create_directories(wrapper / "stage");
  f.env.set("TARNWICK_SETUP_TEMP", wrapper.string());
  auto first = f.setup({"preflight", "not-a-version", (wrapper / "stage").string()});
  EXPECT_EQ(first.code, 2);
  const std::string stopped = "Tarnwick setup stopped: unexpected end of input while parsing minor version number\n";
  EXPECT_EQ(first.err, stopped);
  EXPECT_EQ(utf16_note(wrapper / "stage/setup-error.txt"), "unexpected end of input while parsing minor version number");

  // The note is not overwritten, and the persistent log can fail too: both lines follow in order.
  fs::remove(fs::path(f.temp) / "tw-setup-error.txt");
  // A directory at the log path makes the persistent write fail with "Is a directory" (21). The
  // existing note makes the private write fail with "File exists" (17). Stderr shows the stopped
  // line, then the private failure, then the persistent failure.
  fs::create_directories(fs::path(f.temp) / "tw-setup-error.txt");
  auto second = f.setup({"preflight", "not-a-version", (wrapper / "stage").string()});
  EXPECT_EQ(second.code, 2);
  EXPECT_EQ(second.err, stopped + "Tarnwick private setup diagnostic unavailable: File exists (os error 17)\n" +
                            "Tarnwick persistent setup diagnostic unavailable: Is a directory (os error 21)\n");

  // A stage outside the wrapper's Temp folder gets no note.
  fs::create_directories(f.p.root() / "elsewhere/stage");
  // Only the presence of the refusal line is checked here, not the whole stderr.
  auto outside = f.setup({"preflight", "x", (f.p.root() / "elsewhere/stage").string()});
  EXPECT_NE(outside.err.find("Tarnwick private setup diagnostic unavailable: setup stage is outside the wrapper temp "
                             "directory\n"),
            std::string::npos);
}

TEST(SetupProcess, HelpPrintsTheUsageAndChangesNothing) {
  ProcessFixture f;
  const auto before = f.p.tree();
  auto help = f.setup({"--help"});
  EXPECT_EQ(help.code, 0);
  // The usage goes to stdout exactly as setup_usage() returns it, and the profile tree stays the
  // same.
  EXPECT_EQ(help.out, setup_usage());
  EXPECT_NE(help.out.find("uninstall"), std::string::npos);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(f.p.tree(), before);
}

// The lock file name comes from the normalized install folder. Because a held lock is reported
// even for a nonsense command, the lock is taken before the arguments are judged.
TEST(SetupProcess, ABusyLockWinsOverABadCommandLine) {
  ProcessFixture f;
  fs::create_directories(f.temp);
  auto normalized = normalize_path(f.p.ctx().install_dir);
  ASSERT_TRUE(normalized);
  const fs::path lock = fs::path(f.temp) / setup_lock_name(*normalized);
  // O_CLOEXEC keeps this descriptor out of the spawned helper.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes the test fail at once rather than hang if the lock cannot be taken.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto busy = f.setup({"no", "such", "command"});
  EXPECT_EQ(busy.code, 2);
  EXPECT_EQ(busy.err, "Tarnwick setup stopped: another setup operation is running\n");
  ::close(fd);
  // Closing the descriptor releases the flock, so a valid preflight then exits 0.
  EXPECT_EQ(f.setup({"preflight", "1.0.0"}).code, 0);
}

// Copies the real helper, packs a shell script into the copy as its payload, and runs the packed
// file the way a downloaded installer is started.
TEST(SetupProcess, PackedBootstrapRunsItsInstallerPayload) {
  ProcessFixture f;
  const fs::path bin = f.p.root() / "bin";
  fs::create_directories(bin);
  const fs::path packed = bin / "tarnwick-setup-installer";
  fs::copy_file(TWS_SETUP_BINARY, packed);
  // The installer copies its files into its private Temp folder, asks preflight, installs, reads the note
  // the helper leaves, records what it was given, and ends with its own exit code.
  const fs::path out = f.p.root() / "payload-out.txt";
  const std::string script =
      "#!/bin/sh\n"
      "out=\"$TW_TEST_OUT\"\n"
      "{ echo \"args:$#:$1|$2|$3\"; echo \"trace:$TARNWICK_SETUP_TRACE\"; echo \"tmp:$TMP\"; pwd; } > \"$out\"\n"
      "mkdir \"$TARNWICK_SETUP_TEMP/files\" && cp \"$TW_TEST_SOURCE\"/* \"$TARNWICK_SETUP_TEMP/files/\" || exit 9\n"
      "\"$TW_TEST_HELPER\" preflight 1.0.0 \"$TARNWICK_SETUP_TEMP/files\" || exit 10\n"
      "\"$TW_TEST_HELPER\" install \"$TARNWICK_SETUP_TEMP/files\" 1.0.0 no-shortcuts || exit 11\n"
      "cp \"$TARNWICK_SETUP_TEMP/files/installed-location.txt\" \"$out.location\"\n"
      "exit 42\n";
  test::write_text(bin / "payload.sh", script);
  test::write_text(bin / "old-payload", "#!/bin/sh\nexit 1\n");
  // Packing a second time replaces the first payload. The size check confirms that exactly one
  // payload is appended: for an N-byte script, the packed file is the helper plus N plus 60 bytes.
  ASSERT_EQ(f.setup({"pack", packed.string(), (bin / "old-payload").string()}).code, 0);
  ASSERT_EQ(f.setup({"pack", packed.string(), (bin / "payload.sh").string()}).code, 0);
  EXPECT_EQ(fs::file_size(packed), fs::file_size(TWS_SETUP_BINARY) + script.size() + 60);
  // The outer result reports whether the search worked, and the inner one whether a payload was
  // found.
  auto payload = find_payload_in(packed.string());
  ASSERT_TRUE(payload && *payload);
  EXPECT_EQ(**payload, script);

  f.env.set("TW_TEST_OUT", out.string());
  f.env.set("TW_TEST_SOURCE", f.p.source().string());
  f.env.set("TW_TEST_HELPER", TWS_SETUP_BINARY);
  f.env.set("TARNWICK_SETUP_TRACE", "inherited");
  // Five arguments go in, but the script sees four: /S, /NS, /P and then the /D= tail. The
  // lowercase /s is not passed on, and "/opt/My Apps" stays one argument because no shell splits
  // it here.
  auto o = run(packed.string(), {"/S", "/s", "/NS", "/D=/opt/My Apps", "/P"}, f.env);
  EXPECT_EQ(o.code, 42) << o.err;
  std::string seen = test::read_text(out);
  EXPECT_NE(seen.find("args:4:/S|/NS|/P\n"), std::string::npos) << seen;  // flags first, then the /D= tail
  // The inherited TARNWICK_SETUP_TRACE value "inherited" is replaced by 1 for the payload.
  EXPECT_NE(seen.find("trace:1\n"), std::string::npos) << seen;
  // The payload's TMP is a private "Tarnwick-" folder inside the user Temp folder.
  EXPECT_NE(seen.find("tmp:" + f.temp + "/Tarnwick-"), std::string::npos) << seen;
  // The location note that the helper left in the stage names the profile's install folder.
  EXPECT_EQ(utf16_note(out.string() + ".location"), f.p.ctx().install_dir);
  EXPECT_TRUE(fs::exists(fs::path(f.p.ctx().install_dir) / "tarnwick"));
  // The trace file holds only the byte order mark.
  EXPECT_EQ(test::read_text(fs::path(f.temp) / "tw-setup-trace.txt"), "\xFF\xFE");
  // The private folder has to be gone after the run.
  for (const auto& e : fs::directory_iterator(f.temp)) {
    EXPECT_EQ(e.path().filename().string().rfind("Tarnwick-", 0), std::string::npos) << "private folder left";
  }

  // A flipped payload byte and a download cut short are refused with their own messages before anything runs,
  // never taken for the bare helper.
  struct Damage {
    std::string name;
    std::function<void(const fs::path&)> apply;
    std::string_view text;
  };
  const Damage damages[] = {
      {"flipped byte",
       [&](const fs::path& file) {
         std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
         // The offset is the file size minus 60 minus the script length, plus 3. It changes one
         // byte inside the appended script (the "/" of "#!/bin/sh"), so the damage is detected and
         // no size mismatch is involved.
         io.seekp(static_cast<std::streamoff>(fs::file_size(file) - 60 - script.size() + 3));
         io.put('#');
       },
       kPayloadDamaged},
      {"cut short", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 100); }, kPayloadCutShort},
  };
  for (const auto& d : damages) {
    const fs::path copy = bin / "damaged";
    fs::copy_file(packed, copy, fs::copy_options::overwrite_existing);
    d.apply(copy);
    fs::remove(out);
    // Even a helper mode word such as "install" does not make a damaged packed file act as the
    // bare helper.
    auto refused = run(copy.string(), {"install"}, f.env);
    EXPECT_EQ(refused.code, 2) << d.name;
    // Both the "stopped" line and the "Tarnwick:" line carry the same damage text.
    EXPECT_EQ(refused.err, "Tarnwick setup stopped: " + std::string(d.text) + "\nTarnwick: " + std::string(d.text) + "\n")
        << d.name;
    EXPECT_FALSE(fs::exists(out)) << d.name << ": the payload ran";
  }

  // A quoted tail cannot be told apart on Linux once the shell split it: a quote inside is refused.
  auto quoted = run(packed.string(), {"/D=\"/opt/x\""}, f.env);
  // A quote inside the /D= value is refused with code 2 and the two-line message.
  EXPECT_EQ(quoted.code, 2);
  EXPECT_EQ(quoted.err, "Tarnwick setup stopped: 请将不带引号的 /D=安装目录 放在命令行末尾。\n"
                        "Tarnwick: 请将不带引号的 /D=安装目录 放在命令行末尾。\n");
  // TMP naming another folder is refused before anything runs.
  f.env.set("TMP", f.p.root().string());
  auto other_tmp = run(packed.string(), {"/S"}, f.env);
  EXPECT_EQ(other_tmp.err, "Tarnwick setup stopped: TEMP and TMP must refer to the current user's Temp folder\n");
}

}  // namespace
}  // namespace tws
