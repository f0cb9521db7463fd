#pragma once
// One local attachment as the sync code compares it with the cloud's projection: the reader of the journal's
// `attachments` row and the test whether that row is what a projection describes. Shared by the push results,
// the pull's apply, the attachment transfer and conflict resolution, so all of them agree on "the same".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/wire/remote_attachment.hpp"
#include "db/sqlite.hpp"

namespace tw {

struct LocalAttachmentRow {
  std::string file_name;
  std::string sha256;
  std::string kind;
  std::string original_name;
  std::string mime;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::string caption;
  double position = 0.0;
  std::int64_t created_at = 0;  // Unix ms
  std::optional<std::string> client_request_id;

  bool operator==(const LocalAttachmentRow&) const = default;
};

// The attachment of this id in this entry, inside the caller's transaction; none when there is no such row (an
// attachment of that id under another entry is none too). A NULL where the row allows none, a value of another
// type, or any SQL failure: IO.
CloudResult<std::optional<LocalAttachmentRow>> read_entry_attachment_row(sql::Connection& conn,
                                                                          std::string_view attachment_id,
                                                                          std::string_view entry_id);

// The row holds the bytes the projection names (same SHA-256, byte for byte) and the same attachment fields
// (`attachment_fields_equal`: a NaN position never matches).
bool attachment_matches_projection(const Remote& remote, const LocalAttachmentRow& row);

}  // namespace tw
