#pragma once
// The first column of every row a statement answers, as texts in the order the rows come: the one reader of a
// list of ids that the sync modules ask their tables for. A statement that does not prepare, a step that fails
// and a value that is no text are all IO; nothing is written and no transaction is begun or ended.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/base/errors.hpp"
#include "db/sqlite.hpp"

namespace tw {

template <class... Args>
CloudResult<std::vector<std::string>> text_rows(sql::Connection& conn, std::string_view statement,
                                                const Args&... args) {
  auto stmt = sql::query(conn, statement, args...);
  if (!stmt) return cloud_fail(CloudErrorCode::Io);
  std::vector<std::string> texts;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return cloud_fail(CloudErrorCode::Io);
    if (!*has_row) return texts;
    auto text = stmt->get_text(0);
    if (!text) return cloud_fail(CloudErrorCode::Io);
    texts.push_back(std::move(*text));
  }
}

}  // namespace tw
