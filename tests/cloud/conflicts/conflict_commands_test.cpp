// Settling sync conflicts through the dispatcher: cloud_list_conflicts, cloud_conflict_detail and
// cloud_resolve_conflict on conflicts that real syncs against the loopback fake produced (a local change
// queued on this device while another device changed the same entry in the cloud library).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cloud/cloud_fixture.hpp"
#include "cloud/sync_test_ids.hpp"
#include "cloud/wire_samples.hpp"
#include "core/uuid.hpp"
#include "support/image_samples.hpp"

namespace tw::test {
namespace {

namespace fs = std::filesystem;
using sync_test::sql_quote;
using sync_test::wire_entry;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::string_view kChanged = "此同步冲突的状态已变化，或当前动作不可用。请刷新后重试。";

class ConflictCommands : public SignedInCloudFixture {
 protected:
  // A run that a resolution kicked in the background ends first: "sync now" would join it, and it may have
  // pulled before the library changed.
  OrderedJson sync() {
    wait_for_runs();
    return ok("cloud_sync_now", "{}");
  }

  // An entry both devices hold: put into the cloud library and pulled here.
  std::string shared_entry(const std::string& kind, const std::string& dimension, const std::string& title,
                           const std::function<void(Json&)>& shape = {}) {
    const std::string id = new_uuid_v7_text();
    Json record = wire_entry(id, kind, dimension, title);
    if (shape) shape(record);
    cloud_record = *fake.put_record(account, record);
    sync();
    return id;
  }

  // Another device changes the entry in the cloud; this device's next sync meets its own queued change.
  void cloud_changes(const std::function<void(Json&)>& change) {
    Json record = cloud_record;
    change(record);
    cloud_record = *fake.put_record(account, record);
    sync();
  }

  // The one conflict of `entry` after a local title change met a cloud title change.
  std::string conflicted(const std::string& entry) {
    local_title(entry, "local title");
    cloud_changes([](Json& r) { r["title"] = "cloud title"; });
    return conflict_id(entry);
  }

  void local_title(const std::string& entry, const std::string& title) {
    const auto revision = ok("get_entry", R"({"id":")" + entry + R"("})")["revision"].get<std::int64_t>();
    ok("update_entry", json_text(Json{{"id", entry}, {"expectedRevision", revision},
                                      {"patch", Json{{"title", title}}}}));
  }

  std::string conflict_id(const std::string& entry) {
    return query_text("SELECT conflict_id FROM cloud_conflicts WHERE local_id = " + sql_quote(entry), "none");
  }

  OrderedJson resolve(const std::string& id, std::string_view action) {
    return ok("cloud_resolve_conflict", json_text(Json{{"conflictId", id}, {"action", action}}));
  }
  std::string resolve_failure(const std::string& id, std::string_view action) {
    return failure("cloud_resolve_conflict", json_text(Json{{"conflictId", id}, {"action", action}}));
  }
  OrderedJson detail(const std::string& id) {
    return ok("cloud_conflict_detail", json_text(Json{{"conflictId", id}}));
  }
  std::string title_of(const std::string& entry) {
    return query_text("SELECT title FROM entries WHERE id = " + sql_quote(entry));
  }
  std::int64_t queued(const std::string& entry) {
    return count("SELECT count(*) FROM cloud_outbox WHERE local_id = " + sql_quote(entry));
  }

  fs::path attachments_dir() {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    return guard->attachments_dir();
  }
  std::size_t files_in(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& item : fs::directory_iterator(folder)) n += item.is_regular_file() ? 1 : 0;
    return n;
  }
  std::string add_image(const std::string& entry, std::uint32_t size) {
    Json source = Json::object();
    source["type"] = "bytes";
    source["bytes"] = png_image(size, size);
    source["fileName"] = "photo.png";
    return ok("add_attachment", json_text(Json{{"input", Json{{"entryId", entry}, {"source", source}}}}))["id"]
        .get<std::string>();
  }

  Json cloud_record;
};

TEST_F(ConflictCommands, ListAndDetailShowBothVersionsWithTheAllowedActions) {
  EXPECT_EQ(json_text(ok("cloud_list_conflicts", "{}")), "[]");
  const std::string entry = shared_entry("thought", "present", "first");
  const std::string id = conflicted(entry);
  ASSERT_NE(id, "none");

  const OrderedJson list = ok("cloud_list_conflicts", "{}");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["conflictId"], id);
  EXPECT_EQ(list[0]["entryId"], entry);
  EXPECT_EQ(list[0]["code"], "CONFLICT");
  EXPECT_EQ(list[0]["title"], "local title");
  EXPECT_EQ(json_text(list[0]["allowedActions"]), R"(["useCloud","editOnCloudBase","saveAsNew"])");

