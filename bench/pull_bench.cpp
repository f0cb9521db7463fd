// A second device's first pull: N records pulled into an empty journal through `cloud_sync_now` over the
// loopback fake, beside a floor of the same rows (entries, their tag links and map rows) inserted with raw SQL in
// one transaction. Each measurement runs in a process of its own and the fake in another, so the peak resident
// memory reported is the pulling client's alone.
//
//   build/bench/tw_bench_pull [--sizes=10000,100000]
//
// Internal modes: --serve N (the fake with N records, driven over standard input), --pull N, --floor N.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_child.hpp"
#include "cloud/session/cloud_init.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "db/storage.hpp"
#include "platform/environment.hpp"
#include "runtime/app.hpp"
#include "runtime/runtime.hpp"
#include "support/cloud_fake.hpp"

namespace {

namespace fs = std::filesystem;
using tw::bench::dispatch;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kBase = 1'700'000'000'000;

// Record n of a library: past memories and present thoughts with a tag and a body of some 200 characters.
tw::Json record(std::int64_t n) {
  const bool memory = n % 2 == 0;
  const std::int64_t at = kBase - n * 60'000;
  std::string body = "Entry " + std::to_string(n) + ": ";
  while (body.size() < 200) body += "the quick brown fox jumps over the lazy dog ";
  return tw::Json{{"recordType", "entry"}, {"id", tw::new_uuid_v7_text()}, {"kind", memory ? "memory" : "thought"},
                  {"dimension", memory ? "past" : "present"}, {"revision", 1},
                  {"syncVersion", tw::new_uuid_v7_text()}, {"title", "Title " + std::to_string(n)},
                  {"occurredAt", at}, {"occurredPrecision", "minute"}, {"endedAt", nullptr}, {"localDate", nullptr},
                  {"mood", nullptr}, {"status", nullptr}, {"unlockAt", nullptr}, {"openedAt", nullptr},
                  {"starred", false}, {"parentId", nullptr}, {"clientRequestId", nullptr}, {"createdAt", at},
                  {"updatedAt", at}, {"deletedAt", nullptr}, {"sealedLocked", false},
                  {"payload", {{"mode", "plaintext"}, {"body", body}, {"bodyFormat", "plain"},
                               {"meta", tw::Json::object()}}},
                  {"tags", tw::Json::array({tw::Json{{"displayName", "work"}, {"tagKey", "work"}}})},
                  {"planSteps", tw::Json::array()}, {"attachments", tw::Json::array()}};
}


// --serve N: the fake; "user" adds the account, "load" fills its library, end of input stops it.
int serve(std::int64_t n) {
  tw::test::CloudFake fake;
  // The service's clock agrees with the client's (the system clock): an hour or more behind, every access token
  // would look expired to the client, and each call would refresh the session first.
  fake.set_now_ms(tw::system_clock().now_unix_ms());
  std::cout << fake.url() << "/ " << fake.ca_file().string() << " " << fake.anon_key() << std::endl;
  std::string line;
  std::string account;
  while (std::getline(std::cin, line)) {
    if (line == "user") account = fake.add_user("b@example.com", "bob", "pw-bob-123");
    if (line == "load") {
      for (std::int64_t i = 0; i < n; ++i) fake.put_record(account, record(i));
    }
    std::cout << "done" << std::endl;
  }
  return 0;
}

// A scratch folder with an empty "journal" folder in it.
fs::path scratch() {
  char pattern[] = "/tmp/tw-bench-pull-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  fs::create_directories(fs::path(pattern) / "journal");
  return pattern;
}

// --pull N: answers "<milliseconds> <peak kB>" on standard output.
int pull(std::int64_t n) {
  tw::bench::Child fake = tw::bench::spawn_self({"tw_bench_pull", "--serve", std::to_string(n)});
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
  dispatch(app, "cloud_sign_in_with_identifier", R"({"identifier":"bob","password":"pw-bob-123"})");
  dispatch(app, "cloud_sync_now", "{}");  // the run the sign-in started, on an empty library
  fake.ask("load");

  const auto start = Clock::now();
  const tw::Answer answer = dispatch(app, "cloud_sync_now", "{}");
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!answer.resolved || answer.json.find("\"pulled\":" + std::to_string(n)) == std::string::npos) {
    std::cerr << "pull failed: " << answer.json << "\n";
    return 1;
  }
  std::cout << ms << " " << tw::bench::peak_rss_kb() << std::endl;
  fake.finish();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::_Exit(0);  // the runtime's workers are never joined
}

