// One push pass of N queued operations (creates of thoughts with a body of some 200 characters) to the loopback
// fake, beside a floor: the very requests the pass sent, posted again by a plain HTTPS client to the fake after
// its library was emptied (so it does the same work for them). The fake runs in a process of its own, so the
// peak resident memory reported is the pushing client's: before the pass (the journal written) and after it.
//
//   build/bench/tw_bench_push [--sizes=10000]
//
// Internal modes: --serve (the fake, driven over standard input), --push N.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_child.hpp"
#include "cloud/push/push_pass.hpp"
#include "cloud/session/checkpoint.hpp"
#include "cloud/session/cloud_init.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/requests.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/storage.hpp"
#include "platform/environment.hpp"
#include "runtime/app.hpp"
#include "runtime/runtime.hpp"
#include "support/cloud_fake.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tw::bench::dispatch;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// --serve: "user" adds the account; "floor" empties its library and posts every logged sync_push request again,
// answering "<milliseconds> <requests> <refused>"; end of input stops it.
int serve() {
  tw::test::CloudFake fake;
  // The service's clock agrees with the client's (the system clock): an hour or more behind, every access token
  // would look expired to the client, and each call would refresh the session first.
  fake.set_now_ms(tw::system_clock().now_unix_ms());
  std::cout << fake.url() << "/ " << fake.ca_file().string() << " " << fake.anon_key() << std::endl;
  std::string line;
  std::string account;
  while (std::getline(std::cin, line)) {
    if (line == "user") account = fake.add_user("a@example.com", "alice", "pw-alice-123");
    if (line == "floor") {
      const auto logged = fake.requests_to("/rest/v1/rpc/sync_push");
      fake.reset_library(account);
      int refused = 0;
      const auto start = Clock::now();
      for (const auto& request : logged) refused += fake.resend(request).status == 200 ? 0 : 1;
      std::cout << ms_since(start) << " " << logged.size() << " " << refused << std::endl;
      continue;
    }
    std::cout << "done" << std::endl;
  }
  return 0;
}

fs::path scratch() {
  char pattern[] = "/tmp/tw-bench-push-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  fs::create_directories(fs::path(pattern) / "journal");
  return pattern;
}

std::string entry_input(std::int64_t n) {
  std::string body = "Entry " + std::to_string(n) + ": ";
  while (body.size() < 200) body += "the quick brown fox jumps over the lazy dog ";
  return tw::json_text(tw::Json{{"input", {{"kind", "thought"}, {"title", "Title " + std::to_string(n)},
                                           {"body", body}, {"tags", tw::Json::array({"work"})}}}});
}

// The pass alone, without its follow-up pull (which would time the pull of what was just pushed).
tw::CloudResult<std::optional<tw::CloudErrorCode>> push_once(tw::App& app) {
  tw::CloudGuard guard(app.cloud(), &app);
  // As in a sync run, the pass's requests share one kept connection.
  const tw::HttpConnection connection = app.cloud().config()->client->keep_connection();
  tw::Checkpoint checkpoint;
  {
    auto journal = tw::open_journal(app.db());
    if (!journal) return std::unexpected(journal.error());
    auto held = tw::require_session(guard);
    if (!held) return std::unexpected(held.error());
    auto loaded = tw::load_checkpoint(journal->connection.conn(), *(*held)->session);
    if (!loaded) return std::unexpected(loaded.error());
    checkpoint = std::move(*loaded);
  }
  tw::SyncSummary summary;
  return tw::run_push_pass(guard, app.db(), checkpoint, summary,
                           [] { return tw::CloudResult<tw::SyncSummary>(tw::SyncSummary{}); });
}

// --push N: answers "<push ms> <floor ms> <batches> <peak kB before> <peak kB after>".
int push(std::int64_t n) {
  tw::bench::Child fake = tw::bench::spawn_self({"tw_bench_push", "--serve"});
  std::istringstream hello(fake.answer());
  std::string url;
  std::string ca;
  std::string key;
  hello >> url >> ca >> key;
  fake.ask("user");
  const fs::path dir = scratch();

  static tw::Runtime* const runtime = new tw::Runtime();
  tw::App app(*runtime, tw::system_clock());
  app.set_commands(tw::command_table());
  auto db = tw::open_storage(dir / "journal");
  if (!db) return 1;
  app.manage(std::shared_ptr<tw::Db>(std::move(*db)));
  tw::Environment env;
  env.set("HOME", (dir / "home").string());
  env.set("TARNWICK_SUPABASE_URL", url);
  env.set("TARNWICK_SUPABASE_ANON_KEY", key);
  tw::CloudOptions options;
  options.builtin = {};
  options.http.ca_file = ca;
  app.manage(tw::init_cloud_state(app, env, options));
  dispatch(app, "set_cloud_enabled", R"({"enabled":true})");
  dispatch(app, "cloud_sign_in_with_identifier", R"({"identifier":"alice","password":"pw-alice-123"})");
  dispatch(app, "cloud_sync_now", "{}");  // an empty journal's first pull makes it ready to push
  for (std::int64_t i = 0; i < n; ++i) {
    if (!dispatch(app, "create_entry", entry_input(i)).resolved) return 1;
  }
  const std::int64_t before_kb = tw::bench::peak_rss_kb();

  const auto start = Clock::now();
  auto pushed = push_once(app);
  const double push_ms = ms_since(start);
  if (!pushed || *pushed) {
    std::cerr << "push failed\n";
    return 1;
  }
  std::istringstream floor(fake.ask("floor"));
  double floor_ms = 0;
  int batches = 0;
  int refused = 0;
  floor >> floor_ms >> batches >> refused;
  if (refused != 0) std::cerr << refused << " floor requests refused\n";
  std::cout << push_ms << " " << floor_ms << " " << batches << " " << before_kb << " " << tw::bench::peak_rss_kb()
            << std::endl;
  fake.finish();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::_Exit(0);  // the runtime's workers are never joined
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes = {10'000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--serve") return serve();
    if (i + 1 < argc && arg == "--push") return push(std::stoll(argv[i + 1]));
    if (arg.starts_with("--sizes=")) {
      sizes.clear();
      std::stringstream list(arg.substr(8));
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoll(item));
    }
  }
  std::printf("%8s %8s %10s %10s %10s %10s %8s %14s %14s\n", "ops", "batches", "push ms", "push op/s", "floor ms",
              "floor op/s", "ratio", "peak MB before", "peak MB after");
  for (const std::int64_t n : sizes) {
    tw::bench::Child child = tw::bench::spawn_self({"tw_bench_push", "--push", std::to_string(n)});
    double push_ms = -1;
    double floor_ms = -1;
    double batches = 0;
    double before_kb = 0;
    double after_kb = 0;
    std::istringstream line(child.answer());
    line >> push_ms >> floor_ms >> batches >> before_kb >> after_kb;
    child.finish();
    const double ops = static_cast<double>(n);
    std::printf("%8lld %8.0f %10.0f %10.0f %10.0f %10.0f %8.2f %14.1f %14.1f\n", static_cast<long long>(n), batches,
                push_ms, ops / push_ms * 1000.0, floor_ms, ops / floor_ms * 1000.0, push_ms / floor_ms,
                before_kb / 1024.0, after_kb / 1024.0);
  }
  return 0;
}
