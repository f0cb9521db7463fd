// The cloud attachment rows of a mapped entry following pulled records, on a real journal whose attachments
// are added through the commands: removal (with and without a pending local edit), what a changed projection
// resets, which records may touch the rows at all, and whether local attachments agree with a record.
#include "cloud/pull/record_attachments.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud/attachments/local_attachment_row.hpp"
#include "commands/command_fixture.hpp"
#include "db/connection.hpp"
#include "support/image_samples.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

const std::string kRemote = "0190f3a0-0000-7000-8000-0000000000c1";
const std::string kVersion = "0190f3a0-0000-7000-8000-0000000000f1";
// A 64-character digest standing for bytes other than the local file's, used to build a projection
// whose bytes differ from the local row.
const std::string kOtherSha = std::string(64, 'f');

// Each test starts with one journal entry that is already mapped to `kRemote`, so the functions
// under test find a map row for it.
class RecordAttachments : public test::CommandFixture {
 protected:
  void SetUp() override {
    test::CommandFixture::SetUp();
    // The entry is created through the command, so it has the revision and rows a real journal
    // gives it.
    entry_ = ok("create_entry", R"({"input":{"kind":"thought","body":"b"}})")["id"];
    // Revision 1 and `kVersion` match what `record()` builds by default, which is what lets a
    // record count as the version the map row holds.
    exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, remote_revision, sync_version) VALUES ('" +
         kRemote + "', '" + entry_ + "', 'thought', 1, '" + kVersion + "')");
  }

  // Adds an image to `entry` through the command; answers its id.
  std::string add_image(const std::string& entry, std::uint32_t width) {
    // Only the width changes between calls, so two images added with different widths carry
    // different bytes and different digests.
    Json input = {{"entryId", entry},
                  {"source", {{"type", "bytes"}, {"bytes", test::png_image(width, 1)}, {"fileName", "a.png"}}}};
    return ok("add_attachment", json_text(Json{{"input", input}}))["id"];
  }

  // The projection the cloud lists for the local attachment `id` of `entry` as it is stored now.
  Remote projection_of(const std::string& id, const std::string& entry = "") {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    // An empty `entry` means the fixture's own entry; the call fails when the journal cannot be
    // read and answers an empty optional when no such attachment row exists.
    auto local = read_entry_attachment_row(guard->conn(), id, entry.empty() ? entry_ : entry);
    // Both layers must hold: the read succeeded and it found a row.
    EXPECT_TRUE(local && *local) << id;
    Remote remote;
    if (!local || !*local) return remote;
    const LocalAttachmentRow& row = **local;
    remote.id = id;
    remote.entry_id = kRemote;
    remote.blob_id[0] = 0x01;
    // The object key is built from the digest, so projections of the same bytes share it.
    remote.object_key = "u/" + row.sha256;
    remote.sha256 = row.sha256;
    remote.codec = "plain";
    remote.blob_state = "available";
    remote.kind = row.kind;
    remote.original_name = row.original_name;
    remote.mime = row.mime;
    remote.size_bytes = row.size_bytes;
    remote.width = row.width;
    remote.height = row.height;
    remote.caption = row.caption;
    remote.position = row.position;
    remote.created_at = row.created_at;
    remote.client_request_id = row.client_request_id;
    return remote;
  }

  // Runs `step` in a transaction that commits when it succeeds.
  CloudStatusResult in_tx(const std::function<CloudStatusResult(sql::Connection&)>& step) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    if (!guard) return cloud_fail(CloudErrorCode::Io);
    auto tx = sql::Transaction::begin(guard->conn(), sql::TxKind::Immediate);
    EXPECT_TRUE(tx);
    auto done = step(guard->conn());
    if (done) {
      EXPECT_TRUE(tx->commit());
    }
    return done;
  }
  // Lists `listed` as the cloud's complete set for the entry; an empty list means the cloud holds
  // none of its attachments. The assertion ends only this helper, not the test.
  void sync(const std::vector<Remote>& listed, const std::string& entry = "") {
    auto done = in_tx([&](sql::Connection& conn) {
      return sync_remote_attachments(conn, listed, entry.empty() ? entry_ : entry);
    });
    ASSERT_TRUE(done) << cloud_error_code_name(done.error().code);
  }

  // entry|cached|visible|attempts|retry_at|error|verification_source of the cloud row, or "none".
  std::string remote_row(const std::string& id) {
    return row("SELECT entry_id, cached, visible, attempts, retry_at, error, verification_source "
               "FROM cloud_attachment_remote WHERE id = '" + id + "'");
  }
  bool has_edit(const std::string& id) {
    return count("SELECT count(*) FROM cloud_attachment_edits WHERE id = '" + id + "'") == 1;
  }
  bool has_local(const std::string& id) {
    return count("SELECT count(*) FROM attachments WHERE id = '" + id + "'") == 1;
  }

  // A plaintext record that matches the map row from `SetUp` (same cloud id, revision 1,
  // `kVersion` by default), so only the listed attachments and the version passed in decide how it
  // is treated.
  wire::Entry record(std::vector<Remote> attachments, const std::string& version = kVersion) {
    wire::Entry entry;
    entry.id = kRemote;
    entry.kind = "thought";
    entry.dimension = "present";
    entry.revision = 1;
    entry.sync_version = version;
    entry.occurred_at = kStart;
    entry.occurred_precision = "minute";
    entry.created_at = kStart;
    entry.updated_at = kStart;
    entry.payload = wire::Plaintext{"b", "plain", Json::object()};
    // The record says it carries attachments only when some are listed, so `record({})` is a
    // record with no attachments at all.
    entry.carries_attachments = !attachments.empty();
    entry.attachments = std::move(attachments);
    return entry;
  }

  std::string entry_;
};

