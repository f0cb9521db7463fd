// The snapshot verification: one snapshot database per case, bent in one way, against the exact error.
#include "backup/snapshot_verify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"
#include "support/backup_archive.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::SnapshotBuilder;

// Tests of verify_snapshot_database against small SQLite snapshots, each altered in one way and
// matched against the exact error it must produce. The fixture's outcome helper builds each
// snapshot in its own folder and derives the manifest from the finished bytes. A case may change
// the database before finishing, the manifest afterwards, or both, and the result is compared as
// JSON reply text. Further cases cover the portable cloud-marker and attachment-seal settings, a
// snapshot file reached through a symlink, the marker readers called outside verification, and
// sql::query_yields_row.
constexpr std::string_view kEntryId = "018bcfe5-6800-7abc-8def-0123456789ab";
constexpr std::string_view kLetterId = "018bcfe5-6800-7abc-8def-00000000001e";
constexpr std::string_view kRemoteA = "018bcfe5-6800-7abc-8def-aaaaaaaaaaaa";
constexpr std::string_view kRemoteB = "018bcfe5-6800-7abc-8def-bbbbbbbbbbbb";
constexpr std::string_view kSyncVersion = "018bcfe5-6800-7abc-8def-cccccccccccc";
// One unlock time is shared by the placeholder letter, the withheld-letter default and every seal,
// so a marker matches its letter unless a case moves it, as the +1 case does.
constexpr std::int64_t kUnlockAt = 1'800'000'000'000;
const std::string kPng = "018bcfe5-6800-7abc-8def-00000000000a.png";
// outcome gives these same bytes to both the attachment row and the manifest, so their size and
// hash agree unless a case changes one side.
const std::string kPngBytes = "\x89PNG bytes";

// Comparing the serialized reply checks the error kind and the message together, so a conflict and
// an invalid-input error with the same text still differ.
std::string reply(const AppError& error) { return json_text(app_error_reply(error)); }
std::string invalid(std::string_view message) {
  // Inside verification every message gains this prefix; the readers called directly in the
  // marker-reader test report the same errors without it.
  return reply(AppError::invalid_input("invalid backup: " + std::string(message)));
}

using Prepare = std::function<void(SnapshotBuilder&)>;

class SnapshotVerifyTest : public ::testing::Test {
 protected:
  // Builds folder/tarnwick.sqlite3 with one memory entry, one attachment and what `setup` adds, and verifies it
  // against the manifest of exactly that content (bent by `bend`). "" on success, else the error object.
  std::string outcome(const Prepare& setup, const std::function<void(BackupManifest&)>& bend = {},
                      std::int64_t schema_version = 3) {
    // Incrementing first gives each call its own folder (case-1, case-2, …) in the shared
    // temporary directory, so the cases of one test never reuse a database.
    const fs::path folder = dir / ("case-" + std::to_string(++case_count));
    fs::create_directory(folder);
    SnapshotBuilder snapshot(folder / "tarnwick.sqlite3", schema_version);
    snapshot.add_entry(kEntryId);
    snapshot.add_attachment(kEntryId, kPng, kPngBytes);
    if (setup) setup(snapshot);
    // Counted after setup has run, so entries a case adds are in the manifest's count; the "entry
    // count" case has to bend the manifest to get a mismatch.
    auto count = sql::query_int(snapshot.conn(), "SELECT count(*) FROM entries");
    EXPECT_TRUE(count);
    // The manifest is built from the bytes that finish returns, so the database's hash in the
    // manifest matches the file on disk.
    const std::string bytes = snapshot.finish();
    BackupManifest manifest =
        test::manifest_for(bytes, {{kPng, kPngBytes}}, static_cast<std::uint64_t>(*count), schema_version);
    // bend runs on the finished manifest alone, so the database stays as setup left it and only
    // the manifest is out of line.
    if (bend) bend(manifest);
    auto verified = verify_snapshot_database(folder, manifest);
    return verified ? std::string() : reply(verified.error());
  }

  test::TempDir dir;
  int case_count = 0;
};

