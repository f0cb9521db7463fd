// Tag cursors on a real journal: entries are created and their tags renamed through the commands, their creates
// acknowledged by the push results, then the pulled records of a (full or normal) pull are checked the way the
// pull pass does it, in one transaction, and the outbox, map and conflict rows are read back.
#include "cloud/pull/tag_cursors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cloud/cloud_fixture.hpp"
#include "cloud/push/push_results.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/sync_test_ids.hpp"
#include "commands/command_fixture.hpp"

namespace tw {
namespace {

using namespace sync_test;
// A cloud id no local entry or map row has.
const std::string kStranger = "0190f3a0-0000-7000-8000-0000000000e9";

// Answers no cursor when `text` is not a UUID.
std::optional<UuidBytes> cursor(const std::string& text) { return parse_uuid(text); }

// A cloud entry as the service lists it; each tag's key is its name unless given as "name=key" ("name=" has none).
Json cloud_entry(const std::string& id, std::int64_t revision, const std::string& version,
                 const std::vector<std::string>& tags, const std::string& extra = "") {
  // Builds the tag list from the short forms: "a" gives name and key "a", "a=k" gives key "k", and
  // "a=" leaves the key out entirely.
  Json list = Json::array();
  for (const std::string& tag : tags) {
    const auto eq = tag.find('=');
    Json one = {{"displayName", tag.substr(0, eq)}};
    if (eq == std::string::npos) {
      one["tagKey"] = tag;
    } else if (eq + 1 < tag.size()) {
      one["tagKey"] = tag.substr(eq + 1);
    }
    list.push_back(one);
  }
  // `extra` is pasted in before the closing brace, so it must start with a comma, as in
  // `,"deletedAt":9`.
  auto value = parse_json(R"({"recordType":"entry","id":")" + id +
                          R"(","kind":"thought","dimension":"present","revision":)" + std::to_string(revision) +
                          R"(,"syncVersion":")" + version +
                          R"(","title":"","occurredAt":1,"occurredPrecision":"minute","starred":false,)"
                          R"("createdAt":1,"updatedAt":2,"sealedLocked":false,"planSteps":[],)"
                          R"("payload":{"mode":"plaintext","body":"b","bodyFormat":"plain","meta":{}})" +
                          extra + "}");
  // On a parse failure the test is marked failed and an empty object is used, so the loop's later
  // steps still run.
  EXPECT_TRUE(value);
  Json entry = value ? *value : Json::object();
  // The tags are set after parsing, which replaces any tags `extra` might have given.
  entry["tags"] = list;
  return entry;
}

// A purged thought with small fixed deletion and purge times.
Json tombstone(const std::string& id) {
  return {{"recordType", "tombstone"}, {"id", id}, {"kind", "thought"}, {"deletedAt", 5}, {"purgedAt", 6}};
}

