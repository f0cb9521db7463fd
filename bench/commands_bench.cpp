// What the command layer costs on top of SQLite: create_entry and get_entry through the dispatcher (worker task,
// argument reading, storage lock, Db mutex, expiry-purge check, JSON in and out) against the statements those
// commands run, issued directly on a SQLite connection opened with the same settings and schema, with every
// statement prepared once. The middle row calls the commands' transactions directly, without dispatcher, locks
// or JSON. After the runs the ratios are printed.
//
// Every write commits with synchronous FULL in WAL mode, as the program does, so the create figures depend on
// the disk under the temporary folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands/create_entry.hpp"
#include "commands/get_entry.hpp"
#include "core/clock.hpp"
#include "db/connection.hpp"
#include "db/storage.hpp"
#include "journal/entries.hpp"
#include "journal/journal_frame.hpp"
#include "app/command_table.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCreateArgs =
    R"({"input":{"kind":"thought","title":"bench","body":"a few words of body text","tags":["alpha","beta"]}})";

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

template <class T>
T must(tw::Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().display());
  return std::move(*result);
}

// --- Through the dispatcher ---------------------------------------------------------------------------------

// One runtime for the process, never destroyed, as in the program.
tw::Runtime& bench_runtime() {
  static tw::Runtime* const runtime = new tw::Runtime();
  return *runtime;
}

class CommandHarness {
 public:
  CommandHarness() : app_(bench_runtime(), tw::system_clock()) {
    app_.set_commands(tw::command_table());
    app_.manage(std::shared_ptr<tw::Db>(must(tw::open_storage(dir_.path()), "open_storage")));
  }

  tw::Answer call(std::string_view name, const tw::Json& args) {
    std::promise<tw::Answer> promise;
    auto answer = promise.get_future();
    tw::dispatch_command(app_, name, tw::CallArgs{args, false},
                         tw::Responder([&promise](tw::Answer a) { promise.set_value(std::move(a)); }));
    tw::Answer done = answer.get();
    if (!done.resolved) throw std::runtime_error(std::string(name) + " failed: " + done.json);
    return done;
  }

  tw::Db& db() { return app_.db(); }

 private:
  BenchDir dir_;
  tw::App app_;
};

void BM_CreateEntry_Dispatcher(benchmark::State& state) {
  CommandHarness harness;
  const tw::Json args = tw::Json::parse(kCreateArgs);
  for (auto _ : state) benchmark::DoNotOptimize(harness.call("create_entry", args));
}

void BM_GetEntry_Dispatcher(benchmark::State& state) {
  CommandHarness harness;
  const tw::Json created = tw::Json::parse(harness.call("create_entry", tw::Json::parse(kCreateArgs)).json);
  const tw::Json args = {{"id", created["id"]}};
  for (auto _ : state) benchmark::DoNotOptimize(harness.call("get_entry", args));
}

// The frame alone (storage lock, move check, Db mutex with the generation check, purge check, release) around
// an empty body.
void BM_JournalFrame_Empty(benchmark::State& state) {
  CommandHarness harness;
  for (auto _ : state) {
    auto done = tw::run_journal_command(harness.db(), tw::system_clock(), [](tw::JournalContext&) -> tw::Status {
      return {};
    });
    if (!done) throw std::runtime_error("frame: " + done.error().display());
  }
}

// --- The commands' transactions, called directly ------------------------------------------------------------

void BM_CreateEntry_Transaction(benchmark::State& state) {
  BenchDir dir;
  auto db = must(tw::open_database(dir.path(), false), "open_database");
  const auto input = must(tw::read_create_entry_input(tw::Json::parse(kCreateArgs)["input"]), "input");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        must(tw::create_entry_tx(db.conn, db.attachments_dir(), input, tw::system_clock()), "create_entry_tx"));
  }
}

void BM_GetEntry_Transaction(benchmark::State& state) {
  BenchDir dir;
  auto db = must(tw::open_database(dir.path(), false), "open_database");
  const auto input = must(tw::read_create_entry_input(tw::Json::parse(kCreateArgs)["input"]), "input");
  const auto entry =
      must(tw::create_entry_tx(db.conn, db.attachments_dir(), input, tw::system_clock()), "create_entry_tx");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        must(tw::get_entry_tx(db.conn, db.attachments_dir(), entry.summary.id, tw::system_clock()), "get_entry_tx"));
  }
}

