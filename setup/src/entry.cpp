/*
 * Entry point of the setup program. setup_main prints help, runs an appended payload as a
 * bootstrap, packs a payload into a copy of the program, or runs a helper command while holding a
 * per-installation lock. Helper commands are parsed first; then any interrupted run is recovered,
 * and only after that does the command run. Every failure passes through failure_tail, which
 * writes to standard error, to a log in the user Temp folder and, for staged runs, to a stage
 * note, and which chooses exit code 2 or 3.
 */
#include "entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>

#include "bootstrap.hpp"
#include "crypto.hpp"
#include "files.hpp"
#include "install.hpp"
#include "recovery.hpp"
#include "registration.hpp"
#include "registry.hpp"
#include "stage_note.hpp"
#include "text.hpp"
#include "uninstall.hpp"

namespace tws {

namespace {

// Flushes after each line so diagnostics appear even if the process ends soon after.
void err_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A payload that fails to load counts as absent here.
bool has_payload() {
  auto p = find_payload();
  return p && *p;
}

// Nothing is written to the persistent or private logs for "pack", which runs outside any
// installation.
int failure_tail(const Error& e, const std::vector<std::string>& args, const Env& env, bool payload_known) {
  err_line("Tarnwick setup stopped: " + e.text + "\n");
  const std::string first = args.empty() ? "" : args[0];
  if (first != "pack") {
    std::string word =
        (first == "preflight" || first == "install" || first == "uninstall" || first == "repair") ? first : "setup";
    std::optional<std::string> stage;
    // The stage comes from the last argument of a three-argument preflight, or from the source
    // argument of install.
    if (args.size() == 3 && first == "preflight") stage = args[2];
    else if (args.size() > 3 && first == "install") stage = args[1];
    auto roaming = known_folder(env, KnownFolder::RoamingAppData);
    if (!roaming) {
      err_line("Tarnwick persistent setup diagnostic unavailable: " + roaming.error().text + "\n");
    } else {
      std::string journal = join_path(*roaming, "app.tarnwick.desktop");
      std::optional<Error> log_failure;
      auto temp = user_temp_folder(env);
      if (!temp) {
        log_failure = temp.error();
      } else {
        // The log is opened with the journal folder as the folder the file operations protect, and
        // output is appended.
        auto log = open_append_file(journal, join_path(*temp, "tw-setup-error.txt"));
        if (!log) {
          log_failure = log.error();
        } else {
          auto now = std::chrono::system_clock::now().time_since_epoch();
          long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
          // A clock set before 1970 is logged as second 0.
          if (seconds < 0) seconds = 0;
          std::string line = "[unix " + std::to_string(seconds) + "] " + word + ": " + single_line(e.text) + "\n";
          std::size_t done = 0;
          // write may store only part of the line, so the loop writes the rest and retries on
          // EINTR.
          while (done < line.size()) {
            ssize_t n = ::write(log->get(), line.data() + done, line.size() - done);
            if (n < 0) {
              if (errno == EINTR) continue;
              log_failure = sys_error(errno);
              break;
            }
            done += static_cast<std::size_t>(n);
          }
        }
      }
      auto wrapper_temp = env.get("TARNWICK_SETUP_TEMP");
      // A stage note is written only when a stage was parsed and the caller gave
      // TARNWICK_SETUP_TEMP.
      if (stage && wrapper_temp) {
        if (auto note = write_stage_note(journal, *stage, *wrapper_temp, "setup-error.txt", e.text); !note) {
          err_line("Tarnwick private setup diagnostic unavailable: " + note.error().text + "\n");
        }
      }
      if (log_failure) err_line("Tarnwick persistent setup diagnostic unavailable: " + log_failure->text + "\n");
    }
  }
  // /S or /P anywhere in the arguments silences the user-facing line, though not the "stopped"
  // line above.
  bool quiet = false;
  for (const auto& a : args) quiet = quiet || a == "/S" || a == "/P";
  // A message box on Windows; here one more line on standard error that says what the user must act on.
  if (!quiet && (first == "uninstall" || payload_known || has_payload())) err_line("Tarnwick: " + e.text + "\n");
  // Exit code 3 when the error is marked existing, otherwise 2.
  return e.existing ? 3 : 2;
}

// The command a helper argument list names, or none when it matches no row of the grammar.
std::optional<std::function<Status()>> helper_command(const SetupContext& ctx, const Registry& registry,
                                                      const std::vector<std::string>& args, const Env& env) {
  // Argument references are captured by the lambdas, so args, ctx, registry and env must outlive
  // the call of the returned command.
  const std::size_t n = args.size();
  const std::string first = n ? args[0] : "";
  if (first == "uninstall" && (n == 1 || (n == 2 && args[1] == "/S"))) {
    return [&ctx, &registry] { return uninstall(ctx, registry); };
  }
  if (first == "preflight" && (n == 2 || n == 3)) {
    return [&ctx, &registry, &args] { return preflight(ctx, registry, args[1]); };
  }
  // Install takes source, version and shortcut choice, plus an optional fifth argument for the
  // installation folder.
  if (first == "install" && (n == 4 || n == 5) && (args[3] == "shortcuts" || args[3] == "no-shortcuts")) {
    return [&ctx, &registry, &args, &env, n]() -> Status {
      InstallRequest request;
      if (auto datadir = env.get("TARNWICK_SETUP_DATADIR")) {
        if (!is_valid_utf8(*datadir)) return fail("The journal data folder must use valid Unicode.");
        // Only a value that starts with ':' sets the data folder, so ":/data/j" gives "/data/j";
        // an empty value or one without the colon is ignored.
        if (!datadir->empty() && datadir->front() == ':') request.data_dir = datadir->substr(1);
      }
      request.wrapper_temp = env.get("TARNWICK_SETUP_TEMP");
      auto version = parse_version_arg(args[2]);
      if (!version) return fail(version.error());
      request.source_dir = args[1];
      request.version = *version;
      request.no_shortcuts = args[3] == "no-shortcuts";
      if (n == 5) request.install_dir = args[4];
      return install(ctx, registry, request);
    };
  }
  if (first == "repair" && n == 2) {
    // Repair only needs the source; it is told apart from install by the repair flag.
    return [&ctx, &registry, &args]() -> Status {
      InstallRequest request;
      request.source_dir = args[1];
      request.repair = true;
      return install(ctx, registry, request);
    };
  }
  return std::nullopt;
}

}  // namespace

Status run_helper(const SetupContext& ctx, const Registry& registry, const std::vector<std::string>& args,
                  const Env& env) {
  // Arguments are checked before recovery, so an invalid list changes nothing.
  auto command = helper_command(ctx, registry, args, env);
  if (!command) return fail("invalid installer helper arguments");
  // Recovery always runs before the command, so a killed earlier run is finished or undone first.
  auto recovered = recover_interrupted(ctx, registry);
  if (!recovered) return fail(recovered.error());
  // An uninstall that a killed run began and this run finished is the uninstall that was asked for.
  if (!args.empty() && args[0] == "uninstall" && recovered->what == Recovered::Finished &&
      recovered->operation == "uninstall") {
    auto registration = read_registration(registry);
    // The command still runs if reading the registration fails or the registration is still there.
    if (registration && !*registration) return {};
  }
  return (*command)();
}

std::string setup_lock_name(std::string_view normalized_install_dir) {
  // Lower-casing before hashing gives paths that differ only in ASCII case the same lock.
  return "Tarnwick.Setup." + sha256_hex(ascii_lower(lossy_utf8(normalized_install_dir))) + ".lock";
}

Res<UniqueFd> take_setup_lock(const SetupContext& ctx, const Env& env) {
  auto normalized = normalize_path(ctx.install_dir);
  if (!normalized) return fail(normalized.error());
  auto temp = user_temp_folder(env);
  if (!temp) return fail(temp.error());
  auto cp = open_checked_path(ctx.journal_dir, join_path(*temp, setup_lock_name(*normalized)), true);
  if (!cp) return fail(cp.error());
  // No open parent directory means the Temp path does not exist.
  if (cp->parent_fd < 0) return fail_errno(ENOENT);
  // O_NOFOLLOW refuses a link placed at the lock name; O_NONBLOCK keeps the open from blocking on
  // a special file.
  int fd = ::openat(cp->parent_fd, cp->name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  UniqueFd lock(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  // The lock file must be a regular file owned by this user with no group or other bits, so a file
  // planted by another user is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail("the setup lock file is not a private file of this user");
  }
  // The lock is non-blocking, so a second concurrent setup for the same folder fails at once
  // instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("another setup operation is running");
    return fail_errno(errno);
  }
  return lock;
}

std::string_view setup_usage() {
  return "Usage: tarnwick-setup COMMAND\n"
         "Installs, upgrades, repairs and removes Tarnwick for the current user, without root.\n"
         "\n"
         "  install SOURCE VERSION shortcuts|no-shortcuts [FOLDER]\n"
         "      install or upgrade from SOURCE (holding tarnwick and tarnwick-setup) into FOLDER\n"
         "      (default ~/.local/opt/Tarnwick); shortcuts in the applications menu and on the desktop\n"
         "  repair SOURCE\n"
         "      put the installed version back in place from SOURCE\n"
         "  preflight VERSION\n"
         "      would VERSION be accepted? Changes nothing beyond finishing an interrupted run\n"
         "  uninstall [/S]\n"
         "      remove the installation; the journal data folder stays\n"
         "  pack PROGRAM PAYLOAD\n"
         "      append an installer payload to a copy of this program\n"
         "  --help\n"
         "      print this text\n"
         "\n"
         "To uninstall, run the registered command (see the UninstallString value in\n"
         "~/.config/tarnwick-registry), or: tarnwick-setup uninstall\n";
}

int setup_main(const std::vector<std::string>& args, const Env& env) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    auto text = setup_usage();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  // The payload is checked before any command, so a packed program never runs pack or a helper
  // command itself.
  auto payload = find_payload();
  if (!payload) {
    // A payload that is there but cut short or damaged: this is a bootstrap, and the user must hear of it.
    const std::string& t = payload.error().text;
    // These three errors are matched by text because they mean the file was packed, so the
    // user-facing line is always printed for them.
    bool packed = t == kPayloadCutShort || t == kPayloadDamaged || t == kPayloadWithoutDigest;
    return failure_tail(payload.error(), args, env, packed);
  }
  if (*payload) {
    auto ctx = setup_context(env);
    if (!ctx) return failure_tail(ctx.error(), args, env, true);
    auto temp = user_temp_folder(env);
    if (!temp) return failure_tail(temp.error(), args, env, true);
    // TMP and TEMP are passed as given; either may be absent.
    BootstrapInput in{*ctx, *temp, env.get("TMP"), env.get("TEMP"), args, **payload, env};
    auto code = run_bootstrap(in);
    if (!code) return failure_tail(code.error(), args, env, true);
    return *code;
  }
  // Pack is only reached by a program without a payload.
  if (args.size() == 3 && args[0] == "pack") {
    if (auto packed = pack(args[1], args[2]); !packed) return failure_tail(packed.error(), args, env, false);
    return 0;
  }
  auto ctx = setup_context(env);
  if (!ctx) return failure_tail(ctx.error(), args, env, false);
  auto root = known_folder(env, KnownFolder::RegistryRoot);
  if (!root) return failure_tail(root.error(), args, env, false);
  Registry registry(*root);
  Status result;
  {
    auto lock = take_setup_lock(*ctx, env);
    if (!lock) return failure_tail(lock.error(), args, env, false);
    result = run_helper(*ctx, registry, args, env);
  }  // the lock is released before any diagnostics are written
  if (!result) return failure_tail(result.error(), args, env, false);
  return 0;
}

}  // namespace tws