TEST_F(RecordAttachments, AttachmentsTheRecordDropsGoUnlessALocalEditWaits) {
  const std::string kept = add_image(entry_, 1);
  const std::string edited = add_image(entry_, 2);
  // An upload of `edited` is already queued: its edit stays even though the cloud lists the same version.
  exec("INSERT INTO cloud_outbox (op_id, local_id, kind, action, action_digest) VALUES "
       "('0190f3a0-0000-7000-8000-0000000000d1', '" + entry_ + "', 'thought', '{\"opType\":\"attachment_add\","
       "\"attachmentId\":\"" + edited + "\"}', 'x')");
  // Both projections equal the local rows, so both cloud rows end up cached and visible with no
  // download bookkeeping; only the queued upload keeps the edit of `edited` alive.
  sync({projection_of(kept), projection_of(edited)});
  EXPECT_EQ(remote_row(kept), entry_ + "|1|1|0|0|NULL|NULL");
  EXPECT_EQ(remote_row(edited), entry_ + "|1|1|0|0|NULL|NULL");
  EXPECT_FALSE(has_edit(kept));  // the cloud already holds the local version
  EXPECT_TRUE(has_edit(edited));

  // The guard lives in its own block so the connection lock is released before the fixture's own
  // queries below run.
  fs::path attachments_dir;
  {
    auto guard = lock_connection(db());
    ASSERT_TRUE(guard);
    attachments_dir = guard->attachments_dir();
  }
  const std::string kept_file = row("SELECT file_name FROM attachments WHERE id = '" + kept + "'");
  const std::string edited_file = row("SELECT file_name FROM attachments WHERE id = '" + edited + "'");
  // The file exists before the removal, so its absence at the end is caused by the sync and the
  // drain.
  ASSERT_TRUE(fs::exists(attachments_dir / kept_file));

  // The cloud lists neither any more.
  sync({});
  // Neither cloud row survives an empty listing, whether or not a local edit waits.
  EXPECT_EQ(remote_row(kept), "none");
  EXPECT_EQ(remote_row(edited), "none");
  // The local attachment the cloud no longer lists is removed, but the files stay on disk until
  // the delete queue is drained.
  EXPECT_FALSE(has_local(kept));
  EXPECT_TRUE(has_local(edited));  // the user's unsent version stays
  {
    auto guard = lock_connection(db());
    ASSERT_TRUE(guard);
    // Removes the files that removals queued in the journal; the file of `edited` is not queued
    // because its row was kept.
    drain_attachment_deletes(guard->conn(), attachments_dir);
  }
  EXPECT_FALSE(fs::exists(attachments_dir / kept_file));
  EXPECT_TRUE(fs::exists(attachments_dir / edited_file));
}

