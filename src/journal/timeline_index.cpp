#include "journal/timeline_index.hpp"

#include <algorithm>
#include <array>
#include <optional>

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

// The connection's own log of changes to live entries' times: a NULL dimension stands for "not live". Numbered
// with AUTOINCREMENT, so a number is never handed out twice, also after the applied rows are deleted.
constexpr std::string_view kCreateLog =
    "CREATE TEMP TABLE IF NOT EXISTS tw_timeline_log (\n"
    "  n INTEGER PRIMARY KEY AUTOINCREMENT, old_dimension TEXT, old_at INTEGER, new_dimension TEXT, new_at INTEGER);\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS tw_timeline_added AFTER INSERT ON main.entries WHEN new.deleted_at IS NULL\n"
    "BEGIN INSERT INTO tw_timeline_log (new_dimension, new_at) VALUES (new.dimension, new.occurred_at); END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS tw_timeline_removed AFTER DELETE ON main.entries WHEN old.deleted_at IS NULL\n"
    "BEGIN INSERT INTO tw_timeline_log (old_dimension, old_at) VALUES (old.dimension, old.occurred_at); END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS tw_timeline_changed AFTER UPDATE OF dimension, occurred_at, deleted_at\n"
    "ON main.entries WHEN old.deleted_at IS NULL OR new.deleted_at IS NULL\n"
    "BEGIN INSERT INTO tw_timeline_log (old_dimension, old_at, new_dimension, new_at) VALUES (\n"
    "  CASE WHEN old.deleted_at IS NULL THEN old.dimension END, CASE WHEN old.deleted_at IS NULL THEN old.occurred_at END,\n"
    "  CASE WHEN new.deleted_at IS NULL THEN new.dimension END, CASE WHEN new.deleted_at IS NULL THEN new.occurred_at END);\n"
    "END;";
// The log and its triggers are made together, in the caller's transaction; a rollback takes all of them away.
constexpr std::string_view kLogExists =
    "SELECT EXISTS (SELECT 1 FROM temp.sqlite_master WHERE type = 'table' AND name = 'tw_timeline_log')";
constexpr std::string_view kLastLogged = "SELECT coalesce(max(n), 0) FROM temp.tw_timeline_log";
constexpr std::string_view kLoggedAfter =
    "SELECT n, old_dimension, old_at, new_dimension, new_at FROM temp.tw_timeline_log WHERE n > ?1 ORDER BY n";
constexpr std::string_view kForgetApplied = "DELETE FROM temp.tw_timeline_log WHERE n <= ?1";
// Beyond this many logged changes one pass over the index costs less than applying each.
constexpr std::size_t kMaxLoggedChanges = 4096;

// The position of a logged dimension among the kept ones, or none.
std::optional<std::size_t> dimension_slot(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return std::nullopt;
  const std::string_view name(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  for (std::size_t d = 0; d < std::size(TimelineIndex::kDimensions); ++d) {
    if (TimelineIndex::kDimensions[d] == name) return d;
  }
  return std::size(TimelineIndex::kDimensions);
}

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
  if (built_ && *version == data_version_) {
    const std::uint64_t changes = conn.entries_changes();
    if (changes == entries_changes_) return {};
    auto applied = apply_log(conn);
    if (!applied) {
      built_ = false;
      return fail(std::move(applied.error()));
    }
    if (*applied) {
      entries_changes_ = changes;
      return {};
    }
  }
  data_version_ = *version;
  return rebuild(conn);
}

Result<bool> TimelineIndex::apply_log(sql::Connection& conn) {
  struct Change {
    std::optional<std::size_t> old_dimension;
    std::int64_t old_at = 0;
    std::optional<std::size_t> new_dimension;
    std::int64_t new_at = 0;
  };
  auto exists = sql::query_int(conn, kLogExists);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists == 0) return false;
  std::vector<Change> changes;
  std::int64_t last = applied_;
  {
    auto stmt = conn.cached(kLoggedAfter);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto bound = stmt->bind(1, applied_); !bound) return fail(bound.error());
    sqlite3_stmt* raw = stmt->handle();
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      if (changes.size() == kMaxLoggedChanges) return false;
      last = sqlite3_column_int64(raw, 0);
      changes.push_back({dimension_slot(raw, 1), sqlite3_column_int64(raw, 2), dimension_slot(raw, 3),
                         sqlite3_column_int64(raw, 4)});
    }
  }
  for (const Change& change : changes) {
    // A dimension outside the three changes what only a full pass can tell.
    if (change.old_dimension == std::size(kDimensions) || change.new_dimension == std::size(kDimensions)) {
      return false;
    }
    if (change.old_dimension) {
      std::vector<std::int64_t>& times = times_[*change.old_dimension];
      const auto at = std::ranges::lower_bound(times, change.old_at);
      if (at == times.end() || *at != change.old_at) return false;
      times.erase(at);
    }
    if (change.new_dimension) {
      std::vector<std::int64_t>& times = times_[*change.new_dimension];
      times.insert(std::ranges::upper_bound(times, change.new_at), change.new_at);
    }
  }
  applied_ = last;
  if (!changes.empty()) {
    if (auto forgotten = sql::execute(conn, kForgetApplied, applied_); !forgotten) return fail(forgotten.error());
  }
  return true;
}

Status TimelineIndex::rebuild(sql::Connection& conn) {
  built_ = false;
  if (auto created = conn.exec(kCreateLog); !created) return created;
  // Whatever is logged up to here is in what the pass below reads.
  auto logged = sql::query_int(conn, kLastLogged);
  if (!logged) return fail(std::move(logged.error()));
  applied_ = *logged;
  if (auto forgotten = sql::execute(conn, kForgetApplied, applied_); !forgotten) return fail(forgotten.error());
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
