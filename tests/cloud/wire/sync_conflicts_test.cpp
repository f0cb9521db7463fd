// Conflict rows on a real journal: the codes, the local draft of a push conflict, how push and pull conflicts
// replace each other, the blocking of an entry's oldest operation and the removal of a pull conflict.
#include "cloud/wire/sync_conflicts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cloud/wire/record_writing.hpp"
#include "commands/command_fixture.hpp"
#include "journal/entries.hpp"
#include "journal/outbox.hpp"

namespace tw {
namespace {

// The error every failed read or write of the conflict tables is expected to return.
const CloudError kIo{CloudErrorCode::Io, "无法读取或保存本机的云同步数据。"};
// Remote id of the records goal_record builds by default; conflicts about them are loaded under
// this id.
const std::string kRemote = "0190f3a0-0000-7000-8000-0000000000c1";

// A cloud goal of `kRemote` at `revision`.
wire::Record goal_record(int revision, const std::string& id = kRemote) {
  // The syncVersion ends in "f" followed by the revision digits, so each revision gets its own
  // token; revision 2 ends in "f2" and revision 3 in "f3".
  const std::string text =
      R"({"recordType":"entry","id":")" + id + R"(","kind":"goal","dimension":"future","revision":)" +
      std::to_string(revision) +
      R"(,"syncVersion":"0190f3a0-0000-7000-8000-0000000000f)" + std::to_string(revision) +
      R"(","title":"cloud","occurredAt":100,"occurredPrecision":"minute","status":"active","starred":false,
      "createdAt":10,"updatedAt":20,"sealedLocked":false,
      "payload":{"mode":"plaintext","body":"b","bodyFormat":"plain","meta":{}},"tags":[],"planSteps":[]})";
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  // A failed parse hands parse_record a null Json. Either failure marks the test failed and
  // returns a default Record. The time of 1'000 is passed as the current time.
  auto record = wire::parse_record(value ? std::move(*value) : Json(), 1'000);
  EXPECT_TRUE(record);
  return record ? std::move(*record) : wire::Record{};
}

TEST(ConflictCodes, EveryCodeHasItsStoredText) {
  const std::pair<ConflictCode, std::string_view> table[] = {
      {ConflictCode::Conflict, "CONFLICT"},
      {ConflictCode::Sealed, "SEALED"},
      {ConflictCode::Trashed, "TRASHED"},
      {ConflictCode::AlreadyExists, "ALREADY_EXISTS"},
      {ConflictCode::Tombstoned, "TOMBSTONED"},
      {ConflictCode::TombstoneVsLiveEntry, "TOMBSTONE_VS_LIVE_ENTRY"},
      {ConflictCode::DuplicateRequestId, "DUPLICATE_REQUEST_ID"},
      {ConflictCode::JournalDateConflict, "JOURNAL_DATE_CONFLICT"},
      {ConflictCode::ParentDependency, "PARENT_DEPENDENCY"},
      {ConflictCode::HeadCursorMismatch, "HEAD_CURSOR_MISMATCH"},
      {ConflictCode::NotFound, "NOT_FOUND"},
      {ConflictCode::InvalidInput, "INVALID_INPUT"},
      {ConflictCode::E2eeRequired, "E2EE_REQUIRED"},
      {ConflictCode::LetterUnlockInPast, "LETTER_UNLOCK_IN_PAST"},
      {ConflictCode::IdempotencyKeyReused, "IDEMPOTENCY_KEY_REUSED"},
      {ConflictCode::CloudRequestFailed, "CLOUD_REQUEST_FAILED"},
  };
  // Ties the table's length to kConflictCodeCount, so the build breaks if a code is added without
  // a row here.
  static_assert(std::size(table) == kConflictCodeCount);
  for (const auto& [code, text] : table) {
    EXPECT_EQ(conflict_code_text(code), text);
    EXPECT_EQ(conflict_code_from_text(text), code) << text;
  }
  // The lookup is exact: lower case, a trailing space, the empty string and unrelated names are
  // all refused.
  for (const std::string_view other : {"", "conflict", "CONFLICT ", "IO", "LIBRARY_CHANGED"}) {
    EXPECT_FALSE(conflict_code_from_text(other)) << other;
  }
}