TEST_F(SnapshotVerifyTest, PortableSnapshotsOfEachVersionPass) {
  // The manifest's schema version is set to each version in turn, so all three portable versions
  // pass with no change to their data.
  for (std::int64_t version : {1, 2, 3}) EXPECT_EQ(outcome({}, {}, version), "") << version;
}

TEST_F(SnapshotVerifyTest, DatabaseChecks) {
  struct Case {
    const char* what;
    Prepare setup;
    std::function<void(BackupManifest&)> bend;
    std::string error;
  };
  // Every case runs at schema version 3 and expects one exact reply; an empty string means the
  // snapshot must pass.
  const Case cases[] = {
      {"a newer schema, whatever the manifest says", [](SnapshotBuilder& s) { s.exec("PRAGMA user_version = 4"); },
       {}, reply(AppError::conflict("backup database schema requires a newer version of Tarnwick"))},
      {"manifest says 2", {}, [](BackupManifest& m) { m.schema_version = 2; },
       invalid("database schema version differs from manifest")},
      {"user_version 0", [](SnapshotBuilder& s) { s.exec("PRAGMA user_version = 0"); }, {},
       invalid("database schema version differs from manifest")},
      {"one extra index", [](SnapshotBuilder& s) { s.exec("CREATE INDEX idx_extra ON entries (title)"); }, {},
       invalid("database has an unexpected schema")},
      {"same index, other white space",
       [](SnapshotBuilder& s) {
         // The index is recreated on the same column with SQL text that differs only in spacing,
         // and is expected to fail, so the schema is compared by its stored text and not by its
         // meaning.
         s.exec("DROP INDEX idx_entry_tags_tag; CREATE INDEX idx_entry_tags_tag ON entry_tags(tag_id)");
       },
       {}, invalid("database has an unexpected schema")},
      {"statistics tables", [](SnapshotBuilder& s) { s.exec("ANALYZE"); }, {},
       invalid("database has an unexpected schema")},
      {"a dangling foreign key",
       [](SnapshotBuilder& s) {
         // With foreign keys off the insert is accepted. Tag 1 exists, so only the entry side of
         // the link dangles, and the integrity check must still catch it.
         s.exec("PRAGMA foreign_keys = OFF; INSERT INTO tags (id, name, created_at) VALUES (1, 'x', 0); "
                "INSERT INTO entry_tags (entry_id, tag_id) VALUES ('018bcfe5-6800-7abc-8def-ffffffffffff', 1)");
       },
       {}, invalid("SQLite integrity check failed")},
      // Rows that break the schema's CHECK constraints: a read-only connection's integrity check let them pass,
      // and a restore then held entries that could never be edited.
      {"a mood out of range",
       [](SnapshotBuilder& s) { s.exec("PRAGMA ignore_check_constraints = ON; UPDATE entries SET mood = 99"); }, {},
       invalid("SQLite integrity check failed")},
      {"an unknown status",
       [](SnapshotBuilder& s) { s.exec("PRAGMA ignore_check_constraints = ON; UPDATE entries SET status = 'bogus'"); },
       {}, invalid("SQLite integrity check failed")},
      {"a settings value that is not JSON",
       [](SnapshotBuilder& s) {
         // ignore_check_constraints lets a row past the schema's CHECK; verification must still
         // refuse the non-JSON settings value.
         s.exec("PRAGMA ignore_check_constraints = ON; INSERT INTO settings (key, value, updated_at) VALUES ('x', 'not json', 0)");
       },
       {}, invalid("SQLite integrity check failed")},
      // The full-text index's own check runs apart from the rest of SQLite's check; it still counts.
      {"a full-text index that no longer matches its rows",
       [](SnapshotBuilder& s) { s.exec("UPDATE entries_fts_content SET c3 = 'words the index never saw'"); }, {},
       invalid("SQLite integrity check failed")},
      {"a short attachment request key",
       [](SnapshotBuilder& s) { s.exec("UPDATE attachments SET client_request_id = 'abc'"); }, {},
       invalid("clientRequestId must be 8–128 chars")},
      {"a good attachment request key",
       [](SnapshotBuilder& s) { s.exec("UPDATE attachments SET client_request_id = 'abcdefgh'"); }, {}, ""},
      {"entry count", {}, [](BackupManifest& m) { m.entry_count = 2; },
       invalid("database counts differ from manifest")},
      {"one more attachment row than the manifest counts",
       [](SnapshotBuilder& s) { s.add_attachment(kEntryId, "018bcfe5-6800-7abc-8def-00000000000b.gif", "GIF89a"); },
       {}, invalid("database counts differ from manifest")},
      {"an attachment row of another size",
       [](SnapshotBuilder& s) { s.exec("UPDATE attachments SET size_bytes = size_bytes + 1"); }, {},
       invalid("database attachment metadata differs from manifest")},
      {"an attachment listed under another name", {},
       [](BackupManifest& m) { m.files[1].path = "attachments/018bcfe5-6800-7abc-8def-00000000000a.jpg"; },
       invalid("database attachment metadata differs from manifest")},
      {"attachment metadata the export would refuse is reported once, not double-prefixed",
       [](SnapshotBuilder& s) { s.exec("UPDATE attachments SET sha256 = upper(sha256)"); }, {},
       invalid("invalid attachment metadata in database")},
  };
  // Default arguments leave bend empty where a case gives none and keep schema version 3 for every
  // case.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.setup, c.bend), c.error) << c.what;

  // A version-2 snapshot has no attachment request keys to check, and no such column.
  EXPECT_EQ(outcome({}, {}, 2), "");
}

