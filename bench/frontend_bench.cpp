// The embedded front end: what it costs in the program file and at load. Reports the compressed size of the asset
// table split into scripts, styles, fonts and pages (counters of the first run, and a summary line), and times the
// decompression of each kind, which the shell does for every request of the page.
// Program start to first contentful paint under Xvfb is measured by bench/first_paint.py.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string_view>

#include "app/asset_table.hpp"

namespace {

enum class Kind { Script, Style, Font, Page };

Kind kind_of(std::string_view key) {
  if (key.ends_with(".js")) return Kind::Script;
  if (key.ends_with(".css")) return Kind::Style;
  if (key.ends_with(".woff2")) return Kind::Font;
  return Kind::Page;
}

struct Totals {
  std::size_t files = 0;
  std::size_t compressed = 0;
  std::size_t size = 0;
};

Totals totals(Kind kind) {
  Totals t;
  for (const auto& entry : tw::embedded::frontend_assets().entries) {
    if (kind_of(entry.key) != kind) continue;
    ++t.files;
    t.compressed += entry.brotli.size();
    t.size += entry.size;
  }
  return t;
}

void decompress_kind(benchmark::State& state, Kind kind) {
  const Totals t = totals(kind);
  for (auto _ : state) {
    for (const auto& entry : tw::embedded::frontend_assets().entries) {
      if (kind_of(entry.key) != kind) continue;
      auto bytes = tw::decompress_asset(entry);
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size));
  state.counters["files"] = static_cast<double>(t.files);
  state.counters["compressed_bytes"] = static_cast<double>(t.compressed);
  state.counters["bytes"] = static_cast<double>(t.size);
}

BENCHMARK_CAPTURE(decompress_kind, scripts, Kind::Script)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompress_kind, styles, Kind::Style)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompress_kind, fonts, Kind::Font)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompress_kind, index_html, Kind::Page)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::size_t all = 0;
  std::printf("\nembedded assets, compressed (uncompressed):\n");
  for (const auto& [name, kind] : {std::pair{"scripts", Kind::Script}, std::pair{"styles", Kind::Style},
                                   std::pair{"fonts", Kind::Font}, std::pair{"index.html", Kind::Page}}) {
    const Totals t = totals(kind);
    all += t.compressed;
    std::printf("  %-10s %3zu files %10zu bytes (%zu)\n", name, t.files, t.compressed, t.size);
  }
  std::printf("  %-10s           %10zu bytes\n", "total", all);
  return 0;
}
