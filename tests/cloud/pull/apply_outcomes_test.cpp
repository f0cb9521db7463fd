// The map row as the pull apply reads it, the local id of a record and the lookups, on a real journal made
// through the commands, with the IO failure of each lookup on a journal it cannot read; and what recording each
// outcome writes and counts.
#include "cloud/pull/apply_outcomes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "cloud/wire/record_writing.hpp"
#include "commands/command_fixture.hpp"

namespace tw {
namespace {

const CloudError kIo{CloudErrorCode::Io, "无法读取或保存本机的云同步数据。"};
const std::string kRemote = "0190f3a0-0000-7000-8000-0000000000c1";
const std::string kVersion = "0190f3a0-0000-7000-8000-0000000000f1";

// With no map row the cloud id serves as the local id; with a row its local_id wins, and the last
// check shows a row whose local_id equals the cloud id still resolves to that same id.
TEST(RecordLocalId, MappedRecordsUseTheBoundEntryOthersKeepTheirId) {
  EntryMapRow row;
  row.local_id = "bound-local";
  EXPECT_EQ(record_local_id(std::nullopt, kRemote), kRemote);
  EXPECT_EQ(record_local_id(row, kRemote), "bound-local");
  row.local_id = kRemote;
  EXPECT_EQ(record_local_id(row, kRemote), kRemote);
}

TEST(ApplyLookups, AJournalThatCannotBeReadIsIo) {
  // A bare in-memory database has none of the journal tables, so every query of the three lookups
  // fails. The test expects that failure as kIo, not as an empty "not found" answer.
  auto conn = sql::Connection::open_in_memory();  // no journal tables at all
  ASSERT_TRUE(conn);
  auto map_row = read_entry_map_row(*conn, kRemote);
  ASSERT_FALSE(map_row);
  EXPECT_EQ(map_row.error(), kIo);
  auto mapped = entry_is_mapped(*conn, "l");
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error(), kIo);
  auto entry = load_entry_row_optional(*conn, "l");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), kIo);
}

// Each row below differs from a readable one in a single column, so each refusal pins down one
// type check of read_entry_map_row.
TEST(ApplyLookups, AMapRowColumnOfAnotherTypeIsIo) {
  auto conn = sql::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  // A loose table of the same shape: the journal's own is strict, so only foreign data can look like this.
  ASSERT_TRUE(conn->exec("CREATE TABLE cloud_entry_map (remote_id, local_id, remote_revision, sync_version, "
                         "remote_purged_at, kind, withheld, dirty, import_body_omitted)"));
  const std::string rows[] = {
      "('r1', 7, NULL, NULL, NULL, 'thought', 0, 0, 0)",    // local id not a text
      "('r2', 'l2', '3', NULL, NULL, 'thought', 0, 0, 0)",  // revision a text
      "('r3', 'l3', 3, 5, NULL, 'thought', 0, 0, 0)",       // version an integer
      "('r4', 'l4', 3, 'v', NULL, 'thought', 'yes', 0, 0)",  // a flag a text
      "('r5', 'l5', 3, 'v', NULL, NULL, 0, 0, 0)",          // no kind
  };
  // Rows pile up in the table, but each pass looks up only the id it just inserted, so an earlier
  // bad row cannot decide a later case.
  for (const std::string& values : rows) {
    ASSERT_TRUE(conn->exec("INSERT INTO cloud_entry_map VALUES " + values));
    // Each values text starts with "('", so characters 2 and 3 are the remote id. For example,
    // "('r1', 7, …" gives "r1".
    const std::string remote = values.substr(2, 2);
    auto row = read_entry_map_row(*conn, remote);
    ASSERT_FALSE(row) << values;
    EXPECT_EQ(row.error(), kIo) << values;
  }
}

// Lookups against a journal created through the real commands, so the tables, constraints and
// triggers are the journal's own.
class ApplyLookupsOnJournal : public test::CommandFixture {
 protected:
  // Creates an entry through the create_entry command and returns the id it answers; kind defaults
  // to "thought".
  std::string new_entry(const std::string& kind = "thought") {
    return ok("create_entry", R"({"input":{"kind":")" + kind + R"(","body":"b"}})")["id"];
  }

  // Holds the connection lock only for the one lookup. On a lock or lookup failure it records a
  // non-fatal failure and returns T{} (nullopt or false), so the calling test goes on and reports
  // its own checks too.
  template <class T>
  T read(const std::function<CloudResult<T>(sql::Connection&)>& lookup) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    if (!guard) return T{};
    auto value = lookup(guard->conn());
    EXPECT_TRUE(value) << cloud_error_code_name(value.error().code);
    return value ? std::move(*value) : T{};
  }
  std::optional<EntryMapRow> map_row(const std::string& remote_id) {
    return read<std::optional<EntryMapRow>>(
        [&](sql::Connection& conn) { return read_entry_map_row(conn, remote_id); });
  }
  bool mapped(const std::string& local_id) {
    return read<bool>([&](sql::Connection& conn) { return entry_is_mapped(conn, local_id); });
  }
  std::optional<EntryRow> entry(const std::string& id) {
    return read<std::optional<EntryRow>>([&](sql::Connection& conn) { return load_entry_row_optional(conn, id); });
  }
};