// Parses each value as the pull would; a value that does not parse fails the test and is dropped,
// which would shift the positions of the records after it.
std::vector<wire::Record> records(const std::vector<Json>& values) {
  std::vector<wire::Record> out;
  for (const Json& value : values) {
    auto record = wire::parse_record(value, 0);
    EXPECT_TRUE(record) << value.dump();
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

// Works on a real journal, with the push side of the sync used to put entries and tag operations
// into the states the checks read.
class TagCursors : public test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Marks the checkpoint ready to push, which the push batches built in `frozen` are taken from.
    exec("UPDATE cloud_checkpoint SET push_ready = 1");
  }

 public:
  // For the arrangements of the table cases.
  using CommandFixture::exec;

  // Creates a thought carrying the one tag, which queues its create in the outbox.
  std::string new_entry(const std::string& tag) {
    return ok("create_entry", R"({"input":{"kind":"thought","body":"tagged","tags":[")" + tag + R"("]}})")["id"];
  }

  // Builds push batches until one holds an operation of `local_id`, putting every other offered
  // operation into `held_back` so the next batch can offer later ones. It commits only when the
  // operation is found; after 8 rounds or an empty batch it fails and answers an empty item.
  PushItem frozen(const std::string& local_id) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto tx = sql::Transaction::begin(guard->conn(), sql::TxKind::Immediate);
    EXPECT_TRUE(tx);
    PushHeldBack held_back;
    for (int round = 0; round < 8; ++round) {
      auto batch = build_push_batch(guard->conn(), kLease, kStart, kAll, held_back);
      EXPECT_TRUE(batch);
      if (!batch || batch->empty()) break;
      for (const PushItem& item : *batch) {
        if (item.local_id == local_id) {
          EXPECT_TRUE(tx->commit());
          return item;
        }
        // Without this the same earlier operation would be offered again each round and later ones
        // would never be reached.
        held_back.insert(item.seq);
      }
    }
    ADD_FAILURE() << "no operation of " << local_id << " left";
    return {};
  }

  // Applies one push result for the frozen item in its own transaction, asserting that it
  // succeeds.
  void apply(const PushItem& item, const Json& result) {
    auto guard = lock_connection(db());
    ASSERT_TRUE(guard);
    auto tx = sql::Transaction::begin(guard->conn(), sql::TxKind::Immediate);
    ASSERT_TRUE(tx);
    auto outcome = apply_push_result(guard->conn(), item, result, kStart, kStart + 1);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(tx->commit());
  }

  // An entry tagged `tag` whose create the service confirmed (revision 1, `kVersion1`); cloud id = local id.
  std::string mapped_entry(const std::string& tag) {
    const std::string id = new_entry(tag);
    const PushItem create = frozen(id);
    // The result echoes the operation id, so the create is acknowledged and the map row takes
    // revision 1 and `kVersion1`.
    apply(create, {{"opId", create.request["opId"]},
                   {"status", "applied"},
                   {"changed", true},
                   {"entryId", id},
                   {"revision", 1},
                   {"syncVersion", kVersion1}});
    return id;
  }

  // Renames `from` and answers the id of the queued tag operation.
  std::string rename(const std::string& from, const std::string& to) {
    ok("rename_tag", R"({"from":")" + from + R"(","to":")" + to + R"("})");
    // The newest tag operation in the outbox is the one just queued; its local id is the name the
    // other helpers use for the operation.
    return text("SELECT local_id FROM cloud_outbox WHERE kind = 'tag' ORDER BY seq DESC LIMIT 1");
  }

  // One check inside a transaction, committed when it succeeds.
  template <class Body>
  auto in_pull(Body&& body) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto tx = sql::Transaction::begin(guard->conn(), sql::TxKind::Immediate);
    EXPECT_TRUE(tx);
    auto done = body(guard->conn());
    if (done) {
      EXPECT_TRUE(tx->commit());
    } else {
      // A failed check is rolled back explicitly, so its partial writes never reach the rows read
      // back.
      tx->rollback();
    }
    return done;
  }

  std::string text(const std::string& sql) { return query_text(sql); }
  // The tag operation: "blocked expected_head tag_cursor", or NULL once finished.
  std::string op_row(const std::string& op) {
    return text("SELECT blocked || ' ' || coalesce(expected_head, '-') || ' ' || coalesce(tag_cursor, '-') "
                "FROM cloud_outbox WHERE local_id = " +
                sql_quote(op));
  }
  // "sync_version dirty" of the entry's map row; dirty 1 means local changes still wait to be
  // sent.
  std::string version(const std::string& id) {
    return text("SELECT sync_version || ' ' || dirty FROM cloud_entry_map WHERE local_id = " + sql_quote(id));
  }
  // "local_id code push projection-type"
  std::string conflict(const std::string& remote_id) {
    return text(
        "SELECT local_id || ' ' || code || ' ' || push_conflict || ' ' || "
        "coalesce(json_extract(remote_projection, '$.recordType'), 'none') FROM cloud_conflicts WHERE remote_id = " +
        sql_quote(remote_id));
  }
  // Entries and map rows stay between rounds, so each round uses new tag names to keep earlier
  // members out of the next operation.
  void clear_round() {
    exec("DELETE FROM cloud_outbox");
    exec("DELETE FROM cloud_conflicts");
  }
};

