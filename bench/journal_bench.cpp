// The journal commands at every size, against their floor. For each journal size it builds (once, cached) a
// journal with Chinese and English bodies, opens it as the program does, and times each command through the
// dispatcher (worker task, arguments, frame, JSON) next to the same SQL run directly on a second SQLite connection
// to the same file, with the same settings and every statement prepared once. Both sides run in the same process
// and the same run; the table shows the medians and their ratio. The caller waits for each answer by spinning,
// as the floor's caller never sleeps: a sleeping caller would add the waking of its thread (25-45 µs on a virtual
// machine), which belongs to the caller, not to the command.
//
//   journal_bench [--sizes=10000,100000,1000000] [--cache=DIR] [--min-ms=300] [--max-samples=1000]
//                 [--only=word,...] [--no-pin] [--backup] [--backup-entries=N]
//
// The commands and their floor run on the two fastest cores (see pin_to_fastest_cores); --no-pin runs anywhere.
//
// --backup adds export, inspection and restore of a journal with a database of 1 GB and more and 200 MB of images
// (peak memory of a child process and its time, against `zip -0 -r`, `unzip -t` and `unzip` of the same files,
// with the load average beside each row).
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "db/storage.hpp"
#include "db/key_ends.hpp"
#include "db/tw_lower.hpp"
#include "journal/entries.hpp"
#include "journal/entry_queries.hpp"
#include "journal/journal_frame.hpp"
#include "journal_gen.hpp"
#include "app/command_table.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<std::int64_t> sizes = {10'000, 100'000};
  fs::path cache = fs::temp_directory_path() / "tarnwick-bench-journals";
  double min_ms = 300;
  std::size_t max_samples = 1000;  // more for a profiler's run
  std::vector<std::string> only;
  bool backup = false;
  std::int64_t backup_entries = 0;  // 0: the largest of --sizes
  bool pin = true;
};

template <class T>
T must(tw::Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().display());
  return std::move(*result);
}

// The present of every benchmark journal, fixed so that cached journals stay valid (nothing in them expires).
std::int64_t journal_now() { return tw::system_clock().now_unix_ms(); }