TEST_F(ApplyLookupsOnJournal, MapRowsReadAsStored) {
  const std::string clean = new_entry();
  const std::string flagged = new_entry("letter");
  const std::string purged = new_entry();
  const std::string remote_flagged = "0190f3a0-0000-7000-8000-0000000000c2";
  const std::string remote_purged = "0190f3a0-0000-7000-8000-0000000000c3";
  // The three map rows are written directly with SQL. The first is plain, with revision 4 and
  // kVersion. The second has no revision or version, sets all three flags, and is of kind letter.
  // The third sets only remote_purged_at.
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, sync_version, kind) VALUES ('" +
       kRemote + "', '" + clean + "', 4, '" + kVersion + "', 'thought')");
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, withheld, dirty, import_body_omitted) VALUES ('" +
       remote_flagged + "', '" + flagged + "', 'letter', 1, 1, 1)");
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, kind, remote_purged_at) VALUES ('" +
       remote_purged + "', '" + purged + "', 2, 'thought', " + std::to_string(kStart) + ")");

  struct Case {
    std::string remote_id;
    std::optional<EntryMapRow> expected;
  };
  // The purged row's stored timestamp reads back as a single true flag, the fourth field, not as a
  // time. The flagged row's three set columns read back as the three trues after it.
  const Case cases[] = {
      {kRemote, EntryMapRow{clean, 4, kVersion, false, false, false, false, "thought"}},
      {remote_flagged, EntryMapRow{flagged, std::nullopt, std::nullopt, false, true, true, true, "letter"}},
      {remote_purged, EntryMapRow{purged, 2, std::nullopt, true, false, false, false, "thought"}},
      {"0190f3a0-0000-7000-8000-0000000000c9", std::nullopt},  // never mapped
      {clean, std::nullopt},                                   // a local id is no cloud id
  };
  for (const Case& c : cases) EXPECT_EQ(map_row(c.remote_id), c.expected) << c.remote_id;

  // The journal's own triggers keep `dirty`: an edit of the mapped entry shows up in the row the apply reads.
  ok("update_entry", R"({"id":")" + clean + R"(","expectedRevision":1,"patch":{"body":"edited"}})");
  // The row was inserted with dirty left at its default, so only the trigger on the edit can have
  // set it.
  EXPECT_TRUE(map_row(kRemote)->dirty);

  EXPECT_TRUE(mapped(clean));
  // A mapping whose remote record was purged still counts as mapped.
  EXPECT_TRUE(mapped(purged));
  EXPECT_FALSE(mapped(kRemote));  // the cloud id of a mapping names no local entry
  // A freshly created entry has no map row, so it is not mapped.
  EXPECT_FALSE(mapped(new_entry()));
}

TEST_F(ApplyLookupsOnJournal, EntryRowsAreFoundTrashedOrNotAndAbsentOnesAreNone) {
  const std::string live = new_entry();
  const std::string trashed = new_entry();
  // delete_entry only trashes: the row stays and gets a deleted_at, as the checks below expect.
  ok("delete_entry", R"({"id":")" + trashed + R"("})");

  const auto live_row = entry(live);
  ASSERT_TRUE(live_row);
  EXPECT_EQ(live_row->id, live);
  EXPECT_FALSE(live_row->deleted_at);
  const auto trashed_row = entry(trashed);
  ASSERT_TRUE(trashed_row);
  EXPECT_TRUE(trashed_row->deleted_at);
  // An id with no entry is an empty answer, not an error.
  EXPECT_EQ(entry("0190f3a0-0000-7000-8000-0000000000c9"), std::nullopt);
}

// Records an apply outcome for one mapped record and reads back the conflict row that the outcome
// leaves behind.
class RecordApplyOutcome : public ApplyLookupsOnJournal {
 protected:
  // A cloud thought of kRemote at kVersion, listing no attachments.
  static wire::Record record() {
    wire::Entry entry;
    entry.id = kRemote;
    entry.kind = "thought";
    entry.dimension = "present";
    entry.revision = 1;
    entry.sync_version = kVersion;
    entry.occurred_at = kStart;
    entry.occurred_precision = "minute";
    entry.created_at = kStart;
    entry.updated_at = kStart;
    entry.payload = wire::Plaintext{"b", "plain", Json::object()};
    // The wire::Entry converts to the wire::Record that record_apply_outcome and record_to_json
    // take.
    return entry;
  }

  // local_id|code|push_conflict|projection of the conflict of kRemote, or "none".
  std::string conflict_row() {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    if (!guard) return {};
    auto text = sql::query_opt_text(guard->conn(),
                                    "SELECT local_id || '|' || code || '|' || push_conflict || '|' || "
                                    "remote_projection FROM cloud_conflicts WHERE remote_id = ?1",
                                    kRemote);
    EXPECT_TRUE(text);
    // Both a failed query and a missing row read as "none", so "none" in a case means no conflict
    // row for kRemote.
    return text && *text ? **text : "none";
  }
};

