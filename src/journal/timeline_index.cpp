#include "journal/timeline_index.hpp"

#include <algorithm>
#include <array>

namespace tw {

namespace {

constexpr const char* kClientDataName = "tw.timeline_index";

void destroy_index(void* index) { delete static_cast<TimelineIndex*>(index); }

// Each a covered range of idx_entries_dimension.
constexpr std::string_view kTimesOf = "SELECT occurred_at FROM entries WHERE deleted_at IS NULL AND dimension = ?1";

// One probe per gap around the three names, each a seek in idx_entries_dimension (an OR of the four would make
// SQLite walk every live row).
constexpr std::array<std::string_view, 4> kGaps = {
    "SELECT EXISTS (SELECT 1 FROM entries WHERE deleted_at IS NULL AND dimension < 'future')",
    "SELECT EXISTS (SELECT 1 FROM entries WHERE deleted_at IS NULL AND dimension > 'future' AND dimension < 'past')",
    "SELECT EXISTS (SELECT 1 FROM entries WHERE deleted_at IS NULL AND dimension > 'past' AND dimension < 'present')",
    "SELECT EXISTS (SELECT 1 FROM entries WHERE deleted_at IS NULL AND dimension > 'present')"};

}  // namespace

Result<TimelineIndex*> TimelineIndex::of(sql::Connection& conn) {
  sqlite3* db = conn.handle();
  if (auto* index = static_cast<TimelineIndex*>(sqlite3_get_clientdata(db, kClientDataName))) return index;
  auto* index = new TimelineIndex();
  // From here SQLite owns it; on failure it has already called destroy_index.
  if (sqlite3_set_clientdata(db, kClientDataName, index, destroy_index) != SQLITE_OK) {
    return fail(AppError::database("out of memory"));
  }
  return index;
}

Status TimelineIndex::refresh(sql::Connection& conn) {
  auto version = conn.data_version();
  if (!version) return fail(std::move(version.error()));
  if (built_ && *version == data_version_ && conn.entries_changes() == entries_changes_) return {};
  data_version_ = *version;
  return rebuild(conn);
}

Status TimelineIndex::rebuild(sql::Connection& conn) {
  built_ = false;
  const std::uint64_t changes = conn.entries_changes();
  for (std::size_t d = 0; d < std::size(kDimensions); ++d) {
    std::vector<std::int64_t>& times = times_[d];
    times.clear();
    auto stmt = conn.cached(kTimesOf);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto bound = stmt->bind(1, kDimensions[d]); !bound) return bound;
    sqlite3_stmt* raw = stmt->handle();
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      if (sqlite3_column_type(raw, 0) != SQLITE_INTEGER) {
        return fail(AppError::database("column occurred_at holds a value that is not an integer"));
      }
      times.push_back(sqlite3_column_int64(raw, 0));
    }
    // The index hands them out newest first; anything else is sorted.
    if (std::is_sorted(times.rbegin(), times.rend())) {
      std::reverse(times.begin(), times.end());
    } else {
      std::sort(times.begin(), times.end());
    }
    times.shrink_to_fit();
  }
  other_dimension_ = false;
  for (const std::string_view gap : kGaps) {
    auto found = sql::query_int(conn, gap);
    if (!found) return fail(std::move(found.error()));
    if (*found != 0) other_dimension_ = true;
  }
  entries_changes_ = changes;
  built_ = true;
  ++builds_;
  return {};
}

}  // namespace tw