TEST_F(RecordAttachments, AChangedProjectionRestartsTheDownloadAndKeepsVerificationOnlyForTheSameBytes) {
  const std::string id = add_image(entry_, 1);
  // Each variant changes one thing against the local row: `other_bytes` only the digest,
  // `other_caption` only the caption.
  const Remote local = projection_of(id);  // what the local row holds
  Remote other_bytes = local;
  other_bytes.sha256 = kOtherSha;
  Remote other_caption = local;
  other_caption.caption = "云端的说明";

  struct Case {
    std::string name;
    Remote stored;  // the projection the cloud row holds, cached, with download bookkeeping and a verification
    Remote pulled;
    std::string expected;  // cached|visible|attempts|retry_at|error|verification_source
  };
  // Expectations, traced: an unchanged projection keeps the attempts, retry time, error and
  // verification; new bytes reset all of them and uncache; bytes that match the local file again
  // count as cached but lose the old verification; a caption change uncaches and keeps the
  // verification, since the bytes are the same; a stored projection equal to the pulled one keeps
  // everything even when the local row differs.
  const Case cases[] = {
      {"unchanged", local, local, "1|1|3|99|NETWORK|server_etag"},
      {"new bytes", local, other_bytes, "0|1|0|0|NULL|NULL"},
      {"new bytes that the local file already holds", other_bytes, local, "1|1|0|0|NULL|NULL"},
      {"same bytes, other caption", local, other_caption, "0|1|0|0|NULL|server_etag"},
      {"unchanged, though the local row differs", other_caption, other_caption, "1|1|3|99|NETWORK|server_etag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM cloud_attachment_remote");
    // The seeded row is cached, hidden, with 3 attempts, retry time 99, a NETWORK error and a
    // verification, so every reset shows up as a changed column.
    exec("INSERT INTO cloud_attachment_remote (id, entry_id, projection, cached, visible, attempts, retry_at, error, "
         "verification_source) VALUES ('" + id + "', '" + entry_ + "', '" + serialize_remote(c.stored) +
         "', 1, 0, 3, 99, 'NETWORK', 'server_etag')");
    sync({c.pulled});
    // Every case expects the row to be visible afterwards, although it was seeded hidden.
    EXPECT_EQ(remote_row(id), entry_ + "|" + c.expected);
    // Whatever is kept or reset, the stored projection always becomes the pulled one.
    EXPECT_EQ(row("SELECT projection FROM cloud_attachment_remote WHERE id = '" + id + "'"),
              serialize_remote(c.pulled));
  }

  // A cloud row of this id under another entry is not this entry's to change.
  const std::string other_entry = ok("create_entry", R"({"input":{"kind":"thought","body":"o"}})")["id"];
  // The row now belongs to another entry and holds different bytes, so any write by this entry's
  // sync would change it.
  exec("UPDATE cloud_attachment_remote SET entry_id = '" + other_entry + "', projection = '" +
       serialize_remote(other_bytes) + "'");
  const std::string before = remote_row(id);
  sync({local});
  EXPECT_EQ(remote_row(id), before);
}