TEST(ConflictWriters, AJournalThatCannotBeWrittenIsIo) {
  // No migrations run, so every writer and load_conflict meet a journal without the conflict or
  // outbox tables.
  auto conn = sql::Connection::open_in_memory();  // no sync tables at all
  ASSERT_TRUE(conn);
  const wire::Record record = goal_record(1);
  // block_pending_op answers a bool on success. Its wrapper turns that into a plain status so all
  // six writers share one type.
  const std::function<CloudStatusResult(sql::Connection&)> writers[] = {
      [&](sql::Connection& c) { return record_conflict(c, "l", kRemote, ConflictCode::Conflict, &record); },
      [&](sql::Connection& c) { return upsert_pull_conflict(c, "l", ConflictCode::Conflict, record); },
      [&](sql::Connection& c) { return record_import_conflict(c, "l", ConflictCode::Conflict, nullptr); },
      [&](sql::Connection& c) { return remove_pull_conflict(c, kRemote); },
      [&](sql::Connection& c) { return refresh_push_conflict_projection(c, record); },
      [&](sql::Connection& c) -> CloudStatusResult {
        auto answer = block_pending_op(c, "l", ConflictCode::Conflict, record);
        if (!answer) return std::unexpected(answer.error());
        return {};
      },
  };
  // The index is streamed into each failure so the writer that failed can be told apart.
  for (std::size_t i = 0; i < std::size(writers); ++i) {
    auto done = writers[i](*conn);
    ASSERT_FALSE(done) << i;
    EXPECT_EQ(done.error(), kIo) << i;
  }
  auto loaded = load_conflict(*conn, kRemote);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kIo);
}

class SyncConflicts : public test::CommandFixture {
 protected:
  // Runs `body` on the journal's connection inside a transaction that commits when the body succeeds.
  void write(const std::function<CloudStatusResult(sql::Connection&)>& body) {
    // Locks the journal and opens an immediate transaction. If the body or the commit fails, the
    // assertion returns early and the uncommitted transaction goes out of scope, which the stored
    // JSON tests show rolls it back.
    auto guard = lock_connection(db());
    ASSERT_TRUE(guard);
    auto tx = sql::Transaction::begin(guard->conn(), sql::TxKind::Immediate);
    ASSERT_TRUE(tx);
    auto done = body(guard->conn());
    ASSERT_TRUE(done) << cloud_error_code_name(done.error().code);
    ASSERT_TRUE(tx->commit());
  }

  SyncConflict conflict(const std::string& remote_id) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto row = load_conflict(guard->conn(), remote_id);
    EXPECT_TRUE(row);
    EXPECT_TRUE(row && row->has_value()) << "no conflict " << remote_id;
    // When no row exists, a default SyncConflict is returned after the expectation has already
    // failed, so callers can keep comparing.
    return row && *row ? **row : SyncConflict{};
  }
  bool has_conflict(const std::string& remote_id) {
    // The id is pasted into the SQL text, so it must not contain a quote.
    return count("SELECT count(*) FROM cloud_conflicts WHERE remote_id = '" + remote_id + "'") == 1;
  }

  std::string new_entry(const std::string& body) {
    // The body is pasted into the command's JSON unescaped, so callers pass plain words. The
    // create command answers with the new entry's id.
    return ok("create_entry", R"({"input":{"kind":"thought","body":")" + body + R"("}})")["id"];
  }
  // The draft an existing entry gives: its snapshot as it is now.
  std::string snapshot_text(const std::string& id) {
    // Builds the entry's snapshot action from its current row. The tests expect a push conflict's
    // draft to equal this text.
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto row = load_entry_row(guard->conn(), id);
    EXPECT_TRUE(row);
    auto snapshot = entry_snapshot_action(guard->conn(), *row);
    EXPECT_TRUE(snapshot);
    return snapshot ? json_text(*snapshot) : "";
  }
  std::string blocked_ops() {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    // Lists "op_id:blocked" pairs in queue order, for example "op-1:1 op-2:0". group_concat gives
    // NULL for an empty outbox, which becomes the empty string.
    auto text = sql::query_opt_text(
        guard->conn(), "SELECT group_concat(op_id || ':' || blocked, ' ') FROM (SELECT * FROM cloud_outbox ORDER BY seq)");
    EXPECT_TRUE(text);
    return text && *text ? **text : "";
  }
  void queue(const std::string& op_id, const std::string& local_id, const std::string& action,
             const std::string& purge_draft = "NULL") {
    // Writes the outbox row directly. purge_draft is pasted as an SQL literal, so it defaults to
    // NULL and callers pass an already quoted text.
    exec("INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest, purge_draft) VALUES ('" + op_id +
         "', '" + local_id + "', 'thought', '" + action + "', 'digest', " + purge_draft + ")");
  }
};