  const OrderedJson shown = detail(id);
  EXPECT_EQ(shown["conflict"], list[0]);
  EXPECT_EQ(shown["local"]["title"], "local title");
  EXPECT_EQ(shown["local"]["body"], "body of first");
  EXPECT_EQ(shown["local"]["sealed"], false);
  EXPECT_EQ(shown["local"].size(), 26u);
  EXPECT_EQ(shown["current"]["title"], "cloud title");
  EXPECT_EQ(shown["current"]["revision"], 2);
  EXPECT_EQ(shown["current"]["recordType"], "entry");

  EXPECT_EQ(failure("cloud_conflict_detail", R"({"conflictId":"nope"})"),
            error_json("NOT_FOUND", "找不到这条同步冲突，请刷新列表。"));
}

TEST_F(ConflictCommands, EachActionSettlesTheConflictAndAReplayAnswersTheSame) {
  struct Case {
    std::string_view action;
    const char* title_after;  // of the conflicted entry
    std::int64_t queued_after;
    bool editor_is_entry;  // editOnCloudBase opens the entry itself, saveAsNew a new one, useCloud none
  };
  const Case cases[] = {
      {"useCloud", "cloud title", 0, false},
      {"editOnCloudBase", "local title", 1, true},
      {"saveAsNew", "cloud title", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string entry = shared_entry("thought", "present", "first");
    const std::string id = conflicted(entry);
    const OrderedJson reply = resolve(id, c.action);
    EXPECT_TRUE(reply["status"].is_object());
    EXPECT_EQ(title_of(entry), c.title_after);
    EXPECT_EQ(queued(entry), c.queued_after);
    EXPECT_EQ(conflict_id(entry), "none");
    if (c.action == "useCloud") {
      EXPECT_TRUE(reply["editorEntryId"].is_null());
    } else if (c.editor_is_entry) {
      EXPECT_EQ(reply["editorEntryId"], entry);
      EXPECT_EQ(query_text("SELECT json_extract(action, '$.title') FROM cloud_outbox WHERE local_id = " +
                           sql_quote(entry)),
                "local title");
    } else {
      const std::string copy = reply["editorEntryId"].get<std::string>();
      EXPECT_EQ(title_of(copy), "local title");
      EXPECT_EQ(query_text("SELECT json_extract(action, '$.opType') FROM cloud_outbox WHERE local_id = " +
                           sql_quote(copy)),
                "entry_create");
    }
    // A lost answer asked again: the same entry to open, nothing done twice.
    EXPECT_EQ(resolve(id, c.action)["editorEntryId"], reply["editorEntryId"]);
    const std::string other = c.action == "useCloud" ? "saveAsNew" : "useCloud";
    EXPECT_EQ(resolve_failure(id, other), error_json("CONFLICT", kChanged));
  }
  EXPECT_EQ(count("SELECT count(*) FROM cloud_conflict_resolutions"), 3);
}

TEST_F(ConflictCommands, AStaleIdIsNotFoundAndAnActionNoLongerAllowedIsAConflict) {
  const std::string entry = shared_entry("thought", "present", "first");
  const std::string id = conflicted(entry);
  // A change of the local entry gives the conflict a new identity: the id of the old list is stale.
  local_title(entry, "changed again");
  EXPECT_EQ(resolve_failure(id, "useCloud"), error_json("NOT_FOUND", "找不到这条同步冲突，请刷新列表。"));

  // A journal page is never saved as a new entry.
  const std::string page = shared_entry("journal", "present", "day", [](Json& r) { r["localDate"] = "2023-11-13"; });
  const std::string page_conflict = conflicted(page);
  EXPECT_EQ(json_text(ok("cloud_list_conflicts", "{}")[0]["allowedActions"]), R"(["useCloud","editOnCloudBase"])");
  EXPECT_EQ(resolve_failure(page_conflict, "saveAsNew"), error_json("CONFLICT", kChanged));
  EXPECT_EQ(failure("cloud_resolve_conflict", json_text(Json{{"conflictId", page_conflict}, {"action", "merge"}})),
            "\"invalid args `action` for command `cloud_resolve_conflict`: unknown variant `merge`, expected one of "
            "`useCloud`, `editOnCloudBase`, `saveAsNew`\"");
}

// G wrote the day's page and synced; H wrote its own page of that day before it synced. A page cannot be saved as
// new, so editing on the cloud's version opens the page with both days' words, the cloud's first, each marked.
TEST_F(ConflictCommands, EditingAJournalPageOnTheCloudsVersionKeepsBothDaysWords) {
  const std::string page =
      ok("get_or_create_journal", R"({"input":{"localDate":"2023-11-14","tzOffsetMinutes":0}})")["id"].get<std::string>();
  const Json doc{{"type", "doc"},
                 {"content", Json::array({Json{{"type", "paragraph"},
                                               {"content", Json::array({Json{{"type", "text"}, {"text", "H's day"}}})}}})}};
  ok("update_entry", json_text(Json{{"id", page}, {"expectedRevision", 1},
                                    {"patch", Json{{"body", json_text(doc)}, {"bodyFormat", "prosemirror"}}}}));
  Json theirs = wire_entry(new_uuid_v7_text(), "journal", "present", "G's title");
  theirs["localDate"] = "2023-11-14";
  theirs["payload"]["body"] = "G's day\nand its evening";
  ASSERT_TRUE(fake.put_record(account, theirs));
  sync();
  const std::string id = conflict_id(page);
  ASSERT_NE(id, "none");
  EXPECT_EQ(json_text(detail(id)["conflict"]["allowedActions"]), R"(["useCloud","editOnCloudBase"])");

  const std::string editor = resolve(id, "editOnCloudBase")["editorEntryId"].get<std::string>();
  EXPECT_EQ(query_text("SELECT title || '|' || body_format || '|' || body_text FROM entries WHERE id = " +
                       sql_quote(editor)),
            "G's title|prosemirror|云端版本\nG's day\nand its evening\n本机版本\nH's day");
  sync();
  EXPECT_EQ(count("SELECT count(*) FROM cloud_conflicts"), 0);
  for (const Json& record : fake.records(account)) {
    if (record["id"] == theirs["id"]) {
      EXPECT_EQ(record["payload"]["bodyFormat"], "prosemirror");
    }
  }
}

// The cloud's version of a purge is no entry at all: taking it purges the local copy, photo and all.
TEST_F(ConflictCommands, ATombstoneConflictPurgesTheEntryOrKeepsItAsNew) {
  for (std::string_view action : {"useCloud", "saveAsNew"}) {
    SCOPED_TRACE(action);
    const std::string entry = shared_entry("memory", "past", "first");
    add_image(entry, 6);
    sync();
    local_title(entry, "local title");
    const Json tombstone{{"recordType", "tombstone"}, {"id", entry}, {"kind", "memory"},
                         {"deletedAt", kStart - 5}, {"purgedAt", kStart - 1}};
    ASSERT_TRUE(fake.put_record(account, tombstone));
    sync();
    const std::string id = conflict_id(entry);
    const OrderedJson shown = detail(id);
    EXPECT_EQ(shown["conflict"]["code"], "TOMBSTONED");
    EXPECT_EQ(shown["current"]["recordType"], "tombstone");
    EXPECT_EQ(json_text(shown["conflict"]["allowedActions"]), R"(["useCloud","saveAsNew"])");
    EXPECT_EQ(resolve_failure(id, "editOnCloudBase"), error_json("CONFLICT", kChanged));

    const OrderedJson reply = resolve(id, action);
    EXPECT_EQ(count("SELECT count(*) FROM entries WHERE id = " + sql_quote(entry)), 0);
    EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE entry_id = " + sql_quote(entry)), 0);
    EXPECT_EQ(conflict_id(entry), "none");
    if (action == "saveAsNew") {
      const std::string copy = reply["editorEntryId"].get<std::string>();
      EXPECT_EQ(title_of(copy), "local title");
      EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE entry_id = " + sql_quote(copy)), 1);
    }
    const OrderedJson after = sync();
    EXPECT_EQ(after["pendingCount"], 0);
    EXPECT_EQ(after["conflictCount"], 0);
    EXPECT_EQ(count("SELECT count(*) FROM cloud_local_tombstones"), 0);
  }
}

TEST_F(ConflictCommands, SaveAsNewCopiesTheImagesAndAFailureAfterTheCopyRemovesThem) {
  const std::string entry = shared_entry("memory", "past", "first");
  const std::string first = add_image(entry, 4);
  const std::string second = add_image(entry, 5);
  const std::string id = conflicted(entry);
  const fs::path folder = attachments_dir();
  ASSERT_EQ(files_in(folder), 2u);

  // The second file no longer holds what its row says: the copy of the first is removed again.
  const std::string second_file = query_text("SELECT file_name FROM attachments WHERE id = " + sql_quote(second));
  {
    std::ofstream out(folder / second_file, std::ios::binary | std::ios::app);
    out << "x";
  }
  EXPECT_EQ(resolve_failure(id, "saveAsNew"), error_json("BLOB_INTEGRITY_FAILED", "附件内容未通过校验，请检查文件。"));
  EXPECT_EQ(files_in(folder), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 1);
  EXPECT_EQ(conflict_id(entry), id);

  // A link in place of the file is never followed.
  fs::remove(folder / second_file);
  fs::create_symlink(folder / query_text("SELECT file_name FROM attachments WHERE id <> " + sql_quote(second)),
                     folder / second_file);
  EXPECT_EQ(resolve_failure(id, "saveAsNew"), error_json("BLOB_INTEGRITY_FAILED", "附件内容未通过校验，请检查文件。"));
  fs::remove(folder / second_file);
  exec("DELETE FROM attachments WHERE id = " + sql_quote(second));

  const std::string first_sha = query_text("SELECT sha256 FROM attachments WHERE id = " + sql_quote(first));
  const std::string first_file = query_text("SELECT file_name FROM attachments WHERE id = " + sql_quote(first));
  const std::string fresh = conflict_id(entry);
  const std::string copy = resolve(fresh, "saveAsNew")["editorEntryId"].get<std::string>();
  EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE entry_id = " + sql_quote(copy)), 1);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_attachment_edits WHERE entry_id = " + sql_quote(copy)), 1);
  EXPECT_EQ(row("SELECT sha256 = " + sql_quote(first_sha) + ", file_name <> " + sql_quote(first_file) +
                " FROM attachments WHERE entry_id = " + sql_quote(copy)),
            "1|1");
  // The conflicted entry took the cloud version, which has no images: its own file waits for removal.
  EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE entry_id = " + sql_quote(entry)), 0);
  EXPECT_TRUE(fs::exists(folder / query_text("SELECT file_name FROM attachments WHERE entry_id = " + sql_quote(copy))));
}

