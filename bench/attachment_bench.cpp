// Photos through the loopback fake: 100 photos of 2 MB uploaded by one device (`cloud_sync_now` runs until every
// edit is through: lease, upload, promotion, the download check, the queued operation) and downloaded by a second
// (signing, fetching, verifying, installing), beside a floor: every request of each phase sent again by a plain
// HTTPS client (`CloudFake::resend`: the same bytes posted and fetched, nothing parsed). Each device runs in a
// process of its own and the fake in another, so the peak resident memory reported is the client's alone; it is
// reset (clear_refs) just before the measured runs, so the peak is that of the transfer.
//
//   build/bench/tw_bench_attachments [--photos=100] [--megabytes=2]
//
// Internal modes: --serve (the fake, driven over standard input), --upload N MB, --download N MB.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_child.hpp"
#include "cloud/session/cloud_init.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"
#include "db/storage.hpp"
#include "platform/environment.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "support/cloud_fake.hpp"


namespace {

using tw::bench::Child;
using tw::bench::dispatch;
using tw::bench::spawn_self;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kBase = 1'700'000'000'000;

// Photo n: a PNG header and `bytes` of noise, the same in every process.
std::string photo(int n, std::size_t bytes) {
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x40\0\0\0\x30\x08\x06\0\0\0\0\0\0\0", 33);
  std::mt19937_64 rng(static_cast<std::uint64_t>(n) + 1);
  out.reserve(bytes);
  while (out.size() < bytes) out.push_back(static_cast<char>(rng() & 0xFF));
  return out;
}

// Entry n of the library: a moment without photos; its id is fixed so both devices name it.
std::string entry_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0190f3a0-0000-7000-8000-%012d", n);
  return text;
}

tw::Json moment(int n, tw::Json attachments) {
  const std::int64_t at = kBase - n * 60'000;
  return tw::Json{{"recordType", "entry"}, {"id", entry_id(n)}, {"kind", "moment"}, {"dimension", "present"},
                  {"revision", 1}, {"syncVersion", tw::new_uuid_v7_text()}, {"title", "Photo " + std::to_string(n)},
                  {"occurredAt", at}, {"occurredPrecision", "minute"}, {"endedAt", nullptr}, {"localDate", nullptr},
                  {"mood", nullptr}, {"status", nullptr}, {"unlockAt", nullptr}, {"openedAt", nullptr},
                  {"starred", false}, {"parentId", nullptr}, {"clientRequestId", nullptr}, {"createdAt", at},
                  {"updatedAt", at}, {"deletedAt", nullptr}, {"sealedLocked", false},
                  {"payload", {{"mode", "plaintext"}, {"body", ""}, {"bodyFormat", "plain"},
                               {"meta", tw::Json::object()}}},
                  {"tags", tw::Json::array()}, {"planSteps", tw::Json::array()},
                  {"attachments", std::move(attachments)}};
}

void answer(const std::string& line) { std::cout << line << std::endl; }

// --serve N MB: "entries" puts N empty moments, "publish" gives each moment the blob of its photo (as the second
// device pulls them), "clear" empties the request log, "resend" sends every logged request again and answers the
// milliseconds it took. End of input stops it.
int serve(int n, std::size_t bytes) {
  tw::test::CloudFake fake;
  // The service's clock agrees with the client's (the system clock): an hour or more behind, every access token
  // would look expired to the client, and each call would refresh the session first.
  fake.set_now_ms(tw::system_clock().now_unix_ms());
  std::cout << fake.url() << "/ " << fake.ca_file().string() << " " << fake.anon_key() << std::endl;
  const std::string account = fake.add_user("b@example.com", "bob", "pw-bob-123");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "entries") {
      for (int i = 0; i < n; ++i) fake.put_record(account, moment(i, tw::Json::array()));
    } else if (line == "publish") {
      for (int i = 0; i < n; ++i) {
        const auto blob = fake.blobs().blob(account, tw::sha256_hex(photo(i, bytes)));
        if (!blob) return 1;
        const tw::Json projection{
            {"id", tw::new_uuid_v7_text()}, {"entryId", entry_id(i)},   {"blobId", blob->blob_id},
            {"objectKey", blob->object_key}, {"sha256", blob->sha256},  {"codec", "plain"},
            {"blobState", "available"},     {"kind", "image"},          {"originalName", "p.png"},
            {"mime", "image/png"},          {"sizeBytes", blob->size_bytes}, {"width", 64},
            {"height", 48},                 {"caption", ""},            {"position", 1.0},
            {"createdAt", kBase},           {"clientRequestId", nullptr}};
        fake.put_record(account, moment(i, tw::Json::array({projection})));
      }
    } else if (line == "clear") {
      fake.clear_requests();
    } else if (line == "resend") {
      const auto logged = fake.requests();
      const auto start = Clock::now();
      for (const auto& request : logged) (void)fake.resend(request);
      answer(std::to_string(std::chrono::duration<double, std::milli>(Clock::now() - start).count()));
      continue;
    }
    answer("done");
  }
  return 0;
}