// An operation that does not match the snapshot is rebuilt on the cloud's holders when each shows at its cloud
// version locally; otherwise it waits for a later snapshot. Neither records a conflict.
TEST_F(TagCursors, PreviewStampsMatchingOrRebuiltOperationsAndLeavesTheRestWaiting) {
  // The round's state: the tag, its member and operation, the pulled snapshot the arrangement
  // edits, and the cursor the preview stamps, `kCursor` unless reset.
  struct Ctx {
    std::string tag, member, op;
    std::vector<Json> snapshot;
    std::optional<UuidBytes> to = cursor(kCursor);
  };
  struct Case {
    std::string name;
    std::string local_tag;  // {} = "t<round>"; the member is tagged with it
    bool members = true;
    bool earlier_update = false;  // the member has an older queued operation of its own
    std::function<void(TagCursors&, Ctx&)> arrange;
    bool stamped;
  };
  // An arrangement that leaves the default snapshot, the member's own record, as it is.
  const auto keep = [](TagCursors&, Ctx&) {};
  const Case cases[] = {
      {"the member as queued; trashed holders, other tags and tombstones take no part", {}, true, false,
       [](TagCursors&, Ctx& c) {
         // The trashed holder carries the same tag, yet it does not count as another holder.
         c.snapshot.push_back(cloud_entry(kStranger, 3, kVersion2, {c.tag}, R"(,"deletedAt":9)"));
         c.snapshot.push_back(cloud_entry("0190f3a0-0000-7000-8000-0000000000e8", 1, kVersion2, {"other"}));
         c.snapshot.push_back(tombstone("0190f3a0-0000-7000-8000-0000000000e7"));
       },
       true},
      {"no cursor", {}, true, false, [](TagCursors&, Ctx& c) { c.to.reset(); }, false},
      {"action no longer matches its digest", {}, true, false,
       [](TagCursors& t, Ctx& c) {
         // The stored digest no longer fits the queued action, so the operation cannot be stamped.
         t.exec("UPDATE cloud_outbox SET action_digest = '00' WHERE local_id = " + sql_quote(c.op));
       },
       false},
      {"member missing from the snapshot: rebuilt without it", {}, true, false,
       [](TagCursors&, Ctx& c) { c.snapshot.clear(); }, true},
      {"member at another revision", {}, true, false,
       [](TagCursors&, Ctx& c) { c.snapshot[0]["revision"] = 2; }, false},
      {"member at another sync version", {}, true, false,
       [](TagCursors&, Ctx& c) { c.snapshot[0]["syncVersion"] = kVersion2; }, false},
      {"member's map row moved on", {}, true, false,
       [](TagCursors& t, Ctx& c) {
         // The map row's version now differs from the one the snapshot shows, so the member is no
         // longer at its cloud version locally.
         t.exec("UPDATE cloud_entry_map SET sync_version = " + sql_quote(kVersion2) +
                " WHERE local_id = " + sql_quote(c.member));
       },
       false},
      {"member's cloud tags differ", {}, true, false,
       [](TagCursors&, Ctx& c) { c.snapshot[0] = cloud_entry(c.member, 1, kVersion1, {c.tag, "extra"}); }, false},
      {"another live holder", {}, true, false,
       [](TagCursors&, Ctx& c) { c.snapshot.push_back(cloud_entry(kStranger, 1, kVersion1, {c.tag})); }, false},
      {"a sealed letter anywhere in the snapshot", {}, true, false,
       [](TagCursors&, Ctx& c) {
         c.snapshot.push_back(cloud_entry(kStranger, 1, kVersion1, {"other"}));
         c.snapshot.back()["kind"] = "letter";
         c.snapshot.back()["status"] = "sealed";
         c.snapshot.back()["unlockAt"] = kStart;
         c.snapshot.back()["sealedLocked"] = true;
       },
       false},
      {"a live tag without a key", {}, true, false,
       [](TagCursors&, Ctx& c) { c.snapshot.push_back(cloud_entry(kStranger, 1, kVersion1, {"other="})); }, false},
      {"member with a conflict", {}, true, false,
       [](TagCursors& t, Ctx& c) {
         t.exec("INSERT INTO cloud_conflicts(remote_id, local_id, code, remote_projection) VALUES (" +
                sql_quote(kStranger) + ", " + sql_quote(c.member) + ", 'CONFLICT', 'null')");
       },
       false},
      {"member with an older queued operation", {}, true, true, keep, false},
      {"no members, a lower-case tag nobody in the cloud carries", {}, false, false,
       [](TagCursors&, Ctx& c) { c.snapshot.clear(); }, true},
      {"no members, but the cloud holds the tag: rebuilt with it", {}, false, false, keep, true},
      {"no members, a capitalised tag nobody in the cloud carries", "Work", false, false,
       [](TagCursors&, Ctx& c) { c.snapshot.clear(); }, true},
      {"display name matched exactly: its key decides", "Home", true, false,
       [](TagCursors&, Ctx& c) { c.snapshot[0] = cloud_entry(c.member, 1, kVersion1, {c.tag + "=key-" + c.tag}); },
       true},
  };
  int round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Ctx c;
    // The round number is appended even to a given tag, so "Home" becomes "Home" plus the round,
    // which keeps every round's tag unique.
    c.tag = k.local_tag.empty() ? "t" + std::to_string(round) : k.local_tag + std::to_string(round);
    ++round;
    c.member = mapped_entry(c.tag);
    // The update queues an operation of the member ahead of the rename, the case of an older
    // queued operation.
    if (k.earlier_update) {
      ok("update_entry", R"({"id":")" + c.member + R"(","expectedRevision":1,"patch":{"body":"later"}})");
    }
    c.op = rename(c.tag, "n" + std::to_string(round));
    // A freshly queued tag operation is neither blocked nor stamped and has no cursor yet.
    ASSERT_EQ(op_row(c.op), "0 - -");
    if (!k.members) {
      // Dropping the member rows turns the operation into one about the tag alone.
      exec("DELETE FROM cloud_outbox_tag_members");
    }
    // The member's own record goes first, so arrangements can change or replace it as
    // `snapshot[0]`.
    c.snapshot.push_back(cloud_entry(c.member, 1, kVersion1, {c.tag}));
    k.arrange(*this, c);
    const auto pulled = records(c.snapshot);
    auto done = in_pull([&](sql::Connection& conn) { return preview_tag_ops(conn, c.to, pulled, kStart); });
    ASSERT_TRUE(done) << cloud_error_code_name(done.error().code);
    // Stamped means the expected head became `kCursor`; the operation stays unblocked either way.
    EXPECT_EQ(op_row(c.op), k.stamped ? "0 " + kCursor + " -" : std::string("0 - -"));
    EXPECT_EQ(conflict(c.op), "NULL");
    clear_round();
  }
}