TEST_F(ConflictCommands, ASealedLetterAndATrashedEntryRefuseTheirActions) {
  // The letter was sealed here while another device retitled its draft.
  const std::string letter = shared_entry("letter", "future", "to me", [](Json& r) { r["status"] = "draft"; });
  const auto revision = ok("get_entry", R"({"id":")" + letter + R"("})")["revision"].get<std::int64_t>();
  ok("update_entry", json_text(Json{{"id", letter}, {"expectedRevision", revision},
                                    {"patch", Json{{"status", "sealed"}, {"unlockAt", kStart + 30 * kDay}}}}));
  cloud_changes([](Json& r) { r["title"] = "cloud title"; });
  const std::string sealed = conflict_id(letter);
  ASSERT_NE(sealed, "none");
  const OrderedJson shown = detail(sealed);
  EXPECT_EQ(shown["local"]["sealed"], true);
  EXPECT_EQ(shown["local"]["body"], "");
  EXPECT_EQ(shown["local"].size(), 19u);
  EXPECT_EQ(resolve_failure(sealed, "saveAsNew"), error_json("SEALED", "该信件受封存保护，无法执行此操作。"));

  const std::string entry = shared_entry("thought", "present", "first");
  local_title(entry, "local title");
  ok("delete_entry", R"({"id":")" + entry + R"("})");
  cloud_changes([](Json& r) { r["title"] = "cloud title"; });
  const std::string trashed = conflict_id(entry);
  ASSERT_NE(trashed, "none");
  EXPECT_EQ(resolve_failure(trashed, "editOnCloudBase"), error_json("TRASHED", "该条目在回收站，无法执行此操作。"));
  EXPECT_EQ(resolve(trashed, "useCloud")["editorEntryId"], nullptr);
  EXPECT_EQ(query_text("SELECT deleted_at FROM entries WHERE id = " + sql_quote(entry)), "NULL");
}