fs::path ensure_journal(const Options& options, const std::string& name, const bench::JournalSpec& spec) {
  const fs::path dir = options.cache / name;
  if (fs::exists(dir / "complete")) return dir;
  fs::remove_all(dir);
  std::fprintf(stderr, "building journal %s (%lld entries)...\n", name.c_str(), static_cast<long long>(spec.entries));
  const auto started = Clock::now();
  bench::build_journal(dir, spec, journal_now());
  std::FILE* marker = std::fopen((dir / "complete").c_str(), "w");
  if (marker != nullptr) std::fclose(marker);
  std::fprintf(stderr, "  built in %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());
  return dir;
}

// One runtime for the process, never destroyed, as in the program.
tw::Runtime& bench_runtime() {
  static tw::Runtime* const runtime = new tw::Runtime();
  return *runtime;
}

class Commands {
 public:
  explicit Commands(const fs::path& data_dir) : app_(bench_runtime(), tw::system_clock()) {
    app_.set_commands(tw::command_table());
    app_.manage(std::shared_ptr<tw::Db>(must(tw::open_storage(data_dir), "open_storage")));
  }

  // The arguments are handed over as the bridge hands over the ones it read from a message: moved, not copied.
  std::string call(std::string_view name, tw::Json args) {
    std::atomic<bool> ready{false};
    tw::Answer done;
    tw::dispatch_command(app_, name, tw::CallArgs{std::move(args), false}, tw::Responder([&](tw::Answer a) {
                           done = std::move(a);
                           ready.store(true, std::memory_order_release);
                         }));
    while (!ready.load(std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (!done.resolved) throw std::runtime_error(std::string(name) + " failed: " + done.json);
    return std::move(done.json);
  }

  tw::Db& db() { return app_.db(); }

 private:
  tw::App app_;
};

// --- The floor: the same SQL on a raw connection -------------------------------------------------------------

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                           nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db) + " in " + std::string(sql));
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
  // Steps through every row, touching every text column the way a row reader would, and calls `each` per row.
  // Bindings are left in place: clearing them would make SQLite re-prepare statements whose plan depends on a
  // bound value.
  void run(const std::function<void(sqlite3_stmt*)>& each = {}) {
    for (;;) {
      const int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db_));
      const int columns = sqlite3_column_count(stmt_);
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(stmt_, c) == SQLITE_TEXT) {
          volatile auto bytes = sqlite3_column_bytes(stmt_, c);
          (void)bytes;
        }
      }
      if (each) each(stmt_);
    }
    sqlite3_reset(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

std::string list_sql(std::string_view extra, bool desc) {
  return "SELECT " + std::string(tw::ENTRY_COLUMNS) + " FROM entries e WHERE deleted_at IS NULL" + std::string(extra) +
         (desc ? " ORDER BY occurred_at DESC, seq DESC LIMIT ?" : " ORDER BY occurred_at ASC, seq ASC LIMIT ?");
}

constexpr std::string_view kTagCondition =
    " AND EXISTS (SELECT 1 FROM entry_tags et JOIN tags t ON t.id = et.tag_id WHERE et.entry_id = e.id AND "
    "tw_lower(t.name) = ?)";

class Floor {
 public:
  explicit Floor(const fs::path& data_dir)
      : conn_(must(tw::sql::Connection::open(data_dir / "tarnwick.sqlite3"), "open")),
        h_(conn_.handle()),
        settings_(init()),
        purge_check_(h_, "SELECT EXISTS(SELECT 1 FROM entries WHERE deleted_at IS NOT NULL AND deleted_at <= ?1)"),
        begin_(h_, "BEGIN DEFERRED"),
        begin_immediate_(h_, "BEGIN IMMEDIATE"),
        commit_(h_, "COMMIT"),
        row_(h_, "SELECT " + std::string(tw::ENTRY_COLUMNS) + " FROM entries e WHERE id = ?1"),
        covers_(h_, "SELECT " + std::string(tw::ATTACHMENT_COLUMNS) +
                        " FROM attachments WHERE entry_id = ?1 AND kind = 'image'\n"
                        "              ORDER BY position, created_at, id LIMIT 4"),
        attachment_count_(h_, "SELECT count(*) FROM attachments WHERE entry_id = ?1"),
        progress_(h_, "SELECT coalesce(sum(done_at IS NOT NULL), 0), count(*) FROM plan_steps WHERE entry_id = ?1"),
        tags_(h_, "SELECT display_name FROM entry_tags WHERE entry_id = ?1 ORDER BY display_name"),
        attachments_(h_, "SELECT " + std::string(tw::ATTACHMENT_COLUMNS) +
                             " FROM attachments WHERE entry_id = ?1 ORDER BY position, created_at, id"),
        children_(h_, "SELECT " + std::string(tw::ENTRY_COLUMNS) +
                          " FROM entries e WHERE parent_id = ?1 AND deleted_at IS NULL ORDER BY occurred_at DESC, "
                          "seq DESC"),
        first_page_(h_, list_sql("", true)),
        deep_page_(h_, list_sql(" AND (occurred_at < ? OR (occurred_at = ? AND seq < ?))", true)),
        tag_page_(h_, list_sql(" AND " + std::string(tw::VISIBLE_ENTRY_PREDICATE) + std::string(kTagCondition), true)),
        clear_markers_(h_, "UPDATE entries SET unsealed_at = NULL\n"
                           "WHERE status = 'sealed' AND unsealed_at IS NOT NULL AND unlock_at > ?1"),
        set_markers_(h_, "UPDATE entries SET unsealed_at = ?1\n"
                         "WHERE status = 'sealed' AND unsealed_at IS NULL AND unlock_at <= ?1"),
        search_long_(h_, "SELECT e.seq, e.occurred_at, f.title_key, f.body_key, f.extra_key\n"
                         "FROM entries_fts f JOIN entries e ON e.seq = f.rowid\n"
                         "WHERE e.deleted_at IS NULL AND entries_fts MATCH ?"),
        search_short_(h_, "SELECT e.seq, e.occurred_at, f.title_key, f.body_key, f.extra_key\n"
                          "FROM entries_fts f JOIN entries e ON e.seq = f.rowid\n"
                          "WHERE e.deleted_at IS NULL AND (instr(f.title_key, ?) > 0 OR instr(f.body_key, ?) > 0 OR "
                          "instr(f.extra_key, ?) > 0)"),
        timeline_(h_, "SELECT strftime(?1, (occurred_at + ?2) / 1000.0, 'unixepoch') AS k, dimension, count(*)\n"
                      "           FROM entries WHERE deleted_at IS NULL GROUP BY k, dimension ORDER BY k"),
        trash_page_(h_, "SELECT " + std::string(tw::ENTRY_COLUMNS) +
                            " FROM entries e WHERE deleted_at IS NOT NULL ORDER BY occurred_at DESC, seq DESC LIMIT ?"),
        trash_count_(h_, "SELECT count(*) FROM entries WHERE deleted_at IS NOT NULL"),
        tag_counts_(h_, "SELECT tag_id, live - sealed FROM tag_live_counts WHERE live > 0"),
        tag_open_sealed_(h_,
                         "SELECT et.tag_id, count(*) FROM (\n"
                         "  SELECT id FROM entries WHERE status = 'sealed' AND unsealed_at IS NULL AND unlock_at <= ?1 "
                         "AND deleted_at IS NULL\n"
                         "  UNION ALL\n"
                         "  SELECT id FROM entries WHERE status = 'sealed' AND unsealed_at IS NOT NULL AND unlock_at <= ?1"
                         "\n    AND deleted_at IS NULL\n"
                         ") s CROSS JOIN entry_tags et ON et.entry_id = s.id\n"
                         "WHERE NOT EXISTS (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = s.id AND m.withheld = 1)\n"
                         "GROUP BY et.tag_id"),
        tag_withheld_(h_,
                      "SELECT et.tag_id, count(*) FROM cloud_entry_map m CROSS JOIN entries e ON e.id = m.local_id\n"
                      "CROSS JOIN entry_tags et ON et.entry_id = e.id\n"
                      "WHERE m.withheld = 1 AND e.deleted_at IS NULL AND e.status IS NOT 'sealed' GROUP BY et.tag_id"),
        tag_name_(h_, "SELECT et.display_name FROM entry_tags et JOIN entries e ON e.id = et.entry_id\n"
                      "WHERE et.tag_id = ?1 AND e.deleted_at IS NULL AND " +
                          std::string(tw::VISIBLE_ENTRY_PREDICATE) + " ORDER BY et.display_name LIMIT 1"),
        update_(h_, "UPDATE entries SET title = ?2, revision = revision + 1, updated_at = ?3 WHERE id = ?1"),
        trash_(h_, "UPDATE entries SET deleted_at = ?2, updated_at = ?2 WHERE id = ?1"),
        untrash_(h_, "UPDATE entries SET deleted_at = NULL, updated_at = ?2 WHERE id = ?1") {}

  sqlite3* handle() { return h_; }

  void purge_check(std::int64_t now) { purge_check_.integer(1, now - 2'592'000'000).run(); }

  void summary(sqlite3_stmt* row) {
    const std::string id(reinterpret_cast<const char*>(sqlite3_column_text(row, 1)));
    const std::string_view kind(reinterpret_cast<const char*>(sqlite3_column_text(row, 3)));
    covers_.text(1, id).run();
    attachment_count_.text(1, id).run();
    if (kind == "goal") progress_.text(1, id).run();
    tags_.text(1, id).run();
  }

  void get_entry(const std::string& id, std::int64_t now) {
    purge_check(now);
    begin_.run();
    row_.text(1, id).run();
    summary_of(id);
    attachments_.text(1, id).run();
    children_.text(1, id).run([&](sqlite3_stmt* child) { summary(child); });
    commit_.run();
  }

  void first_page(std::int64_t now) {
    purge_check(now);
    begin_.run();
    std::vector<std::string> ids;
    first_page_.integer(1, 51).run([&](sqlite3_stmt* row) { collect(row, ids); });
    summaries(ids);
    commit_.run();
  }

  void deep_page(std::int64_t now, std::int64_t time, std::int64_t seq) {
    purge_check(now);
    begin_.run();
    std::vector<std::string> ids;
    deep_page_.integer(1, time).integer(2, time).integer(3, seq).integer(4, 51).run(
        [&](sqlite3_stmt* row) { collect(row, ids); });
    summaries(ids);
    commit_.run();
  }

  void tag_page(std::int64_t now, std::string_view key) {
    purge_check(now);
    begin_.run();
    std::vector<std::string> ids;
    tag_page_.integer(1, now).text(2, key).integer(3, 51).run([&](sqlite3_stmt* row) { collect(row, ids); });
    summaries(ids);
    commit_.run();
  }

  void search(std::int64_t now, std::string_view term, bool long_term) {
    purge_check(now);
    begin_immediate_.run();
    clear_markers_.integer(1, now).run();
    set_markers_.integer(1, now).run();
    if (long_term) {
      search_long_.text(1, "\"" + std::string(term) + "\"").run();
    } else {
      search_short_.text(1, term).text(2, term).text(3, term).run();
    }
    commit_.run();
  }

  void trash_page(std::int64_t now) {
    purge_check(now);
    begin_.run();
    std::vector<std::string> ids;
    trash_page_.integer(1, 51).run([&](sqlite3_stmt* row) { collect(row, ids); });
    summaries(ids);
    commit_.run();
  }

  void trash_count(std::int64_t now) {
    purge_check(now);
    trash_count_.run();
  }

  // The kept counts, the two corrections read from the links, and each tag's smallest visible spelling.
  void tag_list(std::int64_t now) {
    purge_check(now);
    begin_.run();
    std::map<std::int64_t, std::int64_t> counts;
    auto add = [&](std::int64_t sign) {
      return [&counts, sign](sqlite3_stmt* row) {
        counts[sqlite3_column_int64(row, 0)] += sign * sqlite3_column_int64(row, 1);
      };
    };
    tag_counts_.run(add(1));
    tag_open_sealed_.integer(1, now).run(add(1));
    tag_withheld_.run(add(-1));
    for (const auto& [tag, count] : counts) {
      if (count > 0) tag_name_.integer(1, tag).integer(2, now).run();
    }
    commit_.run();
  }

  void timeline(std::int64_t now) {
    purge_check(now);
    begin_.run();
    timeline_.text(1, "%Y-%m").integer(2, 480 * 60000).run();
    commit_.run();
  }

  void update(const std::string& id, std::int64_t now, std::string_view title) {
    purge_check(now);
    begin_immediate_.run();
    row_.text(1, id).run();
    update_.text(1, id).text(2, title).integer(3, now).run();
    row_.text(1, id).run();
    summary_of(id);
    attachments_.text(1, id).run();
    children_.text(1, id).run();
    commit_.run();
  }

  void trash_and_restore(const std::string& id, std::int64_t now) {
    purge_check(now);
    begin_immediate_.run();
    row_.text(1, id).run();
    trash_.text(1, id).integer(2, now).run();
    commit_.run();
    purge_check(now);
    begin_immediate_.run();
    row_.text(1, id).run();
    untrash_.text(1, id).integer(2, now).run();
    row_.text(1, id).run();
    summary_of(id);
    commit_.run();
  }

  // The tag statements as written for the commands, on this connection.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }

 private:
  int init() {
    if (auto done = tw::apply_connection_settings(conn_); !done) throw std::runtime_error("settings");
    if (auto done = tw::register_journal_functions(conn_); !done) throw std::runtime_error("tw_lower");
    return 0;
  }
  static void collect(sqlite3_stmt* row, std::vector<std::string>& ids) {
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(row, 1)));
  }
  void summary_of(const std::string& id) {
    covers_.text(1, id).run();
    attachment_count_.text(1, id).run();
    tags_.text(1, id).run();
  }
  void summaries(std::vector<std::string>& ids) {
    if (ids.size() > 50) ids.resize(50);
    for (const auto& id : ids) summary_of(id);
  }

  tw::sql::Connection conn_;
  sqlite3* h_;
  int settings_;
  Stmt purge_check_, begin_, begin_immediate_, commit_, row_, covers_, attachment_count_, progress_, tags_,
      attachments_, children_, first_page_, deep_page_, tag_page_, clear_markers_, set_markers_, search_long_,
      search_short_, timeline_, trash_page_, trash_count_, tag_counts_, tag_open_sealed_, tag_withheld_, tag_name_,
      update_, trash_, untrash_;
};

// --- Timing ---------------------------------------------------------------------------------------------------

// What one side's samples say: the median and the 10th and 90th percentiles, in microseconds.
struct Spread {
  double median = 0;
  double p10 = 0;
  double p90 = 0;
};

Spread spread_of(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {samples[samples.size() / 2], at(0.1), at(0.9)};
}

// The spreads of `command` and `raw`, timed in alternating blocks of calls so that both see the same state of a
// shared machine (its load and clock speed drift over seconds): two warm-up calls each, then blocks until
// `min_ms` has passed for each side (at least 5 calls each, at most `max_samples`). A block is eight calls, which
// keeps what one side's writes do to the other side's caches to one call in eight, or one call when a call takes
// longer than 20 ms. `setup`, when given, runs untimed before every call of either side.
std::pair<Spread, Spread> paired_spreads_us(const Options& options, const std::function<void()>& command,
                                            const std::function<void()>& raw, const std::function<void()>& setup = {}) {
  const auto warm = Clock::now();
  for (const auto* fn : {&command, &command, &raw, &raw}) {
    if (setup) setup();
    (*fn)();
  }
  const double warm_ms = std::chrono::duration<double, std::milli>(Clock::now() - warm).count();
  const std::size_t block = warm_ms > 4 * 20 ? 1 : 8;
  std::vector<double> command_samples;
  std::vector<double> raw_samples;
  const auto started = Clock::now();
  auto time_block = [&](const std::function<void()>& fn, std::vector<double>& samples) {
    for (std::size_t i = 0; i < block; ++i) {
      if (setup) setup();
      const auto t0 = Clock::now();
      fn();
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  };
  while (command_samples.size() < 5 ||
         (command_samples.size() < options.max_samples &&
          std::chrono::duration<double, std::milli>(Clock::now() - started).count() < 2 * options.min_ms)) {
    time_block(command, command_samples);
    time_block(raw, raw_samples);
  }
  return {spread_of(command_samples), spread_of(raw_samples)};
}

double once_us(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Row {
  std::string work;
  std::int64_t size;
  Spread command;
  Spread floor;
  std::string note;
};

// The 1-minute load average, printed beside each figure: on a shared machine the floors move with it.
std::string load_average() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return "?";
  char text[32] = {};
  const bool read = std::fscanf(file, "%31s", text) == 1;
  std::fclose(file);
  return read ? text : "?";
}

std::string format_time(double us) {
  char buffer[32];
  if (us < 1000) {
    std::snprintf(buffer, sizeof buffer, "%.0f µs", us);
  } else if (us < 1'000'000) {
    std::snprintf(buffer, sizeof buffer, "%.2f ms", us / 1000);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f s", us / 1e6);
  }
  return buffer;
}

void print_row(const Row& row) {
  const std::string command_spread = format_time(row.command.p10) + "–" + format_time(row.command.p90);
  std::printf("| %-38s | %9lld | %10s | %21s | %10s | %6.2f× | %5s | %s\n", row.work.c_str(),
              static_cast<long long>(row.size), format_time(row.command.median).c_str(), command_spread.c_str(),
              format_time(row.floor.median).c_str(), row.floor.median > 0 ? row.command.median / row.floor.median : 0.0,
              load_average().c_str(), row.note.c_str());
  std::fflush(stdout);
}

// A row of one call each (no spread), or of a command without a floor.
Row single_row(std::string work, std::int64_t size, double command_us, double floor_us, std::string note) {
  return Row{std::move(work), size, {command_us, command_us, command_us}, {floor_us, floor_us, floor_us},
             std::move(note)};
}

bool wanted(const Options& options, std::string_view work) {
  if (options.only.empty()) return true;
  return std::ranges::any_of(options.only, [&](const std::string& word) { return work.find(word) != std::string_view::npos; });
}

std::string first_id(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  std::string id;
  if (sqlite3_step(stmt) == SQLITE_ROW) id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return id;
}

// The cursor of a page 90% down the live timeline.
std::pair<std::int64_t, std::int64_t> deep_cursor(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT occurred_at, seq FROM entries WHERE deleted_at IS NULL ORDER BY occurred_at DESC, seq DESC "
                     "LIMIT 1 OFFSET (SELECT count(*) * 9 / 10 FROM entries WHERE deleted_at IS NULL)",
                     -1, &stmt, nullptr);
  std::pair<std::int64_t, std::int64_t> cursor{0, 0};
  if (sqlite3_step(stmt) == SQLITE_ROW) cursor = {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)};
  sqlite3_finalize(stmt);
  return cursor;
}

