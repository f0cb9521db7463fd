// The start-up orphan sweep over a large attachments folder: a journal with 65,540 attachment rows, each with its
// file, opened with the sweep as start-up opens it. Every file is known, so the sweep only compares the folder's
// names with the table's; a query per file (the column has no index) once made such a start take minutes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "db/connection.hpp"
#include "db/sqlite.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kAttachments = 65540;

std::string file_name(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "01900000-0000-7000-8000-%012d.png", i);
  return name;
}

// A journal folder with the rows and their files, made once for the whole run.
const fs::path& journal() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "tw-bench-startup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path dir(pattern);
    auto db = tw::open_database(dir, false);
    if (!db) throw std::runtime_error(db.error().display());
    std::string sql =
        "BEGIN; INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) "
        "VALUES ('e', 'present', 'moment', 1, 1, 1);";
    for (int i = 0; i < kAttachments; ++i) {
      const std::string name = file_name(i);
      sql += "INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, created_at) VALUES ('a" +
             std::to_string(i) + "', 'e', 'image', '" + name + "', 'image/png', 1, 's', 1);";
      std::ofstream(dir / "attachments" / name) << "x";
    }
    sql += "COMMIT;";
    if (auto done = db->conn.exec(sql); !done) throw std::runtime_error(done.error().display());
    return dir;
  }();
  return folder;
}

void BM_OpenWithOrphanSweep(benchmark::State& state) {
  const fs::path& dir = journal();
  for (auto _ : state) {
    auto db = tw::open_database(dir, true);
    if (!db) {
      state.SkipWithError(db.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(db);
  }
  state.counters["files"] = kAttachments;
}
BENCHMARK(BM_OpenWithOrphanSweep)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(journal(), ignored);
  return 0;
}