TEST_F(ConflictCommands, SettlingAParentLetsItsWaitingChildIn) {
  const std::string dream = shared_entry("dream", "future", "marathon", [](Json& r) { r["status"] = "active"; });
  local_title(dream, "local title");
  // Another device retitles the dream and adds a goal under it: the goal waits for its parent's conflict.
  const std::string goal = new_uuid_v7_text();
  Json child = wire_entry(goal, "goal", "future", "run 5k");
  child["parentId"] = dream;
  child["status"] = "active";
  ASSERT_TRUE(fake.put_record(account, child));
  cloud_changes([](Json& r) { r["title"] = "cloud title"; });
  EXPECT_EQ(query_text("SELECT code FROM cloud_conflicts WHERE remote_id = " + sql_quote(goal)), "PARENT_DEPENDENCY");
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE id = " + sql_quote(goal)), 0);

  resolve(conflict_id(dream), "useCloud");
  sync();
  EXPECT_EQ(query_text("SELECT parent_id FROM entries WHERE id = " + sql_quote(goal)), dream);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_conflicts"), 0);
}

// A tag renamed here waits for its member's conflict, so the conflict must not wait for the rename: settling it
// lets the entry out of the rename, which the next snapshot takes it back into while the cloud's version still
// carries the tag, and both sides end with the new name.
TEST_F(ConflictCommands, ATagRenameWaitingForAConflictedMemberLetsTheConflictBeSettled) {
  struct Case {
    std::string_view action;
    std::string from, to;
    std::string title_after;
  };
  const Case cases[] = {
      {"useCloud", "family", "kin", "cloud title"},
      {"editOnCloudBase", "work", "ideas", "local title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string entry = shared_entry("thought", "present", "first", [&](Json& r) {
      r["tags"] = Json::array({Json{{"displayName", c.from}, {"tagKey", c.from}}});
    });
    local_title(entry, "local title");
    ok("rename_tag", json_text(Json{{"from", c.from}, {"to", c.to}}));
    cloud_changes([](Json& r) { r["title"] = "cloud title"; });
    const std::string id = conflict_id(entry);
    ASSERT_NE(id, "none");
    const OrderedJson listed = ok("cloud_list_conflicts", "{}");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(json_text(listed[0]["allowedActions"]), R"(["useCloud","editOnCloudBase","saveAsNew"])");

    resolve(id, c.action);
    sync();
    sync();
    const OrderedJson status = sync();
    EXPECT_EQ(status["pendingCount"], 0);
    EXPECT_EQ(status["conflictCount"], 0);
    EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 0);
    EXPECT_EQ(title_of(entry), c.title_after);
    EXPECT_EQ(query_text("SELECT group_concat(t.name) FROM entry_tags et JOIN tags t ON t.id = et.tag_id "
                         "WHERE et.entry_id = " + sql_quote(entry)),
              c.to);
    std::size_t found = 0;
    for (const Json& record : fake.records(account)) {
      if (record["id"] != entry) continue;
      ++found;
      EXPECT_EQ(record["title"], c.title_after);
      EXPECT_EQ(json_text(record["tags"]), json_text(Json::array({Json{{"displayName", c.to}, {"tagKey", c.to}}})));
    }
    EXPECT_EQ(found, 1u);
  }
}

