#pragma once
// The fake service's "bulk_import", the first import of a journal into an account's library. Where the
// client's contract leaves the service's side open, it decides so:
//   - An item is stored under the client's id, keeping the payload's revision, createdAt and updatedAt; it gets
//     a fresh syncVersion, its kind's dimension, tag keys as the library makes them, its plan steps
//     with their entryId, and no attachments. A sealed letter's shell is stored with an empty plain text and no
//     tags, so once it unlocks it is served as an empty letter (its words stay on the device that imported it).
//   - An entry whose id the library holds is ALREADY_EXISTS with the stored record as "current"; one whose
//     clientRequestId a live entry holds is DUPLICATE_REQUEST_ID, and a live journal page of a day a live
//     page holds is JOURNAL_DATE_CONFLICT, both with that other record as "current".
//   - A tombstone whose id the library holds as a tombstone is skipped; as a live entry, it is
//     TOMBSTONE_VS_LIVE_ENTRY; otherwise it is stored, purged at the service's clock.
//   - Every stored item is one change of the library, so later pulls and snapshots hold it.
//   - An opId seen before answers "replayed" with the first receipt in "detail" when the payload is the same,
//     else status "error" with code IDEMPOTENCY_KEY_REUSED.
// Scripted: an item's next import fails with a given SQLSTATE; a number of calls are answered by the model (a
// batch imported, a repeat replayed) but their replies are lost (503).
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "support/cloud_library.hpp"

namespace tw::test {

struct FakeAnswer {
  int status = 200;
  Json body;
};

class FakeImports {
 public:
  // The answer of "bulk_import" with `payload` for the library of `user` at the service's clock `now`.
  FakeAnswer bulk_import(const std::string& user, const Json& payload, std::int64_t now,
                         CloudLibrary& library);

  // The next import of item `id` fails with `sqlstate`, once.
  void fail_item(const std::string& id, const std::string& sqlstate);
  // The next `count` calls are answered by the model, but each answers 503 instead of its reply.
  void lose_replies(int count);

 private:
  struct Seen {
    std::string payload;  // the compact text of the request as first received
    Json receipt;
  };
  struct Index {
    std::size_t mark = 0;
    std::map<std::string, std::string> request_ids;  // clientRequestId -> entry id
    std::map<std::string, std::string> days;         // localDate of a live journal page -> entry id
  };

  FakeAnswer answer_batch(const std::string& user, const std::string& op_id, const Json& payload, std::int64_t now,
                          CloudLibrary& library);
  Json import_items(const std::string& user, const Json& payload, std::int64_t now, CloudLibrary& library);
  void note(Index& index, const Json& record);
  std::optional<Json> holder(const CloudLibrary& library, const std::map<std::string, std::string>& by,
                             const std::string& key, const std::string& member);

  std::mutex mutex_;
  std::map<std::string, std::string> failures_;  // item id -> sqlstate
  int lost_replies_ = 0;
  std::map<std::string, std::map<std::string, Seen>> seen_;  // user -> opId -> first call
  std::map<std::string, Index> indexes_;                     // user -> index of the library
};

}  // namespace tw::test