TEST_F(SnapshotVerifyTest, TheSnapshotFileIsOpenedWithoutFollowingLinks) {
  const fs::path folder = dir / "linked";
  fs::create_directory(folder);
  // The database is built outside the folder and reached only through the symlink at the name that
  // verification opens.
  SnapshotBuilder snapshot(dir / "elsewhere.sqlite3");
  const std::string bytes = snapshot.finish();
  fs::create_symlink(dir / "elsewhere.sqlite3", folder / "tarnwick.sqlite3");
  // The manifest matches the linked file exactly, with no attachments and no entries, so only the
  // link itself can cause the refusal. Only the error prefix is pinned, not the rest of the
  // message.
  auto linked = verify_snapshot_database(folder, test::manifest_for(bytes, {}, 0));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(linked.error().text().starts_with("invalid backup: database: ")) << linked.error().text();

  // A folder that does not exist fails with the same "database: " prefix as the refused link.
  auto missing = verify_snapshot_database(dir / "nowhere", test::manifest_for(bytes, {}, 0));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("invalid backup: database: ")) << missing.error().text();
}

// The defaults give a valid mirrored tombstone (deleted at 100, purged at 200, not withheld). Keys
// are written in insertion order, which lets the "extra key" case splice in text right after the
// opening brace.
std::string tombstone(std::string_view local_id, std::string_view remote_id, std::string_view kind = "memory",
                      std::int64_t deleted_at = 100, std::int64_t purged_at = 200, bool withheld = false) {
  OrderedJson t = OrderedJson::object();
  t["type"] = "tombstone";
  t["localId"] = local_id;
  t["remoteId"] = remote_id;
  t["kind"] = kind;
  t["deletedAt"] = deleted_at;
  t["purgedAt"] = purged_at;
  t["androidMirror"] = true;
  t["withheld"] = withheld;
  return json_text(t);
}

// The defaults give a valid record for the placeholder letter: revision 3, a lower-case sync
// version and the letter's own unlock time.
std::string withheld_letter(std::string_view local_id, std::string_view remote_id, std::int64_t revision = 3,
                            std::string_view sync_version = kSyncVersion, std::int64_t unlock_at = kUnlockAt) {
  OrderedJson w = OrderedJson::object();
  w["type"] = "withheldLetter";
  w["localId"] = local_id;
  w["remoteId"] = remote_id;
  w["remoteRevision"] = revision;
  w["syncVersion"] = sync_version;
  w["unlockAt"] = unlock_at;
  w["dirty"] = false;
  return json_text(w);
}

