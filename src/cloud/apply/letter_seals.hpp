#pragma once
// The local record of a letter's seal state on the cloud (`cloud_attachment_seals`), kept in step with the
// records the sync code meets, and the attachment seal epoch that tells the front end to hide or show the
// attachment images of sealed letters again.
//
// A seal row exists per mapped local letter the cloud reported sealed; its `locked` follows the records'
// `sealedLocked`. Inserting a seal, or changing its `locked` or `unlock_at`, raises `attachment_seal_epoch` of
// the checkpoint (schema triggers); a change of `revision` alone does not. A write step that may change seals
// brackets its transaction with `SealEpochWatch` and, after a successful commit that moved the epoch, calls
// `announce_seal_epoch_move`.
//
// Every SQL failure, and a stored projection that does not read, is IO; the caller's transaction then rolls back,
// so nothing of a call stays half applied. Nothing here takes a lock, begins or commits a transaction, except
// `SealEpochWatch::commit`, which commits the caller's.
#include <cstdint>

#include "cloud/base/errors.hpp"
#include "cloud/wire/wire_records.hpp"
#include "db/sqlite.hpp"

namespace tw {

class CloudGuard;

// Follows one record inside the caller's open transaction. Only an entry of kind "letter", status "sealed" and
// with an unlock time is looked at; anything else changes nothing and is no error. For such a letter:
// - a local letter whose seal names this cloud id with the same unlock time and a revision not above the
//   record's, but which lost its map row (and has no local tombstone), is mapped again, marked dirty;
// - the seal is written for a mapped local letter whose map row is not purged and knows no newer revision; an
//   existing seal is updated (revision, lock state) only when it has the same cloud id and unlock time and is not
//   newer than the record;
// - when the seal was written and the record is not locked, the visibility of the letter's cloud attachments
//   that this device has not verified itself (not cached, or verified only by the server) is recomputed: visible
//   exactly when the record lists an equal projection. Attachments this device downloaded and verified keep
//   their visibility.
CloudStatusResult apply_letter_seal(sql::Connection& conn, const wire::Record& record);

// `attachment_seal_epoch` of the checkpoint; IO when it cannot be read or there is no checkpoint row.
CloudResult<std::int64_t> read_attachment_seal_epoch(sql::Connection& conn);

// The epoch as a write step's transaction found it. Start it after "BEGIN IMMEDIATE" and before the first
// change; finish with `moved` (before "COMMIT") or with `commit`.
class SealEpochWatch {
 public:
  static CloudResult<SealEpochWatch> start(sql::Connection& conn);

  std::int64_t before() const { return before_; }

  // Whether the epoch now differs from the one at the start.
  CloudResult<bool> moved(sql::Connection& conn) const;

  // Reads the epoch, then commits `tx`: whether a committed transaction moved the epoch. A failed reading rolls
  // back; a failed commit is IO and leaves the transaction rolled back, so nothing is ever announced for it.
  CloudResult<bool> commit(sql::Connection& conn, sql::Transaction& tx) const;

 private:
  explicit SealEpochWatch(std::int64_t before) : before_(before) {}
  std::int64_t before_;
};

// After the commit: when `moved`, emits "cloud-attachment-visibility-changed" and clears the web views' HTTP
// cache, waiting at most 2 seconds; otherwise does nothing. Nothing without an application handle.
void announce_seal_epoch_move(CloudGuard& guard, bool moved);

}  // namespace tw