// A "Vm…:" line of this process's status in kB: VmHWM the resident-set high-water mark, VmRSS the current size.
std::int64_t status_kb(std::string_view name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name)) return std::stoll(line.substr(name.size()));
  }
  return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::int64_t count(tw::Db& db, const std::string& sql) {
  auto guard = tw::lock_connection(db);
  if (!guard) return -1;
  auto value = tw::sql::query_int(guard->conn(), sql);
  return value ? *value : -1;
}

// One device, signed in against the fake: --upload adds the photos and measures the runs that send them,
// --download measures the runs that fetch them. Answers "<milliseconds> <peak kB> <resident kB before>".
int device(bool upload, int n, std::size_t bytes, const std::string& url, const std::string& ca,
           const std::string& key) {
  char pattern[] = "/tmp/tw-bench-photos-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  fs::create_directories(dir / "journal");
  static tw::Runtime* const runtime = new tw::Runtime();
  tw::App app(*runtime, tw::system_clock());
  app.set_commands(tw::command_table());
  auto db = tw::open_storage(dir / "journal");
  if (!db) return 1;
  std::shared_ptr<tw::Db> shared(std::move(*db));
  app.manage(shared);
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
  dispatch(app, "cloud_sync_now", "{}");
  if (upload) {
    for (int i = 0; i < n; ++i) {
      const fs::path file = dir / ("p" + std::to_string(i) + ".png");
      std::ofstream(file, std::ios::binary) << photo(i, bytes);
      tw::Json input{{"entryId", entry_id(i)}, {"source", {{"type", "path"}, {"path", file.string()}}}};
      if (!dispatch(app, "add_attachment", tw::Json{{"input", input}}.dump()).resolved) return 1;
      fs::remove(file);
    }
  }
  const std::string pending = upload ? "SELECT count(*) FROM cloud_attachment_edits WHERE promoted_blob IS NULL"
                                     : "SELECT count(*) FROM cloud_attachment_remote WHERE cached = 0";
  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  reset_peak_rss();
  const std::int64_t before_kb = status_kb("VmRSS:");
  const auto start = Clock::now();
  // At most 32 attachments a run.
  for (int run = 0; run < n / 32 + 3 && (run == 0 || count(*shared, pending) > 0); ++run) {
    if (!dispatch(app, "cloud_sync_now", "{}").resolved) return 1;
  }
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (count(*shared, pending) != 0) {
    std::cerr << "photos left untransferred\n";
    return 1;
  }
  std::cout << ms << " " << status_kb("VmHWM:") << " " << before_kb << std::endl;
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::_Exit(0);  // the runtime's workers are never joined
}

struct Measured {
  double ms = -1;
  double kb = 0;
  double before_kb = 0;
};

// Starts a device, lets the fake do `prepare` once the device is signed in and idle, then measures.
Measured measure(Child& fake, const std::string& mode, int n, std::size_t bytes, const std::string& hello,
                 const std::string& prepare) {
  std::istringstream words(hello);
  std::string url;
  std::string ca;
  std::string key;
  words >> url >> ca >> key;
  Child client = spawn_self({"tw_bench_attachments", mode, std::to_string(n), std::to_string(bytes), url, ca, key});
  if (client.answer() != "ready") return {};
  if (!prepare.empty()) fake.ask(prepare);
  fake.ask("clear");
  Measured measured;
  std::istringstream result(client.ask("go"));
  result >> measured.ms >> measured.kb >> measured.before_kb;
  client.finish();
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  int photos = 100;
  std::size_t megabytes = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--serve" && i + 2 < argc) return serve(std::stoi(argv[i + 1]), std::stoull(argv[i + 2]));
    if ((arg == "--upload" || arg == "--download") && i + 5 < argc) {
      return device(arg == "--upload", std::stoi(argv[i + 1]), std::stoull(argv[i + 2]), argv[i + 3], argv[i + 4],
                    argv[i + 5]);
    }
    if (arg.starts_with("--photos=")) photos = std::stoi(arg.substr(9));
    if (arg.starts_with("--megabytes=")) megabytes = std::stoull(arg.substr(12));
  }
  const std::size_t bytes = megabytes * 1024 * 1024;
  Child fake = spawn_self({"tw_bench_attachments", "--serve", std::to_string(photos), std::to_string(bytes)});
  const std::string hello = fake.answer();
  fake.ask("entries");
  const Measured up = measure(fake, "--upload", photos, bytes, hello, "");
  const double up_floor = std::stod(fake.ask("resend"));
  const Measured down = measure(fake, "--download", photos, bytes, hello, "publish");
  const double down_floor = std::stod(fake.ask("resend"));
  fake.finish();

  const double total_mb = static_cast<double>(photos) * static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("%d photos of %zu MiB (%.0f MiB)\n", photos, megabytes, total_mb);
  std::printf("%10s %10s %10s %12s %10s %14s %14s\n", "phase", "ms", "MiB/s", "floor ms", "ratio", "RSS before MiB",
              "peak RSS MiB");
  for (const auto& [name, m, floor_ms] : {std::tuple{"upload", up, up_floor}, {"download", down, down_floor}}) {
    std::printf("%10s %10.0f %10.1f %12.0f %10.2f %14.1f %14.1f\n", name, m.ms, total_mb / (m.ms / 1000.0),
                floor_ms, m.ms / floor_ms, m.before_kb / 1024.0, m.kb / 1024.0);
  }
  return 0;
}