TEST_F(SyncConflicts, PushConflictDraftIsTheLocalVersionTheUserCanKeep) {
  const std::string live = new_entry("kept locally");
  queue("op-live", live, R"({"opType":"entry_update","title":"queued"})");
  const std::string purged = "0190f3a0-0000-7000-8000-0000000000d1";
  // The purged id has no local entry row. Its update is queued before the purge that carries the
  // draft.
  queue("op-purged-1", purged, R"({"opType":"entry_update","title":"older"})");
  queue("op-purged-2", purged, R"({"opType":"entry_purge"})", R"('{"title":"purged","kind":"thought"}')");
  const std::string queued_only = "0190f3a0-0000-7000-8000-0000000000d2";
  // This id also has no entry row, and neither of its queued operations carries a purge draft.
  queue("op-gone-1", queued_only, R"({"opType":"entry_update","title":"first"})");
  queue("op-gone-2", queued_only, R"({"opType":"entry_delete"})");

  struct Case {
    std::string name;
    std::string local_id;
    std::optional<std::string> draft;
  };
  // snapshot_text(live) is taken here, before any conflict is recorded.
  const Case cases[] = {
      {"existing entry: its snapshot, not the queued action", live, snapshot_text(live)},
      {"purged while its purge waited: the purge draft", purged, R"({"title":"purged","kind":"thought"})"},
      {"gone with queued actions only: the oldest action", queued_only, R"({"opType":"entry_update","title":"first"})"},
      {"gone without a queued operation: no draft", "0190f3a0-0000-7000-8000-0000000000d3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own remote id, so each records a fresh row rather than replacing another
    // case's.
    const std::string remote = "remote-" + c.local_id;
    write([&](sql::Connection& conn) { return record_conflict(conn, c.local_id, remote, ConflictCode::Sealed); });
    const SyncConflict row = conflict(remote);
    EXPECT_EQ(row.local_id, c.local_id);
    EXPECT_EQ(row.code, "SEALED");
    EXPECT_EQ(row.local_draft, c.draft);
    EXPECT_TRUE(row.push_conflict);
    EXPECT_EQ(row.remote_projection, "null");
    EXPECT_EQ(row.conflict_id.size(), 32U);
    // The conflict id must be 32 lowercase hexadecimal characters.
    EXPECT_EQ(row.conflict_id.find_first_not_of("0123456789abcdef"), std::string::npos) << row.conflict_id;
  }
  // Recording a conflict only writes the conflict row; the queued operations stay unblocked.
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE blocked = 1"), 0);  // recording blocks nothing
}

TEST_F(SyncConflicts, LaterPushConflictsReplaceWhatTheyCarryAndKeepTheRest) {
  const std::string local = new_entry("local");
  const wire::Record v2 = goal_record(2);
  const std::string v2_text = wire::record_to_json(v2);

  struct Step {
    std::string name;
    std::function<CloudStatusResult(sql::Connection&)> write;
    std::string code;
    std::string projection;
    bool new_identity;
  };
  // Every step writes the same remote id, so each one updates the single existing row.
  const Step steps[] = {
      {"first, without a record: projection null",
       [&](sql::Connection& c) { return record_conflict(c, local, kRemote, ConflictCode::AlreadyExists); },
       "ALREADY_EXISTS", "null", true},
      {"a record replaces the projection",
       [&](sql::Connection& c) { return record_conflict(c, local, kRemote, ConflictCode::AlreadyExists, &v2); },
       "ALREADY_EXISTS", v2_text, true},
      {"without a record the projection stays; nothing changed, same identity",
       [&](sql::Connection& c) { return record_conflict(c, local, kRemote, ConflictCode::AlreadyExists); },
       "ALREADY_EXISTS", v2_text, false},
      {"a new code", [&](sql::Connection& c) { return record_conflict(c, local, kRemote, ConflictCode::Conflict); },
       "CONFLICT", v2_text, true},
  };
  // The first step stores the identity and creation time; each later step compares against the
  // previous step's identity.
  std::string identity;
  std::int64_t created_at = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    write(step.write);
    const SyncConflict row = conflict(kRemote);
    EXPECT_EQ(row.code, step.code);
    EXPECT_EQ(row.remote_projection, step.projection);
    EXPECT_EQ(row.local_draft, snapshot_text(local));
    EXPECT_TRUE(row.push_conflict);
    if (identity.empty()) {
      created_at = row.created_at;
    } else {
      // The identity changes exactly when the stored code, projection or draft changes. The
      // creation time never moves.
      EXPECT_EQ(row.conflict_id != identity, step.new_identity);
      EXPECT_EQ(row.created_at, created_at);
    }
    identity = row.conflict_id;
  }

  // An edit of the local entry changes the draft the next conflict stores, and with it the identity.
  ok("update_entry", R"({"id":")" + local + R"(","expectedRevision":1,"patch":{"body":"edited"}})");
  // The loaded identity already differs before any new conflict is recorded, so it follows the
  // entry's current draft rather than only what was stored.
  EXPECT_NE(conflict(kRemote).conflict_id, identity);
  write([&](sql::Connection& c) { return record_conflict(c, local, kRemote, ConflictCode::Conflict); });
  EXPECT_EQ(conflict(kRemote).local_draft, snapshot_text(local));
  EXPECT_NE(snapshot_text(local).find("edited"), std::string::npos);
}