// --floor N: the same rows with raw SQL in one transaction; answers "<milliseconds> <peak kB>".
int floor_run(std::int64_t n) {
  const fs::path dir = scratch();
  auto db = tw::open_storage(dir / "journal");
  if (!db) return 1;
  std::vector<tw::Json> records;
  records.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) records.push_back(record(i));
  auto guard = tw::lock_connection(**db);
  if (!guard) return 1;
  tw::sql::Connection& conn = guard->conn();
  const auto start = Clock::now();
  auto tx = tw::sql::Transaction::begin(conn, tw::sql::TxKind::Immediate);
  (void)tw::sql::execute(conn, "INSERT INTO tags (name, created_at) VALUES ('work', 1)");
  for (const auto& r : records) {
    const auto& payload = r["payload"];
    const std::string id = r["id"];
    (void)tw::sql::execute(conn,
                           "INSERT INTO entries (id, kind, dimension, title, body, body_text, body_format, meta, "
                           "occurred_at, occurred_precision, starred, created_at, updated_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?5, 'plain', '{}', ?6, 'minute', 0, ?6, ?6)",
                           id, r["kind"].get<std::string>(), r["dimension"].get<std::string>(),
                           r["title"].get<std::string>(), payload["body"].get<std::string>(),
                           r["occurredAt"].get<std::int64_t>());
    (void)tw::sql::execute(conn, "INSERT INTO entry_tags (entry_id, tag_id, display_name) VALUES (?1, 1, 'work')", id);
    (void)tw::sql::execute(conn,
                           "INSERT INTO cloud_entry_map (remote_id, local_id, kind, remote_revision, sync_version) "
                           "VALUES (?1, ?1, ?2, 1, ?3)",
                           id, r["kind"].get<std::string>(), r["syncVersion"].get<std::string>());
  }
  if (!tx || !tx->commit()) return 1;
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::cout << ms << " " << tw::bench::peak_rss_kb() << std::endl;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

std::pair<double, double> measure(const std::string& mode, std::int64_t n) {
  tw::bench::Child child = tw::bench::spawn_self({"tw_bench_pull", mode, std::to_string(n)});
  double ms = 0;
  double kb = 0;
  if (std::fscanf(child.out, "%lf %lf", &ms, &kb) != 2) ms = -1;
  child.finish();
  return {ms, kb};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes = {10'000, 100'000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--serve") return serve(std::stoll(argv[i + 1]));
    if (i + 1 < argc && arg == "--pull") return pull(std::stoll(argv[i + 1]));
    if (i + 1 < argc && arg == "--floor") return floor_run(std::stoll(argv[i + 1]));
    if (arg.starts_with("--sizes=")) {
      sizes.clear();
      std::stringstream list(arg.substr(8));
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoll(item));
    }
  }
  std::printf("%10s %12s %14s %12s %14s %8s %14s\n", "records", "pull ms", "pull us/rec", "floor ms", "floor us/rec",
              "ratio", "pull peak MB");
  for (const std::int64_t n : sizes) {
    const auto [pull_ms, pull_kb] = measure("--pull", n);
    const auto [floor_ms, floor_kb] = measure("--floor", n);
    const double per = static_cast<double>(n) / 1000.0;
    std::printf("%10lld %12.0f %14.1f %12.0f %14.1f %8.2f %14.1f\n", static_cast<long long>(n), pull_ms,
                pull_ms / per, floor_ms, floor_ms / per, pull_ms / floor_ms, pull_kb / 1024.0);
    (void)floor_kb;
  }
  return 0;
}