// Assembled by hand so that "locked" is always the last key; the case without a lock flag depends
// on this when it cuts the record off at that key.
std::string seal(std::string_view entry_id, std::string_view remote_id, std::int64_t revision = 1) {
  return "{\"entryId\":\"" + std::string(entry_id) + "\",\"remoteId\":\"" + std::string(remote_id) +
         "\",\"revision\":" + std::to_string(revision) + ",\"unlockAt\":" + std::to_string(kUnlockAt) +
         ",\"locked\":true}";
}

TEST_F(SnapshotVerifyTest, PortableCloudMarkers) {
  struct Case {
    const char* what;
    Prepare setup;
    std::string error;
  };
  const std::string markers = invalid("invalid portable cloud markers");
  const std::string identity = invalid("invalid portable cloud identity");
  const std::string stone = invalid("portable tombstone does not match the archived entry");
  const std::string letter = invalid("portable withheld letter does not match the archived entry");
  const std::string seal_markers = invalid("invalid attachment seal markers");
  const std::string seal_identity = invalid("invalid attachment seal identity");
  // Returns a Prepare that stores the comma-joined records as one JSON array under the projection
  // key. The text is captured by value because the Prepare is called after this lambda has
  // returned.
  auto projections = [](std::vector<std::string> records) {
    std::string text = "[";
    for (std::size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
    return [text = text + "]"](SnapshotBuilder& s) { s.set_setting(kCloudProjectionKey, text); };
  };
  // The placeholder letter is added before `then` runs, so the markers and updates inside it can
  // refer to kLetterId.
  auto with_letter = [](Prepare then) {
    return [then](SnapshotBuilder& s) {
      s.add_placeholder_letter(kLetterId, kUnlockAt);
      then(s);
    };
  };
  const Case cases[] = {
      {"an empty list", projections({}), ""},
      {"white space around the list", [](SnapshotBuilder& s) { s.set_setting(kCloudProjectionKey, " [ ] "); }, ""},
      {"an object instead of a list", [](SnapshotBuilder& s) { s.set_setting(kCloudProjectionKey, "{}"); },
       markers},
      {"an unknown variant", projections({R"({"type":"ghost","localId":"a","remoteId":"b"})"}), markers},
      {"an extra key",
       projections({tombstone("gone", kRemoteA).insert(1, "\"extra\":1,")}), markers},
      {"a null value", projections({[] {
         std::string t = tombstone("gone", kRemoteA);
         // The 8 characters replaced are "memory" with its quotes, so kind becomes a JSON null.
         return t.replace(t.find("\"memory\""), 8, "null");
       }()}),
       markers},
      {"a tombstone without an archived entry", projections({tombstone("gone", kRemoteA)}), ""},
      {"a local id in no canonical form is not checked", projections({tombstone("GONE-1", kRemoteA)}), ""},
      {"a repeated local id", projections({tombstone("gone", kRemoteA), tombstone("gone", kRemoteB)}), identity},
      {"a repeated remote id", projections({tombstone("gone", kRemoteA), tombstone("other", kRemoteA)}), identity},
      {"the nil remote id", projections({tombstone("gone", "00000000-0000-0000-0000-000000000000")}), identity},
      {"an upper-case remote id", projections({tombstone("gone", "018BCFE5-6800-7ABC-8DEF-AAAAAAAAAAAA")}),
       identity},
      {"purged before deleted", projections({tombstone("gone", kRemoteA, "memory", 200, 100)}), stone},
      {"an unknown kind", projections({tombstone("gone", kRemoteA, "diary")}), stone},
      {"its archived entry is live", projections({tombstone(kEntryId, kRemoteA)}), stone},
      {"its archived entry was trashed at that time",
       [&](SnapshotBuilder& s) {
         // A trashed entry matches its tombstone only when its deleted_at equals the tombstone's
         // deletedAt of 100; the next case uses 101 and is refused.
         s.exec("UPDATE entries SET deleted_at = 100");
         projections({tombstone(kEntryId, kRemoteA)})(s);
       },
       ""},
      {"its archived entry was trashed at another time",
       [&](SnapshotBuilder& s) {
         s.exec("UPDATE entries SET deleted_at = 101");
         projections({tombstone(kEntryId, kRemoteA)})(s);
       },
       stone},
      {"its archived entry is of another kind",
       [&](SnapshotBuilder& s) {
         s.exec("UPDATE entries SET deleted_at = 100");
         projections({tombstone(kEntryId, kRemoteA, "decision")})(s);
       },
       stone},
      {"a withheld tombstone over a trashed placeholder letter",
       with_letter([&](SnapshotBuilder& s) {
         // Only the letter row is trashed; the memory entry stays live and no marker refers to it.
         s.exec("UPDATE entries SET deleted_at = 100 WHERE kind = 'letter'");
         projections({tombstone(kLetterId, kRemoteA, "letter", 100, 200, true)})(s);
       }),
       ""},
      {"a withheld tombstone without a letter", projections({tombstone("gone", kRemoteA, "letter", 100, 200, true)}),
       stone},
      {"a withheld letter", with_letter(projections({withheld_letter(kLetterId, kRemoteA)})), ""},
      {"a withheld letter of revision 0", with_letter(projections({withheld_letter(kLetterId, kRemoteA, 0)})),
       letter},
      {"a withheld letter with a sync version in upper case",
       with_letter(projections({withheld_letter(kLetterId, kRemoteA, 3, "018BCFE5-6800-7ABC-8DEF-CCCCCCCCCCCC")})),
       letter},
      {"a withheld letter with another unlock time",
       with_letter(projections({withheld_letter(kLetterId, kRemoteA, 3, kSyncVersion, kUnlockAt + 1)})), letter},
      {"a withheld letter with a body",
       with_letter([&](SnapshotBuilder& s) {
         s.exec("UPDATE entries SET body_text = 'secret' WHERE kind = 'letter'");
         projections({withheld_letter(kLetterId, kRemoteA)})(s);
       }),
       letter},
      {"a withheld letter with a tag",
       with_letter([&](SnapshotBuilder& s) {
         s.exec("INSERT INTO tags (id, name, created_at) VALUES (7, 'x', 0)");
         s.exec("INSERT INTO entry_tags (entry_id, tag_id) VALUES ('" + std::string(kLetterId) + "', 7)");
         projections({withheld_letter(kLetterId, kRemoteA)})(s);
       }),
       letter},
      {"a withheld letter that is no letter", projections({withheld_letter(kEntryId, kRemoteA)}), letter},
      {"a seal of a letter",
       with_letter([](SnapshotBuilder& s) { s.set_setting(kAttachmentSealsKey, "[" + seal(kLetterId, kRemoteA) + "]"); }),
       ""},
      {"seals as an object", [](SnapshotBuilder& s) { s.set_setting(kAttachmentSealsKey, "{}"); }, seal_markers},
      {"a seal without its lock flag",
       with_letter([](SnapshotBuilder& s) {
         std::string record = seal(kLetterId, kRemoteA);
         // Cuts the record before ,"locked" and closes the brace, so the result is valid JSON that
         // lacks only the lock flag.
         s.set_setting(kAttachmentSealsKey, "[" + record.substr(0, record.find(",\"locked\"")) + "}]");
       }),
       seal_markers},
      {"a seal of revision 0",
       with_letter([](SnapshotBuilder& s) {
         s.set_setting(kAttachmentSealsKey, "[" + seal(kLetterId, kRemoteA, 0) + "]");
       }),
       seal_identity},
      {"a seal of an entry that is no letter",
       [](SnapshotBuilder& s) { s.set_setting(kAttachmentSealsKey, "[" + seal(kEntryId, kRemoteA) + "]"); },
       seal_identity},
      {"two seals of one letter",
       with_letter([](SnapshotBuilder& s) {
         s.set_setting(kAttachmentSealsKey,
                       "[" + seal(kLetterId, kRemoteA) + "," + seal(kLetterId, kRemoteB) + "]");
       }),
       seal_identity},
  };
  // These cases change only the database, so outcome runs with no manifest bend.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.setup), c.error) << c.what;
}

TEST_F(SnapshotVerifyTest, MarkerReadersAnswerTheListsInOrder) {
  SnapshotBuilder snapshot(dir / "markers.sqlite3");
  // With no marker settings present, the reader returns an empty list instead of an error.
  auto empty = import_portable_projections(snapshot.conn());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  snapshot.add_placeholder_letter(kLetterId, kUnlockAt);
  snapshot.set_setting(kCloudProjectionKey,
                       "[" + tombstone("gone", kRemoteB) + "," + withheld_letter(kLetterId, kRemoteA) + "]");
  snapshot.set_setting(kAttachmentSealsKey, "[" + seal(kLetterId, kRemoteA, 4) + "]");
  auto projections = import_portable_projections(snapshot.conn());
  ASSERT_TRUE(projections) << projections.error().display();
  ASSERT_EQ(projections->size(), 2u);
  // Records come back in array order, and each keeps its fields, including androidMirror true and
  // withheld false, from the defaults of the builders above.
  EXPECT_EQ(std::get<TombstoneProjection>((*projections)[0]),
            (TombstoneProjection{"gone", std::string(kRemoteB), "memory", 100, 200, true, false}));
  EXPECT_EQ(std::get<WithheldLetterProjection>((*projections)[1]),
            (WithheldLetterProjection{std::string(kLetterId), std::string(kRemoteA), 3, std::string(kSyncVersion),
                                      kUnlockAt, false}));
  auto seals = import_portable_seals(snapshot.conn());
  ASSERT_TRUE(seals) << seals.error().display();
  // The seal's revision of 4 is read back unchanged, not replaced by a default.
  EXPECT_EQ(*seals, (std::vector<AttachmentSeal>{{std::string(kLetterId), std::string(kRemoteA), 4, kUnlockAt, true}}));

  // Outside the verification the marker errors carry no archive prefix.
  snapshot.set_setting(kAttachmentSealsKey, "{}");
  auto bad = import_portable_seals(snapshot.conn());
  ASSERT_FALSE(bad);
  // Same text as the seal-marker error in the cases above, but without the "invalid backup: "
  // prefix.
  EXPECT_EQ(reply(bad.error()), reply(AppError::invalid_input("invalid attachment seal markers")));
}

// query_yields_row reports whether the first step produces a row. A foreign_key_check on a table
// with no violations produces none.
TEST(QueryYieldsRow, StepsOnceAndRefusesParameters) {
  auto conn = sql::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (a); INSERT INTO t VALUES (1)"));
  struct Case {
    const char* sql;
    bool row;
  };
  for (const Case c : {Case{"SELECT a FROM t", true}, Case{"SELECT a FROM t WHERE a = 2", false},
                       Case{"PRAGMA foreign_key_check", false}}) {
    auto stmt = conn->prepare(c.sql);
    ASSERT_TRUE(stmt);
    auto yields = sql::query_yields_row(*stmt);
    ASSERT_TRUE(yields) << c.sql;
    EXPECT_EQ(*yields, c.row) << c.sql;
  }
  // The unbound ?1 would make "?1 IS NULL" true and match the row; the helper refuses the
  // statement instead of running it with a missing parameter.
  auto with_parameter = conn->prepare("SELECT a FROM t WHERE a = ?1 OR ?1 IS NULL");
  ASSERT_TRUE(with_parameter);
  auto refused = sql::query_yields_row(*with_parameter);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "database: wrong number of parameters passed to query: got 0, needed 1");
  // abs of the smallest 64-bit integer overflows, which makes SQLite fail at the step. The helper
  // reports that failure as a Database error instead of "no row".
  auto failing = conn->prepare("SELECT abs(-9223372036854775807 - 1)");
  ASSERT_TRUE(failing);
  auto error = sql::query_yields_row(*failing);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind(), ErrorKind::Database);
}

}  // namespace
}  // namespace tw