// The cores of a virtual machine can run at very different speeds at the same moment (another guest's load on
// the host), and the command runs on a worker thread while its floor runs on the caller's: with the two on cores
// of different speed the ratio measures the cores, not the command. So the process is held to the two cores that
// run a fixed loop fastest, one for the caller and one for the worker (both spin while the other works).
void pin_to_fastest_cores(std::size_t count) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<std::pair<double, int>> speeds;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) continue;
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
      volatile std::uint64_t sum = 0;
      const auto t0 = Clock::now();
      for (std::uint64_t i = 0; i < 20'000'000; ++i) sum = sum + i;
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    speeds.emplace_back(best, cpu);
  }
  std::sort(speeds.begin(), speeds.end());
  if (speeds.size() < count) {
    sched_setaffinity(0, sizeof allowed, &allowed);
    return;
  }
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::string shown;
  for (std::size_t i = 0; i < count; ++i) {
    CPU_SET(speeds[i].second, &chosen);
    shown += (i ? ", " : "") + std::to_string(speeds[i].second) + " (" + std::to_string(speeds[i].first).substr(0, 5) +
             " ms)";
  }
  sched_setaffinity(0, sizeof chosen, &chosen);
  std::fprintf(stderr, "held to CPUs %s; slowest core: %.1f ms (--no-pin to run anywhere)\n", shown.c_str(),
               speeds.back().first);
  // The command and its floor run on different cores: cores that differ skew every ratio.
  if (count >= 2 && speeds[count - 1].first > speeds[0].first * 1.15) {
    std::printf("WARNING: the two pinned cores differ in speed (%.1f ms and %.1f ms for the same loop): ratios lean "
                "towards the side on the slower core\n",
                speeds[0].first, speeds[count - 1].first);
  }
}

