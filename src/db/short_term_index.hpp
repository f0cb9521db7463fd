#pragma once
// Finds the full-text rows that may hold a two-character search term without reading every row's text.
//
// The trigram index lists, for every place where two characters are followed by a third, a term that starts with
// the pair; a scan of its term list from the pair up finds all of those rows. What it cannot list is a pair at the
// very end of a key, or a key of two characters. This index keeps, for every full-text row, the last two
// characters of each of its three keys (as the tokenizer reads them: U+0000 is skipped), in memory and never in
// the journal. It is built by one pass over the rows at its first use, follows the full-text rows written through
// its connection, and is built again after another connection committed or when its last use was not settled.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "db/sqlite.hpp"

namespace tw {

class ShortTermIndex {
 public:
  // True for a (lower-cased) search term this index answers: exactly two characters, neither U+0000 nor one of
  // the two that the tokenizer reads as U+FFFD (U+FFFE, U+FFFF).
  static bool answers(std::string_view term);

  // The rowids, ascending, of every full-text row whose keys may hold all of `terms` (each one `answers`): every
  // row whose keys hold each term, and perhaps a few more. None when the index cannot serve this journal
  // (rowids too large to keep) or no term is given. Runs inside a transaction of `conn`, once per transaction;
  // the caller calls `settle` once that transaction has committed.
  Result<std::optional<std::vector<std::int64_t>>> candidates(sql::Connection& conn,
                                                              std::span<const std::string> terms);

  // The transaction of the last `candidates` committed: what the index read stays valid.
  void settle() { settled_ = true; }

  // How many full rebuilds were made (for tests and the benchmark).
  std::uint64_t builds() const { return builds_; }

 private:
  Status refresh(sql::Connection& conn);
  Status rebuild(sql::Connection& conn);
  Status reread(sql::Connection& conn, std::int64_t rowid);
  Result<std::vector<std::int64_t>> rows_with(sql::Connection& conn, std::string_view term);
  bool store(std::int64_t rowid, std::string_view title, std::string_view body, std::string_view extra);

  bool built_ = false;
  bool settled_ = true;
  bool usable_ = true;
  std::int64_t data_version_ = 0;
  std::uint64_t builds_ = 0;
  // Three packed key ends per rowid; zero where no row is.
  std::vector<std::uint64_t> tails_;
};

}  // namespace tw