// A snapshot that disagrees with an operation lets go only of the members whose records the cloud changed (or no
// longer lists): one it left as it was keeps its place, and its trashing queued after the rename waits behind it.
TEST_F(TagCursors, ReleaseLetsGoOnlyOfTheMembersTheCloudChanged) {
  // Three members of the same tag, all acknowledged at revision 1 and `kVersion1`.
  const std::string kept = mapped_entry("rel");
  const std::string moved = mapped_entry("rel");
  const std::string gone = mapped_entry("rel");
  const std::string op = rename("rel", "other");
  // The trashing is queued after the rename, so it waits behind the tag operation.
  ok("delete_entry", R"({"id":")" + kept + R"("})");
  // Another live holder makes the operation disagree.
  const auto pulled = records({cloud_entry(kept, 1, kVersion1, {"rel"}), cloud_entry(moved, 1, kVersion2, {"rel"}),
                               cloud_entry(kStranger, 1, kVersion1, {"rel"})});

  auto done = in_pull([&](sql::Connection& conn) { return release_disagreeing_tag_ops(conn, cursor(kCursor), pulled); });

  ASSERT_TRUE(done) << cloud_error_code_name(done.error().code);
  // Only `kept` remains a member, since the cloud shows its record as it was; `moved` changed
  // version and `gone` is not listed.
  EXPECT_EQ(text("SELECT group_concat(local_id) FROM cloud_outbox_tag_members"), kept);
  // The kept member's map row stays dirty because its trashing still waits to be sent.
  EXPECT_EQ(version(kept), kVersion1 + " 1");
  // The released members keep their old version with no local change flagged, which leaves them to
  // take their pulled records.
  EXPECT_EQ(version(moved), kVersion1 + " 0");
  EXPECT_EQ(version(gone), kVersion1 + " 0");
  // Releasing stamps nothing and blocks nothing.
  EXPECT_EQ(op_row(op), "0 - -");
}