TEST_F(RecordApplyOutcome, EachOutcomeWritesAndCountsItsOwnWay) {
  // The record's JSON: a conflict outcome stores it as remote_projection, which the cases expect
  // after "|".
  const std::string projection = wire::record_to_json(record());
  struct Case {
    std::string name;
    std::string existing_conflict;  // "pull", "push" or ""
    bool queued_op = false;
    // Takes the local id, because a conflict outcome must name the entry it conflicts with.
    std::function<ApplyOutcome(const std::string&)> outcome;  // of the local entry's id
    std::uint64_t applied, replayed;
    bool attachments_followed;
    std::string conflict;  // the row afterwards, "{local}" standing for the local entry's id
  };
  const auto applied = [](const std::string&) { return ApplyOutcome::applied(); };
  const auto current = [](const std::string&) { return ApplyOutcome::current(); };
  const auto skipped = [](const std::string&) { return ApplyOutcome::skipped(); };
  const auto sealed = [](const std::string& local) { return ApplyOutcome::conflict(local, ConflictCode::Sealed); };
  // Applied counts one applied and removes a pull conflict, but leaves a push conflict untouched.
  // Current counts one replayed. Skipped counts nothing and leaves the extra attachment. A
  // conflict writes SEALED with the projection, and its push_conflict is 1 only when the outbox
  // holds operations.
  const Case cases[] = {
      {"applied removes a pull conflict", "pull", false, applied, 1, 0, true, "none"},
      {"applied keeps a push conflict", "push", false, applied, 1, 0, true, "{local}|TOMBSTONED|1|null"},
      {"current", "pull", false, current, 0, 1, true, "{local}|CONFLICT|0|null"},
      {"skipped", "pull", false, skipped, 0, 0, false, "{local}|CONFLICT|0|null"},
      {"conflict becomes a pull conflict", "", false, sealed, 0, 0, false, "{local}|SEALED|0|" + projection},
      {"a pull conflict takes the new code", "pull", false, sealed, 0, 0, false, "{local}|SEALED|0|" + projection},
      {"queued operations make it a push conflict", "", true, sealed, 0, 0, false,
       "{local}|SEALED|1|" + projection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the four tables so each case sees only the rows it writes. Entries from earlier
    // cases remain, but none of them is mapped.
    exec("DELETE FROM cloud_entry_map; DELETE FROM cloud_conflicts; DELETE FROM cloud_outbox;"
         " DELETE FROM cloud_attachment_remote");
    const std::string local = new_entry();
    exec("INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, sync_version, kind) VALUES ('" +
         kRemote + "', '" + local + "', 1, '" + kVersion + "', 'thought')");
    // A cloud attachment the record no longer lists: it goes when the attachments follow the record.
    exec("INSERT INTO cloud_attachment_remote (id, entry_id, projection) VALUES ('a1', '" + local + "', '{}')");
    if (!c.existing_conflict.empty()) {
      const bool push = c.existing_conflict == "push";
      // An existing push conflict is TOMBSTONED with push_conflict 1, and a pull conflict is
      // CONFLICT with 0; both carry a 'null' projection.
      exec("INSERT INTO cloud_conflicts (remote_id, local_id, code, remote_projection, push_conflict) VALUES ('" +
           kRemote + "', '" + local + "', '" + (push ? "TOMBSTONED" : "CONFLICT") + "', 'null', " +
           (push ? "1" : "0") + ")");
    }
    if (c.queued_op) {
      // One queued update of the local entry; a conflict must turn it into a push conflict and
      // mark it blocked, as the last check expects.
      exec("INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest) VALUES "
           "('0190f3a0-0000-7000-8000-0000000000d1', '" + local + "', 'thought', '{\"opType\":\"entry_update\"}', "
           "'x')");
    }

    SyncSummary counts;
    // Set beforehand so the checks show that recording an outcome never touches the pulled count.
    counts.pulled = 5;
    {
      auto guard = lock_connection(db());
      ASSERT_TRUE(guard);
      // The outcome is recorded and committed inside an immediate transaction, as a pull apply
      // would run it.
      auto tx = sql::Transaction::begin(guard->conn(), sql::TxKind::Immediate);
      ASSERT_TRUE(tx);
      auto done = record_apply_outcome(guard->conn(), record(), c.outcome(local), counts);
      ASSERT_TRUE(done) << cloud_error_code_name(done.error().code);
      ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(counts.applied, c.applied);
    EXPECT_EQ(counts.replayed, c.replayed);
    EXPECT_EQ(counts.pulled, 5U);
    EXPECT_EQ(count("SELECT count(*) FROM cloud_attachment_remote"), c.attachments_followed ? 0 : 1);
    std::string expected = c.conflict;
    // 7 is the length of "{local}".
    if (const auto at = expected.find("{local}"); at != std::string::npos) expected.replace(at, 7, local);
    EXPECT_EQ(conflict_row(), expected);
    EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox WHERE blocked = 1"), c.queued_op ? 1 : 0);
  }
}

}  // namespace
}  // namespace tw