// Another device trashed this device's page of a day and opened a new page for it while this device changed its
// page: the page's own conflict is settled first, then the day goes to the cloud's page; neither waits for the
// other.
TEST_F(ConflictCommands, APageTrashedElsewhereAndANewPageOfItsDayAreSettledInTurn) {
  const std::string page = shared_entry("journal", "present", "", [](Json& r) { r["localDate"] = "2023-11-13"; });
  local_title(page, "local title");
  Json other = wire_entry(new_uuid_v7_text(), "journal", "present", "");
  other["localDate"] = "2023-11-13";
  ASSERT_TRUE(fake.put_record(account, other));
  cloud_changes([&](Json& r) { r["deletedAt"] = fake.now_ms(); });
  ASSERT_EQ(count("SELECT count(*) FROM cloud_conflicts WHERE local_id = " + sql_quote(page)), 2);

  for (std::string_view code : {"CONFLICT", "JOURNAL_DATE_CONFLICT"}) {
    SCOPED_TRACE(code);
    const OrderedJson listed = ok("cloud_list_conflicts", "{}");
    const OrderedJson* first = nullptr;
    for (const auto& conflict : listed) {
      EXPECT_EQ(json_text(conflict["allowedActions"]), conflict["code"] == code ? R"(["useCloud"])" : "[]");
      if (conflict["code"] == code) first = &conflict;
    }
    ASSERT_NE(first, nullptr);
    resolve((*first)["conflictId"].get<std::string>(), "useCloud");
    sync();
  }
  const OrderedJson status = sync();
  EXPECT_EQ(status["pendingCount"], 0);
  EXPECT_EQ(status["conflictCount"], 0);
  // The page stays in the trash, as in the cloud; the cloud's page of the day is here.
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE deleted_at IS NOT NULL AND id = " + sql_quote(page)), 1);
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE deleted_at IS NULL AND id = " +
                  sql_quote(other["id"].get<std::string>())),
            1);
}

TEST_F(ConflictCommands, SignedOutAnswersSignInRequired) {
  ok("cloud_sign_out", "{}");
  EXPECT_EQ(failure("cloud_list_conflicts", "{}"), error_json("SIGN_IN_REQUIRED", "请先登录云同步账号。"));
}

}  // namespace
}  // namespace tw::test