TEST_F(TagCursors, PreviewOfAMemberTheFirstImportBroughtUp) {
  // The entry had no map row when its tag was renamed: only a settled import item vouches for it.
  struct Case {
    std::string name;
    std::string item_state;
    std::int64_t map_revision;
    bool stamped;
  };
  const Case cases[] = {
      {"settled import at the snapshot's revision", "settled", 1, true},
      {"import not settled: rebuilt on the cloud's version", "confirmed", 1, true},
      {"map row at another revision: waits", "settled", 2, false},
  };
  int round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string tag = "t" + std::to_string(round++);
    const std::string member = new_entry(tag);
    // Deleting the queued create means the entry is known to the cloud only through the import
    // item inserted next.
    exec("DELETE FROM cloud_outbox WHERE local_id = " + sql_quote(member));
    exec("INSERT INTO cloud_import_items(id, tier, body_omitted, payload, state) VALUES (" + sql_quote(member) +
         ", 0, 0, '{}', " + sql_quote(k.item_state) + ")");
    const std::string op = rename(tag, "n" + tag);
    // Without a map row at rename time, the member row records neither a base revision nor a base
    // version.
    ASSERT_EQ(text("SELECT coalesce(base_revision, '-') || coalesce(base_version, '-') FROM "
                   "cloud_outbox_tag_members WHERE local_id = " +
                   sql_quote(member)),
              "--");
    // The map row is added only after the rename, at the case's revision with `kVersion1`.
    exec("INSERT INTO cloud_entry_map(remote_id, local_id, kind, remote_revision, sync_version) VALUES (" +
         sql_quote(member) + ", " + sql_quote(member) + ", 'thought', " + std::to_string(k.map_revision) + ", " +
         sql_quote(kVersion1) + ")");
    const auto pulled = records({cloud_entry(member, 1, kVersion1, {tag})});
    ASSERT_TRUE(in_pull([&](sql::Connection& conn) { return preview_tag_ops(conn, cursor(kCursor), pulled, kStart); }));
    EXPECT_EQ(op_row(op), k.stamped ? "0 " + kCursor + " -" : std::string("0 - -"));
    clear_round();
  }
}

TEST_F(TagCursors, PreviewLeavesStampedSentAndBlockedOperationsAlone) {
  const std::string member = mapped_entry("kept");
  const std::string op = rename("kept", "still");
  const auto pulled = records({});  // the member missing: any previewed operation would disagree
  // The three states under test: already stamped with another cursor, blocked, and already sent
  // with a request written.
  for (const std::string& state : {"expected_head = " + sql_quote(kOtherCursor), std::string("blocked = 1"),
                                   std::string("request = '{}'")}) {
    SCOPED_TRACE(state);
    // Clears all three states before setting the round's one, so each round tests a single state.
    exec("UPDATE cloud_outbox SET expected_head = NULL, blocked = 0, request = NULL, " + state);
    const std::string before = op_row(op);
    ASSERT_TRUE(in_pull([&](sql::Connection& conn) { return preview_tag_ops(conn, cursor(kCursor), pulled, kStart); }));
    EXPECT_EQ(op_row(op), before);
    EXPECT_EQ(conflict(op), "NULL");
  }
}