void run_size(const Options& options, std::int64_t size) {
  const fs::path dir = ensure_journal(options, std::to_string(size), bench::JournalSpec{size, 0});
  Commands commands(dir);
  Floor floor(dir);
  const auto now = [] { return tw::system_clock().now_unix_ms(); };
  const std::string id = first_id(floor.handle(),
                                  "SELECT id FROM entries WHERE deleted_at IS NULL AND kind = 'thought' "
                                  "ORDER BY seq LIMIT 1 OFFSET 100");
  auto report = [&](const std::string& work, const std::function<void()>& command, const std::function<void()>& raw,
                    std::string note = {}) {
    if (!wanted(options, work)) return;
    const auto [c, f] = paired_spreads_us(options, command, raw);
    print_row(Row{work, size, c, f, std::move(note)});
  };

  report("frame (empty body)", [&] {
    auto done = tw::run_journal_command(commands.db(), tw::system_clock(), [](tw::JournalContext&) -> tw::Status {
      return {};
    });
    if (!done) throw std::runtime_error(done.error().display());
  }, [&] { floor.purge_check(now()); }, "floor: the purge check alone");

  // What every command pays to reach a worker thread and come back, whatever it does: an empty task on the
  // commands' pool, the caller spinning on its answer as Commands::call does.
  report("worker hand-off (empty task)", [&] {
    std::atomic<bool> ready{false};
    bench_runtime().workers().spawn([&ready] { ready.store(true, std::memory_order_release); });
    while (!ready.load(std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }, [] {}, "floor: nothing");
  report("get_entry", [&] { commands.call("get_entry", {{"id", id}}); }, [&] { floor.get_entry(id, now()); });
  report("list_entries first page (50)", [&] { commands.call("list_entries", {{"query", tw::Json::object()}}); },
         [&] { floor.first_page(now()); });
  const auto [time, seq] = deep_cursor(floor.handle());
  const std::string cursor = "d." + std::to_string(time) + "." + std::to_string(seq);
  report("list_entries deep cursor page", [&] { commands.call("list_entries", {{"query", {{"cursor", cursor}}}}); },
         [&] { floor.deep_page(now(), time, seq); });
  report("list_entries rare tag (52)",
         [&] { commands.call("list_entries", {{"query", {{"tags", {bench::kRareTag}}}}}); },
         [&] { floor.tag_page(now(), bench::kRareTag); });
  report("list_entries common tag (20%)",
         [&] { commands.call("list_entries", {{"query", {{"tags", {bench::kCommonTag}}}}}); },
         [&] { floor.tag_page(now(), bench::kCommonTag); });
  report("search 3+ characters (coffee)",
         [&] { commands.call("search", {{"query", {{"text", bench::kLongTerm}}}}); },
         [&] { floor.search(now(), bench::kLongTerm, true); }, "floor: candidate SQL only");
  if (wanted(options, "search 2")) {
    // The first two-character search of a connection reads every row once to build the index of key ends.
    const double first = once_us([&] { commands.call("search", {{"query", {{"text", bench::kShortTerm}}}}); });
    print_row(single_row("search 2 characters, first of connection", size, first, 0, "one call"));
  }
  report("search 2 Chinese characters (旅行)",
         [&] { commands.call("search", {{"query", {{"text", bench::kShortTerm}}}}); },
         [&] { floor.search(now(), bench::kShortTerm, false); }, "floor: candidate SQL only");
  // Terms that most entries hold: read every row whatever road the search takes.
  report("search 1 character (的)", [&] { commands.call("search", {{"query", {{"text", "的"}}}}); },
         [&] { floor.search(now(), "的", false); }, "floor: candidate SQL only");
  report("search common 2 characters (in)", [&] { commands.call("search", {{"query", {{"text", "in"}}}}); },
         [&] { floor.search(now(), "in", false); }, "floor: candidate SQL only");
  if (wanted(options, "first of process")) {
    // A second program instance on the same journal: nothing of the first one's connection is kept.
    Commands fresh(dir);
    const double search_first =
        once_us([&] { fresh.call("search", {{"query", {{"text", bench::kShortTerm}}}}); });
    const double search_second =
        once_us([&] { fresh.call("search", {{"query", {{"text", bench::kShortTerm}}}}); });
    print_row(single_row("search 2 characters, first of process", size, search_first, search_second,
                         "one call; floor: the second call"));
    Commands fresh_timeline(dir);
    const tw::Json month = {{"query", {{"granularity", "month"}, {"tzOffsetMinutes", 480}}}};
    const double timeline_first = once_us([&] { fresh_timeline.call("get_timeline_buckets", month); });
    const double timeline_second = once_us([&] { fresh_timeline.call("get_timeline_buckets", month); });
    print_row(single_row("get_timeline_buckets, first of process", size, timeline_first, timeline_second,
                         "one call; floor: the second call"));
  }
  report("list_tags", [&] { commands.call("list_tags", tw::Json::object()); }, [&] { floor.tag_list(now()); },
         "floor: the same statements");
  report("count_trash", [&] { commands.call("count_trash", tw::Json::object()); },
         [&] { floor.trash_count(now()); });
  report("list_entries trash page (50)",
         [&] { commands.call("list_entries", {{"query", {{"deleted", true}}}}); }, [&] { floor.trash_page(now()); });
  if (wanted(options, "get_timeline_buckets after a write")) {
    int edits = 0;
    const tw::Json month = {{"query", {{"granularity", "month"}, {"tzOffsetMinutes", 480}}}};
    const auto [c, f] = paired_spreads_us(
        options, [&] { commands.call("get_timeline_buckets", month); }, [&] { floor.timeline(now()); },
        [&] {
          const tw::Json entry = tw::Json::parse(commands.call("get_entry", {{"id", id}}));
          commands.call("update_entry", {{"id", id},
                                         {"expectedRevision", entry["revision"]},
                                         {"patch", {{"title", "w" + std::to_string(++edits)}}}});
        });
    print_row(Row{"get_timeline_buckets after a write", size, c, f, "an update_entry (untimed) before each call"});
  }
  report("get_timeline_buckets (month)",
         [&] {
           commands.call("get_timeline_buckets", {{"query", {{"granularity", "month"}, {"tzOffsetMinutes", 480}}}});
         },
         [&] { floor.timeline(now()); });
  int flip = 0;
  report("update_entry (title)",
         [&] {
           const tw::Json entry = tw::Json::parse(commands.call("get_entry", {{"id", id}}));
           commands.call("update_entry", {{"id", id},
                                          {"expectedRevision", entry["revision"]},
                                          {"patch", {{"title", "t" + std::to_string(++flip)}}}});
         },
         [&] { floor.update(id, now(), "f" + std::to_string(++flip)); }, "command includes a get_entry");
  report("delete_entry + restore_entry",
         [&] {
           commands.call("delete_entry", {{"id", id}});
           commands.call("restore_entry", {{"id", id}});
         },
         [&] { floor.trash_and_restore(id, now()); });

  // Tag changes on a tag carried by 20% of the entries; the floor runs the same statements by hand.
  if (wanted(options, "rename_tag")) {
    // The floor first, while the tag still has its id: the command moves its links to a new tag.
    const double f = once_us([&] {
      floor.exec("BEGIN IMMEDIATE");
      floor.exec(
          "UPDATE entry_tags SET display_name = '出行' WHERE tag_id = 3 AND entry_id IN (SELECT et.entry_id FROM "
          "entry_tags et JOIN entries e ON e.id = et.entry_id WHERE et.tag_id = 3 AND e.deleted_at IS NULL)");
      floor.exec("COMMIT");
    });
    const double c = once_us([&] { commands.call("rename_tag", {{"from", bench::kRenameTag}, {"to", "出行记"}}); });
    print_row(single_row("rename_tag (20%)", size, c, f, "one call; floor: one UPDATE of the display names"));
    commands.call("rename_tag", {{"from", "出行记"}, {"to", bench::kRenameTag}});
  }
  if (wanted(options, "delete_tag")) {
    // Both deletions are put back afterwards (untimed), so a cached journal stays as built.
    floor.exec("CREATE TEMP TABLE IF NOT EXISTS saved_links AS SELECT * FROM entry_tags WHERE 0");
    floor.exec("DELETE FROM temp.saved_links");
    floor.exec("INSERT INTO temp.saved_links SELECT * FROM entry_tags WHERE tag_id IN (4, 5)");
    const double c = once_us([&] { commands.call("delete_tag", {{"name", bench::kDeleteTagA}}); });
    const double f = once_us([&] {
      floor.exec("BEGIN IMMEDIATE");
      floor.exec("DELETE FROM entry_tags WHERE tag_id = 5");
      floor.exec("COMMIT");
    });
    print_row(single_row("delete_tag (20%)", size, c, f, "one call; floor: one DELETE of the links"));
    floor.exec("BEGIN IMMEDIATE");
    floor.exec(std::string("INSERT OR IGNORE INTO tags (id, name, created_at) VALUES (4, '") + bench::kDeleteTagA +
               "', 0), (5, '" + bench::kDeleteTagB + "', 0)");
    floor.exec("INSERT OR IGNORE INTO entry_tags SELECT * FROM temp.saved_links");
    floor.exec("COMMIT");
    floor.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
}

// --- Backup: a child process per measured run, for its peak memory -------------------------------------------

struct ChildRun {
  double seconds;
  long peak_kib;
};

// The peak is read by /usr/bin/time where it exists: a child forked straight from this process would count the
// memory of this process (which may have just built a journal) as its own, since the peak survives exec.
ChildRun run_child(const std::vector<std::string>& command) {
  const fs::path peak_file = fs::temp_directory_path() / ("tw-bench-peak-" + std::to_string(getpid()));
  const bool timed = fs::exists("/usr/bin/time");
  std::vector<std::string> argv = command;
  if (timed) argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak_file.string()});
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("child failed: " + command[0] + " " + command[1]);
  }
  long peak = usage.ru_maxrss;
  if (timed) {
    std::FILE* file = std::fopen(peak_file.c_str(), "r");
    if (file != nullptr) {
      if (std::fscanf(file, "%ld", &peak) != 1) peak = usage.ru_maxrss;
      std::fclose(file);
    }
    fs::remove(peak_file);
  }
  return {seconds, peak};
}