TEST_F(RecordAttachments, OnlyARecordTheLocalEntryHoldsMovesTheRows) {
  const std::string id = add_image(entry_, 1);
  const Remote listed = projection_of(id);
  // A sealed-locked letter without a payload, listing no attachments.
  wire::Entry sealed = record({});
  sealed.kind = "letter";
  sealed.dimension = "future";
  sealed.sealed_locked = true;
  sealed.payload.reset();

  struct Case {
    std::string name;
    wire::Record record;
    std::string map_change;  // SQL run on the map row first, if any
    std::string expected;    // the cloud row afterwards
  };
  // The cloud row as `sync({listed})` leaves it at the start of each round; a case expecting this
  // means the record did not touch the rows.
  const std::string untouched = entry_ + "|1|1|0|0|NULL|NULL";
  // Only a record of the held version lists its attachments with authority: listing none removes
  // the row. A tombstone only counts once the map row knows the purge, and then it hides the row
  // instead of removing it.
  const Case cases[] = {
      {"another version than the map row's", record({}, "0190f3a0-0000-7000-8000-0000000000f2"), "", untouched},
      {"a sealed-locked letter", sealed, "", untouched},
      {"an entry the cloud purged", record({}), "remote_purged_at = 1", untouched},
      {"a tombstone before the purge is known", wire::Tombstone{kRemote, "thought", 1, 2}, "", untouched},
      {"a tombstone of a purged entry", wire::Tombstone{kRemote, "thought", 1, 2}, "remote_purged_at = 1",
       entry_ + "|1|0|0|0|NULL|NULL"},
      {"no mapping", record({}), "remote_id = 'elsewhere'", untouched},
      {"the held version", record({}), "", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round restores the cloud row and the map row first, so one case's change cannot leak
    // into the next.
    sync({listed});
    // Undoes both map changes the cases make, the moved cloud id and the recorded purge.
    exec("UPDATE cloud_entry_map SET remote_id = '" + kRemote + "', remote_purged_at = NULL");
    if (!c.map_change.empty()) exec("UPDATE cloud_entry_map SET " + c.map_change);
    auto done = in_tx([&](sql::Connection& conn) { return apply_record_attachments(conn, c.record); });
    ASSERT_TRUE(done) << cloud_error_code_name(done.error().code);
    EXPECT_EQ(remote_row(id), c.expected);
  }
}

// `changed` contradicts the local row through its caption; `missing` names an attachment this
// journal does not have.
TEST_F(RecordAttachments, LocalAttachmentsAgreeWithARecordUnlessTheyContradictIt) {
  const std::string id = add_image(entry_, 1);
  const std::string bare = ok("create_entry", R"({"input":{"kind":"thought","body":"n"}})")["id"];
  Remote same = projection_of(id);
  Remote changed = same;
  changed.caption = "另一个";
  Remote missing = same;
  missing.id = "0190f3a0-0000-7000-8000-0000000000a9";

  // Records are built under `kRemote`; this gives one the local entry's own id instead.
  auto of_id = [](wire::Entry entry, const std::string& record_id) {
    entry.id = record_id;
    return entry;
  };
  struct Case {
    std::string name;
    std::string local_id;
    wire::Entry record;
    bool expected;
  };
  // A record under the local id agrees unless one of its attachments differs from the local row,
  // and one not here yet is no contradiction. Under any other id it agrees only when neither side
  // has attachments.
  const Case cases[] = {
      {"own id, same attachment", entry_, of_id(record({same}), entry_), true},
      {"own id, attachment not here yet", entry_, of_id(record({missing}), entry_), true},
      {"own id, local attachment differs", entry_, of_id(record({changed}), entry_), false},
      {"other id, record lists attachments", bare, record({missing}), false},
      {"other id, local entry has attachments", entry_, record({}), false},
      {"other id, neither has any", bare, record({}), true},
  };
  for (const Case& c : cases) {
    auto guard = lock_connection(db());
    ASSERT_TRUE(guard);
    auto agree = attachments_agree(guard->conn(), c.local_id, c.record);
    ASSERT_TRUE(agree) << c.name;
    EXPECT_EQ(*agree, c.expected) << c.name;
  }
}

// A bare in-memory connection is used, so each function's read of the journal fails and each
// answers the Io error instead of a result.
TEST(RecordAttachmentsIo, AJournalThatCannotBeReadIsIo) {
  auto conn = sql::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  const CloudError io{CloudErrorCode::Io, "无法读取或保存本机的云同步数据。"};
  const wire::Record tombstone = wire::Tombstone{kRemote, "thought", 1, 2};
  EXPECT_EQ(apply_record_attachments(*conn, tombstone).error(), io);
  EXPECT_EQ(sync_remote_attachments(*conn, {}, "l").error(), io);
  EXPECT_EQ(attachment_edit_exists(*conn, "a").error(), io);
  EXPECT_EQ(attachments_agree(*conn, "l", wire::Entry{}).error(), io);
}

}  // namespace
}  // namespace tw