// The cloud applied the operation, so the check always finishes it: a member it can confirm takes the new sync
// version at the reached cursor; one the cloud shows otherwise is left to take its pulled record.
TEST_F(TagCursors, TagCursorCheckConfirmsAppliedOperationsMemberByMember) {
  struct Case {
    std::string name;
    std::optional<std::string> to;
    // The records of members a and b; the renamed tag is "n".
    std::function<std::vector<Json>(const std::string& a, const std::string& b, const std::string& n)> pulled;
    bool members = true;
    std::string a_after, b_after;  // map rows: "sync_version dirty"
    bool finished;
    std::string a_conflict = "NULL", b_conflict = "NULL";
  };
  // A map row left at the acknowledged version with no local change flagged.
  const std::string v1 = kVersion1 + " 0";
  const Case cases[] = {
      {"cursor reached, both at their known revision: the map takes the new versions", kOtherCursor,
       [](auto a, auto b, auto n) {
         return std::vector<Json>{cloud_entry(a, 1, kVersion2, {n}), cloud_entry(b, 1, kVersion2, {n})};
       },
       true, kVersion2 + " 0", kVersion2 + " 0", true},
      {"another cursor, versions already known", kCursor,
       [](auto a, auto b, auto n) {
         return std::vector<Json>{cloud_entry(a, 1, kVersion1, {n}), cloud_entry(b, 1, kVersion1, {n})};
       },
       true, kVersion1 + " 0", kVersion1 + " 0", true},
      {"no cursor, versions already known", std::nullopt,
       [](auto a, auto b, auto n) {
         return std::vector<Json>{cloud_entry(a, 1, kVersion1, {n}), cloud_entry(b, 1, kVersion1, {n})};
       },
       true, kVersion1 + " 0", kVersion1 + " 0", true},
      {"another cursor, a new version is no proof", kCursor,
       [](auto a, auto b, auto n) {
         return std::vector<Json>{cloud_entry(a, 1, kVersion1, {n}), cloud_entry(b, 1, kVersion2, {n})};
       },
       true, v1, v1, true},
      {"reached, but a member moved past its known revision", kOtherCursor,
       [](auto a, auto b, auto n) {
         return std::vector<Json>{cloud_entry(a, 1, kVersion2, {n}), cloud_entry(b, 2, kVersion2, {n})};
       },
       true, kVersion2 + " 0", v1, true},
      {"reached, a member still shows the old tag", kOtherCursor,
       [](auto a, auto b, auto n) {
         return std::vector<Json>{cloud_entry(a, 1, kVersion2, {n}), cloud_entry(b, 1, kVersion2, {"x", "y"})};
       },
       true, kVersion2 + " 0", v1, true},
      {"reached, a member missing: confirmed members keep their new version", kOtherCursor,
       [](auto a, auto, auto n) { return std::vector<Json>{cloud_entry(a, 1, kVersion2, {n})}; }, true,
       kVersion2 + " 0", v1, true},
      {"reached, a member purged in the cloud", kOtherCursor,
       [](auto a, auto b, auto n) { return std::vector<Json>{cloud_entry(a, 1, kVersion2, {n}), tombstone(b)}; },
       true, kVersion2 + " 0", v1, true},
      {"no members: finished whatever was pulled", std::nullopt,
       [](auto, auto, auto) { return std::vector<Json>{}; }, false, kVersion1 + " 0", kVersion1 + " 0", true},
  };
  int round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string tag = "t" + std::to_string(round);
    const std::string renamed = "n" + std::to_string(round++);
    const std::string a = mapped_entry(tag);
    const std::string b = mapped_entry(tag);
    const std::string op = rename(tag, renamed);
    // Without member rows the operation concerns the tag alone; clearing dirty undoes the flags
    // the rename set.
    if (!k.members) {
      exec("DELETE FROM cloud_outbox_tag_members");
      exec("UPDATE cloud_entry_map SET dirty = 0");
    }
    // The head the operation expects is set before freezing, so the frozen item is sent with it.
    exec("UPDATE cloud_outbox SET expected_head = " + sql_quote(kCursor));
    const PushItem item = frozen(op);
    ASSERT_EQ(item.kind, "tag");
    // The cloud applied the operation and reports `kOtherCursor` as its head and batch cursor,
    // which becomes the operation's tag cursor.
    apply(item, {{"status", "applied"}, {"changed", true}, {"headCursor", kOtherCursor}, {"batchCursor", kOtherCursor}});
    ASSERT_EQ(op_row(op), "0 " + kCursor + " " + kOtherCursor);

    const auto pulled = records(k.pulled(a, b, renamed));
    // A cursor given in the case is parsed, none given means the pull reached no cursor.
    const auto to = k.to ? cursor(*k.to) : std::nullopt;
    auto done = in_pull([&](sql::Connection& conn) { return reconcile_tag_cursors(conn, to, pulled); });
    ASSERT_TRUE(done) << cloud_error_code_name(done.error().code);
    // A finished operation has left the outbox; one left unfinished would stay, blocked, with both
    // cursors.
    EXPECT_EQ(op_row(op), k.finished ? std::string("NULL") : "1 " + kCursor + " " + kOtherCursor);
    EXPECT_EQ(version(a), k.a_after);
    EXPECT_EQ(version(b), k.b_after);
    // Conflict expectations that begin with "b " are about member `b`, whose id is known only once
    // the round creates it.
    const auto named = [&](std::string expected) {
      if (expected.starts_with("b ")) expected = b + expected.substr(1);
      return expected;
    };
    EXPECT_EQ(conflict(a), named(k.a_conflict));
    EXPECT_EQ(conflict(b), named(k.b_conflict));
    // An operation left unfinished would carry a push conflict of its own, HEAD_CURSOR_MISMATCH,
    // with no projection.
    EXPECT_EQ(conflict(op), k.finished ? std::string("NULL") : op + " HEAD_CURSOR_MISMATCH 1 none");

    // A finished operation is not checked again.
    const auto blocked_before = op_row(op);
    ASSERT_TRUE(in_pull([&](sql::Connection& conn) { return reconcile_tag_cursors(conn, to, pulled); }));
    EXPECT_EQ(op_row(op), blocked_before);
    clear_round();
    // Clears the dirty flags this round's members may still carry before the next round.
    exec("UPDATE cloud_entry_map SET dirty = 0");
  }
}