TEST_F(SyncConflicts, PushConflictsOutliveThePullsThatMeetThem) {
  const std::string local = new_entry("local");
  const wire::Record v1 = goal_record(1);
  const wire::Record v2 = goal_record(2);
  const wire::Record v3 = goal_record(3);

  // A pull conflict: no draft, and a clean apply of the same record id removes it.
  write([&](sql::Connection& c) { return upsert_pull_conflict(c, local, ConflictCode::TombstoneVsLiveEntry, v1); });
  SyncConflict row = conflict(kRemote);
  EXPECT_FALSE(row.push_conflict);
  EXPECT_EQ(row.code, "TOMBSTONE_VS_LIVE_ENTRY");
  EXPECT_EQ(row.remote_projection, wire::record_to_json(v1));
  EXPECT_FALSE(row.local_draft);
  write([&](sql::Connection& c) { return refresh_push_conflict_projection(c, v2); });
  // The row is a pull conflict, so refreshing with v2 leaves v1 in place.
  EXPECT_EQ(conflict(kRemote).remote_projection, wire::record_to_json(v1));  // only push conflicts refresh
  // Removing the pull conflict deletes the row outright, since nothing marks it as a push
  // conflict.
  write([&](sql::Connection& c) { return remove_pull_conflict(c, kRemote); });
  EXPECT_FALSE(has_conflict(kRemote));

  // Pulled again, then met by the push: the row turns into a push conflict with the push's code, keeping the
  // pull's projection.
  write([&](sql::Connection& c) { return upsert_pull_conflict(c, local, ConflictCode::Conflict, v1); });
  // The push meets the existing pull row: the push flag, the push's code and a draft are added,
  // but with no record passed the projection stays v1.
  write([&](sql::Connection& c) { return record_conflict(c, local, kRemote, ConflictCode::Sealed); });
  row = conflict(kRemote);
  EXPECT_TRUE(row.push_conflict);
  EXPECT_EQ(row.code, "SEALED");
  EXPECT_EQ(row.remote_projection, wire::record_to_json(v1));
  EXPECT_EQ(row.local_draft, snapshot_text(local));

  // A later pull conflict keeps the push code but takes the newer record and local id.
  const std::string other = new_entry("other");
  // A pull on a different local entry updates the push row: the local id and projection change,
  // the SEALED code stays.
  write([&](sql::Connection& c) { return upsert_pull_conflict(c, other, ConflictCode::Conflict, v2); });
  row = conflict(kRemote);
  EXPECT_TRUE(row.push_conflict);
  EXPECT_EQ(row.code, "SEALED");
  EXPECT_EQ(row.local_id, other);
  EXPECT_EQ(row.remote_projection, wire::record_to_json(v2));

  // A clean apply leaves it for the user; the reconciliation refreshes its projection.
  write([&](sql::Connection& c) { return remove_pull_conflict(c, kRemote); });
  write([&](sql::Connection& c) { return refresh_push_conflict_projection(c, v3); });
  row = conflict(kRemote);
  EXPECT_EQ(row.code, "SEALED");
  EXPECT_EQ(row.remote_projection, wire::record_to_json(v3));
}