// --- The same statements directly on SQLite -----------------------------------------------------------------

// A statement prepared once and reset after every use; every use binds all of its parameters again.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
    }
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& text(int index, std::string_view value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int index, sqlite3_int64 value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Stmt& null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
  }
  // Steps through every row, reading each column the way a row mapper would; answers the first column of the
  // first row as an integer (0 when there is none).
  sqlite3_int64 run() {
    sqlite3_int64 first = 0;
    bool seen = false;
    for (;;) {
      const int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db_));
      if (!seen) {
        first = sqlite3_column_int64(stmt_, 0);
        seen = true;
      }
      for (int c = 0; c < sqlite3_column_count(stmt_); ++c) {
        if (sqlite3_column_type(stmt_, c) == SQLITE_TEXT) benchmark::DoNotOptimize(sqlite3_column_text(stmt_, c));
      }
    }
    // Bindings stay: clearing them makes SQLite re-prepare a statement whose plan depends on a bound value
    // (the partial indexes of `entries`), which would make the floor far slower than the program's own road.
    sqlite3_reset(stmt_);
    return first;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class RawJournal {
 public:
  RawJournal()
      : db_(must(tw::open_database(dir_.path(), false), "open_database")),
        h_(db_.conn.handle()),
        purge_check_(h_, "SELECT EXISTS(SELECT 1 FROM entries WHERE deleted_at IS NOT NULL AND deleted_at <= ?1)"),
        begin_immediate_(h_, "BEGIN IMMEDIATE"),
        begin_deferred_(h_, "BEGIN DEFERRED"),
        commit_(h_, "COMMIT"),
        kind_(h_, "SELECT dimension FROM entry_kinds WHERE kind = ?1"),
        insert_(h_,
                "INSERT INTO entries (id, dimension, kind, revision, title, body, body_format, body_text, "
                "occurred_at, occurred_precision, ended_at, local_date, mood, status, unlock_at, starred, parent_id, "
                "meta, client_request_id, created_at, updated_at) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, ?9, "
                "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?19)"),
        clear_tags_(h_, "DELETE FROM entry_tags WHERE entry_id = ?1"),
        find_tag_(h_, "SELECT id FROM tags WHERE tw_lower(name) = ?1"),
        insert_tag_(h_, "INSERT INTO tags (name, created_at) VALUES (?1, ?2)"),
        link_tag_(h_, "INSERT INTO entry_tags (entry_id, tag_id, display_name) VALUES (?1, ?2, ?3)"),
        drop_unused_tags_(h_, "DELETE FROM tags WHERE id NOT IN (SELECT tag_id FROM entry_tags)"),
        tracked_(h_,
                 "SELECT (push_ready = 1 OR EXISTS(SELECT 1 FROM cloud_import_job) OR EXISTS(SELECT 1 FROM "
                 "cloud_entry_map WHERE local_id = ?1)) AND NOT EXISTS(SELECT 1 FROM cloud_entry_map WHERE local_id "
                 "= ?1 AND remote_purged_at IS NOT NULL) AND NOT EXISTS (SELECT 1 FROM cloud_import_items i WHERE "
                 "i.id = ?1 AND json_extract(i.payload, '$.kind') = 'letter' AND json_extract(i.payload, "
                 "'$.status') = 'draft' AND NOT EXISTS (SELECT 1 FROM cloud_entry_map WHERE local_id = ?1)) FROM "
                 "cloud_checkpoint"),
        row_(h_, "SELECT " + std::string(tw::ENTRY_COLUMNS) + " FROM entries e WHERE id = ?1"),
        covers_(h_, "SELECT " + std::string(tw::ATTACHMENT_COLUMNS) +
                        " FROM attachments WHERE entry_id = ?1 AND kind = 'image' ORDER BY position, created_at, id "
                        "LIMIT 4"),
        attachment_count_(h_, "SELECT count(*) FROM attachments WHERE entry_id = ?1"),
        tags_(h_, "SELECT display_name FROM entry_tags WHERE entry_id = ?1 ORDER BY display_name"),
        attachments_(h_, "SELECT " + std::string(tw::ATTACHMENT_COLUMNS) +
                             " FROM attachments WHERE entry_id = ?1 ORDER BY position, created_at, id"),
        children_(h_, "SELECT " + std::string(tw::ENTRY_COLUMNS) +
                          " FROM entries e WHERE parent_id = ?1 AND deleted_at IS NULL ORDER BY occurred_at DESC, seq "
                          "DESC") {}

  // The statements of a create of a thought with two tags.
  std::string create(sqlite3_int64 now) {
    const std::string id = "00000000-0000-7000-8000-" + std::to_string(100000000000 + next_id_++);
    purge_check_.integer(1, now - 2'592'000'000).run();
    begin_immediate_.run();
    kind_.text(1, "thought").run();
    insert_.text(1, id).text(2, "present").text(3, "thought").text(4, "bench").text(5, "a few words of body text");
    insert_.text(6, "plain").text(7, "a few words of body text").integer(8, now).text(9, "minute").null(10).null(11);
    insert_.null(12).null(13).null(14).integer(15, 0).null(16).text(17, "{}").null(18).integer(19, now).run();
    clear_tags_.text(1, id).run();
    for (const char* tag : {"alpha", "beta"}) {
      sqlite3_int64 tag_id = find_tag_.text(1, tag).run();
      if (tag_id == 0) {
        insert_tag_.text(1, tag).integer(2, now).run();
        tag_id = sqlite3_last_insert_rowid(h_);
      }
      link_tag_.text(1, id).integer(2, tag_id).text(3, tag).run();
    }
    drop_unused_tags_.run();
    tracked_.text(1, id).run();
    read_entry(id);
    commit_.run();
    return id;
  }

  // The statements of a get of that entry.
  void get(const std::string& id, sqlite3_int64 now) {
    purge_check_.integer(1, now - 2'592'000'000).run();
    begin_deferred_.run();
    row_.text(1, id).run();
    read_entry(id);
    commit_.run();
  }

 private:
  void read_entry(const std::string& id) {
    covers_.text(1, id).run();
    attachment_count_.text(1, id).run();
    tags_.text(1, id).run();
    attachments_.text(1, id).run();
    children_.text(1, id).run();
  }

  BenchDir dir_;
  tw::OpenDatabase db_;
  sqlite3* h_;
  Stmt purge_check_, begin_immediate_, begin_deferred_, commit_, kind_, insert_, clear_tags_, find_tag_, insert_tag_,
      link_tag_, drop_unused_tags_, tracked_, row_, covers_, attachment_count_, tags_, attachments_, children_;
  sqlite3_int64 next_id_ = 0;
};

void BM_CreateEntry_RawSql(benchmark::State& state) {
  RawJournal journal;
  for (auto _ : state) benchmark::DoNotOptimize(journal.create(tw::system_clock().now_unix_ms()));
}

void BM_GetEntry_RawSql(benchmark::State& state) {
  RawJournal journal;
  const std::string id = journal.create(tw::system_clock().now_unix_ms());
  for (auto _ : state) journal.get(id, tw::system_clock().now_unix_ms());
}

BENCHMARK(BM_CreateEntry_Dispatcher)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateEntry_Transaction)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateEntry_RawSql)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEntry_Dispatcher)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEntry_Transaction)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEntry_RawSql)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JournalFrame_Empty)->Unit(benchmark::kMicrosecond);

// Passes every run on to the console and keeps the real time per iteration of each, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    for (const char* command : {"CreateEntry", "GetEntry"}) {
      const auto raw = seconds_.find(std::string("BM_") + command + "_RawSql");
      if (raw == seconds_.end()) continue;
      for (const char* layer : {"Dispatcher", "Transaction"}) {
        const auto other = seconds_.find(std::string("BM_") + command + "_" + layer);
        if (other == seconds_.end()) continue;
        std::printf("%-12s %-11s / raw SQL: %6.2fx  (%.1f us vs %.1f us)\n", command, layer,
                    other->second / raw->second, other->second * 1e6, raw->second * 1e6);
      }
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print_ratios();
  return 0;
}