TEST_F(TagCursors, MemberMarkFlagsOnlyTheOldestHoldingOperation) {
  // An entry holding both tags, so each of the two renames below holds it as a member.
  const std::string entry = ok("create_entry", R"({"input":{"kind":"thought","body":"two","tags":["a","b"]}})")["id"];
  const PushItem create = frozen(entry);
  apply(create, {{"opId", create.request["opId"]},
                 {"status", "applied"},
                 {"changed", true},
                 {"entryId", entry},
                 {"revision", 1},
                 {"syncVersion", kVersion1}});
  const std::string first = rename("a", "x");
  const std::string second = rename("b", "y");
  // `count` answers a single integer, which here is the operation's sequence number.
  const std::int64_t first_seq = count("SELECT seq FROM cloud_outbox WHERE local_id = " + sql_quote(first));
  const std::int64_t second_seq = count("SELECT seq FROM cloud_outbox WHERE local_id = " + sql_quote(second));
  // The members' refresh flags in queue order, first operation first.
  const auto flags = [&] {
    return text("SELECT group_concat(needs_refresh, ' ') FROM (SELECT needs_refresh FROM cloud_outbox_tag_members "
                "ORDER BY seq)");
  };
  // The entry's own record moved on to revision 2 and `kVersion2`; the stranger's record names a
  // tag but no operation holds it.
  const auto own = records({cloud_entry(entry, 2, kVersion2, {"a", "b"})});
  const auto stranger = records({cloud_entry(kStranger, 1, kVersion1, {"a"})});

  struct Case {
    std::string name;
    const wire::Record* record;
    std::optional<std::int64_t> bound;
    bool found;
    std::string flags;
  };
  // The bound limits the search to member rows queued below it, so the first operation's own
  // sequence excludes both rows. In every case where a row is found, only the oldest holding
  // operation is flagged.
  const Case cases[] = {
      {"an entry no tag operation holds", &stranger[0], std::nullopt, false, "0 0"},
      {"no member row below the bound", &own[0], first_seq, false, "0 0"},
      {"below the later operation: the oldest", &own[0], second_seq, true, "1 0"},
      {"unbounded: still only the oldest", &own[0], std::nullopt, true, "1 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto found = in_pull(
        [&](sql::Connection& conn) { return mark_tag_members_for_refresh(conn, *k.record, k.bound); });
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, k.found);
    EXPECT_EQ(flags(), k.flags);
    EXPECT_EQ(conflict(entry), "NULL");
  }

  // Even when the holding operation is blocked, a held member is no conflict of its own.
  exec("UPDATE cloud_outbox SET blocked = 1 WHERE local_id = " + sql_quote(first));
  // The blocked operation is still the oldest holder; marking it must not add a conflict for the
  // member.
  ASSERT_TRUE(in_pull([&](sql::Connection& conn) { return mark_tag_members_for_refresh(conn, own[0], {}); }));
  EXPECT_EQ(conflict(entry), "NULL");
}

