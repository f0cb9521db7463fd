#pragma once
// Where the pages of one pull session wait until all of them are fetched and checked: a scratch SQLite file in
// the cloud client's private folder (on disk, where a temporary folder may live in memory), so that a pull of a
// million records runs in the memory of one page and one batch, not of the whole session. The file is created empty for one fetch, written without journal or sync
// (it is worth nothing after a crash), and removed when the spool goes.
//
// Each item is kept as the page delivered it (a still-sealed letter already withheld at that page's server time)
// with its id and its apply rank; reading parses it again at the latest server time of the session, so a letter
// that a later page's clock still sees sealed stays withheld. An id may appear once per session: a repeat is
// CLOUD_REPLY. Any failure of the file is IO.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "cloud/base/errors.hpp"
#include "cloud/wire/wire_records.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace tw {

class PullSpool {
 public:
  // A new spool file in `dir`, after removing any spool an earlier process left there.
  static CloudResult<PullSpool> open(const std::filesystem::path& dir);
  PullSpool(PullSpool&& other) noexcept;
  PullSpool& operator=(PullSpool&& other) noexcept;
  PullSpool(const PullSpool&) = delete;
  PullSpool& operator=(const PullSpool&) = delete;
  ~PullSpool();

  // One page's items: each is read as a record at `server_now` (a fault fails the whole page) and kept.
  CloudStatusResult add_page(std::span<Json> items, std::int64_t server_now);

  std::int64_t size() const { return size_; }

  // The records in apply order (rank, then arrival), read at `server_now`, handed over `batch_size` at a time.
  CloudStatusResult for_each_batch(std::int64_t server_now, std::size_t batch_size,
                                   const std::function<CloudStatusResult(std::span<const wire::Record>)>& batch);

  // Every record in arrival order, read at `server_now`.
  CloudResult<std::vector<wire::Record>> records(std::int64_t server_now);

 private:
  PullSpool(std::filesystem::path file, sql::Connection conn) : file_(std::move(file)), conn_(std::move(conn)) {}
  CloudStatusResult read(std::string_view sql, std::int64_t server_now, std::size_t batch_size,
                         const std::function<CloudStatusResult(std::span<const wire::Record>)>& batch);

  std::filesystem::path file_;
  sql::Connection conn_;
  std::int64_t size_ = 0;
};

}  // namespace tw
