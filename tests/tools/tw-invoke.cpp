// tw-invoke: runs commands against a data directory without a window, for developers and scripted tests.
//
//   tw-invoke --data-dir DIR  < calls.jsonl
//
// It starts like the program (the instance lock of DIR taken without waiting, the storage opened, the managed
// Db and Cloud registered), then reads one request per line from standard input,
//   {"cmd": NAME, "args": {...}}        ("args" may be left out: an empty object)
// hands it to the dispatcher exactly as the bridge would, and prints one line per request, in input order:
//   {"ok":true,"value":VALUE}  or  {"ok":false,"error":ERROR}
// where ERROR is the command's error object or the bridge's rejection text as a JSON string. Each request is
// answered before the next is read, so a script can use what an earlier line created. A line that is not a
// request answers ok:false with a text that says why; blank lines are skipped. It exits 0 when standard input
// ends, or 1 when the start fails (the reason on standard error).
//
//   tw-invoke --data-dir DIR --clock-ms MS
//
// runs on a clock that stands at MS (Unix milliseconds) instead of the wall clock; the line {"clock": MS} then
// moves it and answers {"ok":true,"value":null}. Scripts that test time rules (sealed letters, the trash's
// expiry) use it instead of waiting.
//
//   tw-invoke --data-dir DIR --test-ca FILE
//
// trusts the certificate authority in FILE for the cloud service's TLS, for this run only, as the program does
// under --automation: scripts point a journal at the loopback fake (tw-cloud-fake) this way. Without it nothing
// but the system's trust store is used, whatever the environment says.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "backup/directory_move.hpp"
#include "cloud/session/cloud_init.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/storage.hpp"
#include "platform/core_dumps.hpp"
#include "platform/environment.hpp"
#include "platform/file_lock.hpp"
#include "platform/paths.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/host.hpp"
#include "runtime/runtime.hpp"
#include "single_instance/instance.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: tw-invoke --data-dir DIR [--clock-ms MS] [--test-ca FILE]  (requests on standard input, one per line)\n";

std::string ok_line(const std::string& value_json) { return R"({"ok":true,"value":)" + value_json + "}"; }
std::string error_line(const std::string& error_json) { return R"({"ok":false,"error":)" + error_json + "}"; }
std::string error_text_line(std::string_view text) { return error_line(tw::json_text(tw::Json(std::string(text)))); }

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::optional<std::int64_t> parse_ms(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Runs one request line and answers its output line. `manual` is the clock that {"clock": MS} moves, if any.
std::string run_request(tw::App& app, tw::ManualClock* manual, std::string_view line) {
  // Byte arrays are read straight into one buffer each: a 50 MiB image given as numbers makes no DOM of
  // fifty million nodes. The dispatcher turns them back into arrays wherever a command does not read bytes.
  auto request = tw::parse_json_with_byte_arrays(line);
  if (!request) return error_text_line("request line is not valid JSON: " + request.error().text());
  if (!request->is_object()) return error_text_line(R"(request line must be an object {"cmd": NAME, "args": {...}})");
  if (const auto clock = request->find("clock"); clock != request->end()) {
    if (manual == nullptr) return error_text_line("{\"clock\": MS} needs --clock-ms");
    if (!clock->is_number_integer()) return error_text_line("{\"clock\": MS} needs an integer");
    manual->set(clock->get<std::int64_t>());
    return ok_line("null");
  }
  const auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) return error_text_line(R"(request line needs "cmd" as a string)");
  const std::string name = cmd->get<std::string>();
  tw::CallArgs args;
  if (const auto given = request->find("args"); given != request->end()) args.value = std::move(*given);
  args.has_binary = true;

  std::promise<tw::Answer> promise;
  auto answer = promise.get_future();
  const bool known = tw::dispatch_command(app, name, std::move(args),
                                          tw::Responder([&promise](tw::Answer a) { promise.set_value(std::move(a)); }));
  if (!known) return error_line(tw::reject_text(tw::unknown_command_text(name)).json);
  const tw::Answer done = answer.get();
  return done.resolved ? ok_line(done.json) : error_line(done.json);
}

// The host of a program without a window: the user's real registry store (so a data-directory move records
// its new place as the program's would), no desktop readings, no web view. A restart cannot happen here: after
// a move the journal stays locked for this process, and the next start of tw-invoke or the program opens it
// in its new place.
class CliHost final : public tw::Host {
 public:
  CliHost() {
    if (auto store = tw::RegistryStore::for_user(tw::Environment::from_process())) registry_.emplace(std::move(*store));
  }
  const tw::RegistryStore* registry() const override { return registry_ ? &*registry_ : nullptr; }
  bool battery_saver() const override { return false; }
  std::optional<bool> desktop_prefers_dark() const override { return std::nullopt; }
  std::vector<std::string> webview_windows() const override { return {}; }
  std::expected<void, std::string> request_cache_eviction(std::string_view label, tw::EvictionSender) override {
    return std::unexpected("no web-view window labelled " + std::string(label));
  }
  void request_restart() override {
    std::cerr << "tw-invoke: the data directory moved; start again to open the journal in its new place\n";
  }

 private:
  std::optional<tw::RegistryStore> registry_;
};

// A sync run started in the background (a sign-in starts one) works on the App: the App must outlive it.
void wait_for_sync_runs(tw::App& app) {
  if (!app.has_cloud()) return;
  tw::Cloud& cloud = app.cloud();
  for (;;) {
    std::shared_ptr<tw::SyncChannel> channel;
    {
      std::lock_guard lock(cloud.slot_mutex());
      channel = cloud.slot().channel;
    }
    if (!channel) return;
    (void)channel->wait();
    // The run empties its slot right after delivering, under the slot mutex.
    std::lock_guard lock(cloud.slot_mutex());
    if (cloud.slot().channel == channel) continue;
  }
}

