#pragma once
// One queued operation of the outbox as it travels: the push builds it from a frozen row and sends its request,
// and whoever learns that the cloud took it (the push's result, or a pull that shows the change already done)
// settles it through `remote_revisions`. Only the row's fields those steps read are kept here.
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace tw {

// One operation of a batch.
struct PushItem {
  std::string local_id;  // the entry; a tag operation's own op id
  std::string kind;      // the entry's kind, or "tag"
  Json request;          // the frozen request, parsed; written out again it gives the stored text byte for byte
  std::int64_t seq = 0;  // the outbox row
  bool draft_content = false;

  bool operator==(const PushItem&) const = default;
};

}  // namespace tw