TEST_F(TagCursors, SmallHelpers) {
  EXPECT_EQ(optional_display_text(std::nullopt), std::nullopt);
  // The display text of a parsed cursor equals `kCursor`, though it was parsed from upper case.
  EXPECT_EQ(optional_display_text(parse_uuid("0190F3A0-0000-7000-8000-0000000000C1")), kCursor);
  EXPECT_TRUE(text_equals("abc", "abc"));
  EXPECT_FALSE(text_equals("abc", "ABC"));
  // The comparison is case-sensitive and counts every byte, so an embedded NUL does not end the
  // text early.
  EXPECT_FALSE(text_equals(std::string_view("a\0b", 3), "a"));

  // The UUID constants serve as entry ids here; the first two records both hold the key "work",
  // under the names "Work" and "work".
  const auto pulled = records({cloud_entry(kStranger, 1, kVersion1, {"Work=work", "x"}),
                               cloud_entry(kVersion1, 1, kVersion1, {"work=work"}),
                               cloud_entry(kVersion2, 1, kVersion1, {"x"})});
  std::vector<const wire::Entry*> entries;
  for (const auto& record : pulled) entries.push_back(&std::get<wire::Entry>(record));
  // The tag is found by its exact display name, so the first record's "Work" is passed over for
  // the second record's "work".
  const wire::Tag* found = find_tag_in_members(entries, "work");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, &entries[1]->tags[0]);
  EXPECT_EQ(find_tag_in_members(entries, "WORK"), nullptr);
  // Holders are matched by key, so both records keyed "work" count while the record tagged "x"
  // does not; the key "Work" matches none.
  const auto holders = entries_with_tag(entries, "work");
  EXPECT_EQ(holders.size(), 2U);
  EXPECT_TRUE(holders.contains(kStranger) && holders.contains(kVersion1));
  EXPECT_TRUE(entries_with_tag(entries, "Work").empty());
}

}  // namespace
}  // namespace tw