int child_main(int argc, char** argv) {
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  const std::string path = argv[3];
  Commands commands(dir);
  if (mode == "--child-export") {
    commands.call("export_backup", {{"path", path}});
  } else {
    // A restore always follows the inspection the person confirmed, in the same process.
    const tw::Json inspected = tw::Json::parse(commands.call("inspect_backup", {{"path", path}}));
    if (mode == "--child-restore") {
      commands.call("restore_backup", {{"path", path}, {"expectedManifestSha256", inspected["manifestSha256"]}});
    }
  }
  (void)argc;
  return 0;
}

// Where the journal's files are now: the data directory itself until a restore (an earlier run's) put them into
// a generation folder that ".tw-active" names.
fs::path journal_folder(const fs::path& dir) {
  std::ifstream marker(dir / ".tw-active");
  std::string name;
  if (marker && std::getline(marker, name) && !name.empty()) return dir / name;
  return dir;
}

void run_backup(const Options& options, const char* self) {
  const std::int64_t entries = options.backup_entries > 0 ? options.backup_entries : options.sizes.back();
  const fs::path dir = ensure_journal(options, "backup-" + std::to_string(entries),
                                      bench::JournalSpec{entries, 200LL * 1024 * 1024});
  const fs::path out = options.cache / "backup-out";
  fs::remove_all(out);
  fs::create_directories(out);
  const std::string archive = (out / "journal.tarnwick").string();
  const fs::path files = journal_folder(dir);
  const auto db_size = fs::file_size(files / "tarnwick.sqlite3");
  std::printf("backup journal: database %.2f GB, %lld entries, 200 MB of images\n", db_size / 1e9,
              static_cast<long long>(entries));
  const auto row = [](const char* name, const ChildRun& ours, const char* floor_name, const ChildRun& floor) {
    std::printf("| %-34s | %.1f s, peak %ld MiB | %s: %.1f s, peak %ld MiB | %.2f× time | load %s\n", name,
                ours.seconds, ours.peak_kib / 1024, floor_name, floor.seconds, floor.peak_kib / 1024,
                ours.seconds / floor.seconds, load_average().c_str());
  };
  // Each side runs right after the other, so both meet the same load.
  const ChildRun exported = run_child({self, "--child-export", dir.string(), archive});
  const ChildRun zipped = run_child({"sh", "-c", "cd '" + files.string() + "' && zip -q -0 -r '" + (out / "plain.zip").string() +
                                                     "' tarnwick.sqlite3 attachments"});
  row("export_backup", exported, "zip -0 -r", zipped);
  const ChildRun inspected = run_child({self, "--child-inspect", dir.string(), archive});
  const ChildRun tested = run_child({"unzip", "-q", "-t", (out / "plain.zip").string()});
  row("inspect_backup", inspected, "unzip -t", tested);
  const ChildRun restored = run_child({self, "--child-restore", dir.string(), archive});
  const ChildRun unzipped =
      run_child({"unzip", "-q", "-o", (out / "plain.zip").string(), "-d", (out / "unzipped").string()});
  row("inspect + restore (+ safety export)", restored, "unzip", unzipped);
  fs::remove_all(out);
  // The restore's safety archive is as large as the journal; the next run needs none of it.
  fs::remove_all(dir / "restore-snapshots");
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    parts.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 4 && (std::strcmp(argv[1], "--child-export") == 0 || std::strcmp(argv[1], "--child-inspect") == 0 ||
                      std::strcmp(argv[1], "--child-restore") == 0)) {
      return child_main(argc, argv);
    }
    Options options;
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg.starts_with("--sizes=")) {
        options.sizes.clear();
        for (const auto& s : split(arg.substr(8))) {
          if (!s.empty()) options.sizes.push_back(std::stoll(s));
        }
      } else if (arg.starts_with("--cache=")) {
        options.cache = std::string(arg.substr(8));
      } else if (arg.starts_with("--min-ms=")) {
        options.min_ms = std::stod(std::string(arg.substr(9)));
      } else if (arg.starts_with("--max-samples=")) {
        options.max_samples = std::stoull(std::string(arg.substr(14)));
      } else if (arg.starts_with("--only=")) {
        options.only = split(arg.substr(7));
      } else if (arg == "--no-pin") {
        options.pin = false;
      } else if (arg == "--backup") {
        options.backup = true;
      } else if (arg.starts_with("--backup-entries=")) {
        options.backup = true;
        options.backup_entries = std::stoll(std::string(arg.substr(17)));
      } else {
        std::fprintf(stderr, "usage: %s [--sizes=N,...] [--cache=DIR] [--min-ms=MS] [--max-samples=N] [--only=word,...] [--no-pin] [--backup] [--backup-entries=N]\n",
                     argv[0]);
        return 2;
      }
    }
    if (options.backup && options.backup_entries == 0 && options.sizes.empty()) {
      std::fprintf(stderr, "--backup needs --backup-entries or --sizes\n");
      return 2;
    }
    fs::create_directories(options.cache);
    cpu_set_t every_core;
    const bool known = sched_getaffinity(0, sizeof every_core, &every_core) == 0;
    if (options.pin) pin_to_fastest_cores(2);
    std::printf("| %-38s | %9s | %10s | %21s | %10s | %7s | %5s | note\n", "work", "entries", "command",
                "command p10–p90", "raw SQL", "ratio", "load");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(11, '-').c_str(),
                std::string(12, '-').c_str(), std::string(23, '-').c_str(), std::string(12, '-').c_str(),
                std::string(9, '-').c_str(), std::string(7, '-').c_str());
    for (const std::int64_t size : options.sizes) run_size(options, size);
    // Export and restore use what cores they get, as in the program.
    if (known) sched_setaffinity(0, sizeof every_core, &every_core);
    if (options.backup) run_backup(options, argv[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "journal_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