TEST_F(SyncConflicts, FirstImportConflictsReplaceTheCodeButKeepAPushConflictsDraft) {
  const std::string item = new_entry("imported");
  const wire::Record v1 = goal_record(1);

  // Without a record the conflict is filed under the item's own id.
  write([&](sql::Connection& c) { return record_import_conflict(c, item, ConflictCode::Tombstoned, nullptr); });
  SyncConflict row = conflict(item);
  EXPECT_EQ(row.local_id, item);
  EXPECT_EQ(row.code, "TOMBSTONED");
  EXPECT_EQ(row.remote_projection, "null");
  EXPECT_FALSE(row.push_conflict);

  write([&](sql::Connection& c) { return record_conflict(c, item, kRemote, ConflictCode::Sealed); });
  // Given v1, the import conflict lands on v1's id, kRemote, where the push conflict already is.
  // It replaces the code and projection but keeps the push flag and draft.
  write([&](sql::Connection& c) { return record_import_conflict(c, item, ConflictCode::DuplicateRequestId, &v1); });
  row = conflict(kRemote);
  EXPECT_EQ(row.code, "DUPLICATE_REQUEST_ID");
  EXPECT_EQ(row.remote_projection, wire::record_to_json(v1));
  EXPECT_TRUE(row.push_conflict);
  EXPECT_EQ(row.local_draft, snapshot_text(item));
}

TEST_F(SyncConflicts, PulledConflictOnAnEntryWithQueuedOperationsBlocksItsOldestOperation) {
  const std::string local = new_entry("queued");
  const std::string other = new_entry("other");
  // op-other belongs to another entry and is queued first, so the oldest operation of `local` is
  // op-1.
  queue("op-other", other, R"({"opType":"entry_update"})");
  queue("op-1", local, R"({"opType":"entry_update","n":1})");
  queue("op-2", local, R"({"opType":"entry_update","n":2})");
  const wire::Record v4 = goal_record(4);

  bool blocked = false;
  write([&](sql::Connection& c) -> CloudStatusResult {
    // The answer is true when an operation was blocked. A push conflict carrying v4 as its
    // projection is filed at the same time.
    auto answer = block_pending_op(c, local, ConflictCode::Conflict, v4);
    if (!answer) return std::unexpected(answer.error());
    blocked = *answer;
    return {};
  });
  EXPECT_TRUE(blocked);
  const SyncConflict row = conflict(kRemote);
  EXPECT_TRUE(row.push_conflict);
  EXPECT_EQ(row.code, "CONFLICT");
  EXPECT_EQ(row.remote_projection, wire::record_to_json(v4));
  EXPECT_EQ(row.local_draft, snapshot_text(local));
  // Only op-1, the entry's oldest operation, is blocked; op-2 and the other entry's operation stay
  // free.
  EXPECT_EQ(blocked_ops(), "op-other:0 op-1:1 op-2:0");

  // Without a queued operation nothing is written: the caller files a pull conflict instead.
  const std::string free_entry = new_entry("free");
  // Uses a different remote id, so any row written here could not be mistaken for the kRemote
  // conflict.
  const wire::Record elsewhere = goal_record(1, "0190f3a0-0000-7000-8000-0000000000c2");
  write([&](sql::Connection& c) -> CloudStatusResult {
    auto answer = block_pending_op(c, free_entry, ConflictCode::Conflict, elsewhere);
    if (!answer) return std::unexpected(answer.error());
    blocked = *answer;
    return {};
  });
  // free_entry has no queued operation, so the answer is false.
  EXPECT_FALSE(blocked);
  EXPECT_FALSE(has_conflict("0190f3a0-0000-7000-8000-0000000000c2"));
  // The outbox is left exactly as it was after the first block.
  EXPECT_EQ(blocked_ops(), "op-other:0 op-1:1 op-2:0");
}

}  // namespace
}  // namespace tw