// Standard input's lines, read from its descriptor into a buffer of our own: the stream library would keep the
// bytes of every request in a buffer of its own, out of reach of a wipe.
class InputLines {
 public:
  // The next line without its line feed (the last one may lack it); false at the end of the input.
  bool next(std::string& line) {
    for (;;) {
      const std::size_t end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        take(line, end, end + 1);
        return true;
      }
      if (!fill()) {
        if (start_ == buffer_.size()) return false;
        take(line, buffer_.size(), buffer_.size());
        return true;
      }
    }
  }

 private:
  void take(std::string& line, std::size_t end, std::size_t next) {
    line.assign(buffer_, start_, end - start_);
    ::explicit_bzero(buffer_.data() + start_, next - start_);
    start_ = next;
  }

  // Reads more after moving the unread rest to the front; false at the end of the input or on an error.
  bool fill() {
    const std::size_t rest = buffer_.size() - start_;
    std::string moved;
    moved.reserve(std::max<std::size_t>(rest + kPiece, buffer_.capacity()));
    moved.append(buffer_, start_, rest);
    ::explicit_bzero(buffer_.data(), buffer_.capacity());
    buffer_.swap(moved);
    start_ = 0;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kPiece);
    ssize_t got = -1;
    do {
      got = ::read(STDIN_FILENO, buffer_.data() + had, kPiece);
    } while (got < 0 && errno == EINTR);
    buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    return got > 0;
  }

  static constexpr std::size_t kPiece = 1 << 16;
  std::string buffer_;
  std::size_t start_ = 0;
};

// The instance lock of the data directory, taken without waiting: a running program or another tw-invoke on
// the same directory makes this start fail instead of sharing the journal with it.
std::optional<tw::Instance> lock_instance(const fs::path& data_dir) {
  auto final = tw::final_path(data_dir);
  if (!final) {
    std::cerr << "无法锁定数据目录 " << data_dir.string() << "\n" << final.error().text() << "\n";
    return std::nullopt;
  }
  auto lock = tw::lock_file(*final / std::string(tw::kInstanceLockName), tw::LockMode::Exclusive, tw::LockWait::NoWait);
  if (!lock) {
    if (lock.error().kind() == tw::IoKind::WouldBlock) {
      std::cerr << "tw-invoke: another Tarnwick process is using " << final->string() << "\n";
    } else {
      std::cerr << "无法锁定数据目录 " << data_dir.string() << "\n" << lock.error().text() << "\n";
    }
    return std::nullopt;
  }
  return tw::Instance{tw::window_class_name(final->string()), std::move(*lock)};
}

}  // namespace

int main(int argc, char** argv) {
  // As the program starts: no core dumps unless the environment asks for them.
  tw::limit_core_dumps(tw::Environment::from_process());
  std::optional<fs::path> data_dir;
  std::optional<std::int64_t> clock_ms;
  std::optional<fs::path> test_ca;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = fs::path(argv[++i]);
    } else if (arg == "--clock-ms" && i + 1 < argc) {
      clock_ms = parse_ms(argv[++i]);
      if (!clock_ms) {
        std::cerr << "tw-invoke: --clock-ms needs Unix milliseconds\n" << kUsage;
        return 1;
      }
    } else if (arg == "--test-ca" && i + 1 < argc) {
      test_ca = fs::path(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "tw-invoke: unexpected argument " << arg << "\n" << kUsage;
      return 1;
    }
  }
  if (!data_dir) {
    std::cerr << kUsage;
    return 1;
  }

  // A fresh folder is created, as the program creates its default folder.
  std::error_code created;
  fs::create_directories(*data_dir, created);
  if (created) {
    std::cerr << "tw-invoke: cannot create " << data_dir->string() << ": " << created.message() << "\n";
    return 1;
  }
  std::optional<tw::Instance> instance = lock_instance(*data_dir);
  if (!instance) return 1;

  // The runtime lives until the process ends, as in the program: its worker threads are never joined and must
  // not be torn down while they may still run. A static pointer keeps it reachable for leak checkers.
  static tw::Runtime* const runtime = new tw::Runtime();
  static tw::ManualClock* const manual = clock_ms ? new tw::ManualClock(*clock_ms) : nullptr;
  tw::App app(*runtime, manual != nullptr ? static_cast<const tw::Clock&>(*manual) : tw::system_clock());
  app.set_commands(tw::command_table());
  auto host = std::make_shared<CliHost>();
  app.set_host(host);
  auto db = tw::open_storage(*data_dir);
  if (!db) {
    std::cerr << tw::open_storage_failure_text(*data_dir, db.error()) << "\n";
    return 1;
  }
  tw::recover_interrupted_move(**db, host->registry());
  app.manage(std::shared_ptr<tw::Db>(std::move(*db)));
  // The test CA only through the flag, the rule of the program's --automation: an ordinary run never reads one.
  tw::Environment env = tw::Environment::from_process();
  env.unset("TARNWICK_TEST_CA_FILE");
  if (test_ca) env.set("TARNWICK_TEST_CA_FILE", test_ca->string());
  app.manage(tw::init_cloud_state(app, env, tw::cloud_options_for(env, test_ca.has_value())));

  // Each line is wiped once answered (a sign-in's password must not stay in memory behind it), and so is the
  // part of the input buffer it came from.
  InputLines input;
  std::string line;
  line.reserve(1 << 16);
  while (input.next(line)) {
    if (!is_blank(line)) std::cout << run_request(app, manual, line) << "\n" << std::flush;
    ::explicit_bzero(line.data(), line.capacity());
  }
  wait_for_sync_runs(app);
  return 0;
}
