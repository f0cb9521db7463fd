#pragma once
// Builds a benchmark journal: a data folder in the root layout whose database holds `entries` entries of every
// kind with Chinese and English bodies, tags of every frequency, trashed entries and sealed letters, written with
// prepared statements in one transaction. The schema is the program's own (open_database), so every trigger and
// index is the real one.
#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

// Tags the benchmark queries by name.
inline constexpr const char* kRareTag = "稀有";        // on 52 entries
inline constexpr const char* kCommonTag = "常用";      // on about 20% of the entries
inline constexpr const char* kRenameTag = "出行";      // on about 20%, renamed back and forth
inline constexpr const char* kDeleteTagA = "日常甲";   // on about 20%, deleted once by the command
inline constexpr const char* kDeleteTagB = "日常乙";   // on about 20%, deleted once by the raw statements
inline constexpr const char* kShortTerm = "旅行";      // in about 1% of the bodies
inline constexpr const char* kLongTerm = "coffee";     // in about 2% of the bodies

struct JournalSpec {
  std::int64_t entries = 10'000;
  std::int64_t image_bytes = 0;  // attachment files to add, in total (the backup benchmark)
};

// Builds the journal into `data_dir` (which must not exist yet). `now` is the journal's present.
void build_journal(const std::filesystem::path& data_dir, const JournalSpec& spec, std::int64_t now);

}  // namespace bench
