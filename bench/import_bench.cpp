// The first import of a journal written before sign-in: N entries (memories and thoughts with a tag and a body of
// some 200 characters) imported through `cloud_sync_now` over the loopback fake, which runs in a process of its
// own, so the peak resident memory reported is the importing client's alone. The safety backup's share is the
// time between the "backingUp" phase and the next phase the run announces.
//
//   build/bench/tw_bench_import [--sizes=10000,100000]
//
// Internal modes: --serve (the fake, driven over standard input), --import N.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/session/cloud_init.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "db/storage.hpp"
#include "platform/environment.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "support/cloud_fake.hpp"
#include "bench_child.hpp"


namespace {

namespace fs = std::filesystem;
using tw::bench::Child;
using tw::bench::dispatch;
using tw::bench::peak_rss_kb;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kBase = 1'700'000'000'000;

int serve() {
  tw::test::CloudFake fake;
  std::cout << fake.url() << "/ " << fake.ca_file().string() << " " << fake.anon_key() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "user") fake.add_user("b@example.com", "bob", "pw-bob-123");
    std::cout << "done" << std::endl;
  }
  return 0;
}

fs::path scratch() {
  char pattern[] = "/tmp/tw-bench-import-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  fs::create_directories(fs::path(pattern) / "journal");
  return pattern;
}

// N entries written as the journal's commands leave them, in one transaction, with nothing ready to push.
bool write_entries(tw::Db& db, std::int64_t n) {
  auto guard = tw::lock_connection(db);
  if (!guard) return false;
  tw::sql::Connection& conn = guard->conn();
  auto tx = tw::sql::Transaction::begin(conn, tw::sql::TxKind::Immediate);
  if (!tx) return false;
  (void)tw::sql::execute(conn, "UPDATE cloud_checkpoint SET push_ready = 0");
  (void)tw::sql::execute(conn, "INSERT INTO tags (name, created_at) VALUES ('work', 1)");
  for (std::int64_t i = 0; i < n; ++i) {
    const bool memory = i % 2 == 0;
    const std::int64_t at = kBase - i * 60'000;
    std::string body = "Entry " + std::to_string(i) + ": ";
    while (body.size() < 200) body += "the quick brown fox jumps over the lazy dog ";
    const std::string id = tw::new_uuid_v7_text();
    if (!tw::sql::execute(conn,
                          "INSERT INTO entries (id, kind, dimension, title, body, body_text, body_format, meta, "
                          "occurred_at, occurred_precision, starred, created_at, updated_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?5, 'plain', '{}', ?6, 'minute', 0, ?6, ?6)",
                          id, memory ? "memory" : "thought", memory ? "past" : "present",
                          "Title " + std::to_string(i), body, at) ||
        !tw::sql::execute(conn, "INSERT INTO entry_tags (entry_id, tag_id, display_name) VALUES (?1, 1, 'work')",
                          id)) {
      return false;
    }
  }
  return static_cast<bool>(tx->commit());
}

// --import N: answers "<milliseconds> <backup milliseconds> <peak kB>" on standard output.
int import_run(std::int64_t n) {
  Child fake = tw::bench::spawn_self({"tw_bench_import", "--serve"});
  std::istringstream hello(fake.answer());
  std::string url, ca, key;
  hello >> url >> ca >> key;
  fake.ask("user");
  const fs::path dir = scratch();

  static tw::Runtime* const runtime = new tw::Runtime();
  tw::App app(*runtime, tw::system_clock());
  app.set_commands(tw::command_table());
  auto opened = tw::open_storage(dir / "journal");
  if (!opened) return 1;
  std::shared_ptr<tw::Db> db(std::move(*opened));
  app.manage(db);
  std::mutex mutex;
  std::optional<Clock::time_point> backing_up, backed_up;
  app.set_event_sink([&](std::string_view, const std::string& payload) {
    std::lock_guard lock(mutex);
    if (!backing_up && payload.find("\"backingUp\"") != std::string::npos) backing_up = Clock::now();
    if (backing_up && !backed_up && payload.find("\"reconciling\"") != std::string::npos) backed_up = Clock::now();
  });
  tw::Environment env;
  env.set("HOME", (dir / "home").string());
  env.set("TARNWICK_SUPABASE_URL", url);
  env.set("TARNWICK_SUPABASE_ANON_KEY", key);
  tw::CloudOptions options;
  options.builtin = {};
  options.http.ca_file = ca;
  app.manage(tw::init_cloud_state(app, env, options));
  dispatch(app, "set_cloud_enabled", R"({"enabled":true})");
  dispatch(app, "cloud_sign_in_with_identifier", R"({"identifier":"bob","password":"pw-bob-123"})");
  dispatch(app, "cloud_sync_now", "{}");  // the run the sign-in started, on an empty journal
  if (!write_entries(*db, n)) return 1;

  const auto start = Clock::now();
  const tw::Answer answer = dispatch(app, "cloud_sync_now", "{}");
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!answer.resolved || answer.json.find("\"pulled\":" + std::to_string(n)) == std::string::npos) {
    std::cerr << "import failed: " << answer.json << "\n";
    return 1;
  }
  double backup_ms = -1;
  {
    std::lock_guard lock(mutex);
    if (backing_up && backed_up) backup_ms = std::chrono::duration<double, std::milli>(*backed_up - *backing_up).count();
  }
  std::cout << ms << " " << backup_ms << " " << peak_rss_kb() << std::endl;
  fake.finish();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::_Exit(0);  // the runtime's workers are never joined
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes = {10'000, 100'000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--serve") return serve();
    if (i + 1 < argc && arg == "--import") return import_run(std::stoll(argv[i + 1]));
    if (arg.starts_with("--sizes=")) {
      sizes.clear();
      std::stringstream list(arg.substr(8));
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoll(item));
    }
  }
  std::printf("%10s %12s %14s %12s %10s %14s\n", "entries", "import ms", "import us/ent", "backup ms", "backup %",
              "peak MB");
  for (const std::int64_t n : sizes) {
    Child child = tw::bench::spawn_self({"tw_bench_import", "--import", std::to_string(n)});
    double ms = 0, backup = 0, kb = 0;
    if (std::fscanf(child.out, "%lf %lf %lf", &ms, &backup, &kb) != 3) ms = -1;
    child.finish();
    std::printf("%10lld %12.0f %14.1f %12.0f %10.1f %14.1f\n", static_cast<long long>(n), ms,
                ms * 1000.0 / static_cast<double>(n), backup, backup * 100.0 / ms, kb / 1024.0);
  }
  return 0;
}
