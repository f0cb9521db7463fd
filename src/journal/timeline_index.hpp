#pragma once
// The times of the live entries of each dimension (past, present, future), sorted, in memory and never in the
// journal, so that the timeline counts a range of times with two binary searches instead of a step per row.
//
// One index belongs to each connection (kept with the SQLite handle, freed when it closes). It is built by one pass
// over the dimension index at its first use and built again when another connection committed (PRAGMA
// data_version). The writes of its own connection are followed one by one: temporary triggers of the connection
// (never in the journal) log every change of a live entry's time or dimension in a temporary table, numbered, and
// the index applies the log rows it has not applied yet. A rolled-back write takes its log rows with it, so the
// index only ever applies what was committed or is still pending in the caller's transaction. It costs 8 bytes per
// live entry.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace tw {

class TimelineIndex {
 public:
  // The dimensions the index keeps, in this order.
  static constexpr std::string_view kDimensions[3] = {"past", "present", "future"};

  // The index of this connection, made empty on first use (DATABASE when it cannot be attached).
  static Result<TimelineIndex*> of(sql::Connection& conn);

  // Brings the index up to what the caller's open transaction sees. The transaction must not have written to
  // `entries` before (its writes could be rolled back after the index read them). DATABASE on failure, after which
  // the index is built again at its next use.
  Status refresh(sql::Connection& conn);

  // The live occurred_at values of kDimensions[i], ascending (repeats kept).
  std::span<const std::int64_t> times(std::size_t dimension) const { return times_[dimension]; }
  // Whether a live row has a dimension other than the three (only possible in a database written without its
  // foreign keys).
  bool has_other_dimension() const { return other_dimension_; }

  // How many times the index was built (for tests and the benchmark).
  std::uint64_t builds() const { return builds_; }

 private:
  Status rebuild(sql::Connection& conn);
  // Applies the logged changes after `applied_`; false when they cannot be applied one by one.
  Result<bool> apply_log(sql::Connection& conn);

  bool built_ = false;
  std::int64_t data_version_ = 0;
  std::uint64_t entries_changes_ = 0;
  std::uint64_t builds_ = 0;
  std::int64_t applied_ = 0;  // the number of the last log row applied
  bool other_dimension_ = false;
  std::vector<std::int64_t> times_[3];
};

}  // namespace tw
