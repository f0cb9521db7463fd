// The tag commands through the dispatcher: counts and their order, renames to a new name, onto the same key and
// onto another tag (merge), deletes, the entries they leave alone (trashed, sealed, withheld), the name checks,
// and the queued tag operations with their members.
#include "commands/tags.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_fixture.hpp"
#include "journal/entries.hpp"

namespace tw {
namespace {

using test::error_json;

class Tags : public test::CommandFixture {
 protected:
  // A live thought with the given tags (a JSON array text); answers its id.
  std::string entry(std::string_view tags, std::string_view kind = "thought", std::string_view extra = "") {
    const OrderedJson created = ok("create_entry", R"({"input":{"kind":")" + std::string(kind) + R"(","tags":)" +
                                                       std::string(tags) + std::string(extra) + "}}");
    return created["id"].get<std::string>();
  }
  std::string sealed_letter(std::string_view tags) {
    return entry(tags, "letter", R"(,"status":"sealed","unlockAt":)" + std::to_string(kStart + 86'400'000));
  }
  void trash(const std::string& id) {
    exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + id + "'");
  }
  void withhold(const std::string& id) {
    exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, withheld) VALUES ('r-" + id + "', '" + id +
         "', 'thought', 1)");
  }

  // The display names an entry stores, whatever it shows.
  std::vector<std::string> names(const std::string& id) {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto loaded = load_entry_tag_names(guard->conn(), id);
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? *loaded : std::vector<std::string>{};
  }
  std::string list() { return json_text(ok("list_tags", "{}")); }
  std::int64_t tag_rows(std::string_view name) {
    return count("SELECT count(*) FROM tags WHERE name = '" + std::string(name) + "'");
  }
  Answer rename(std::string_view from, std::string_view to) {
    OrderedJson args = OrderedJson::object();
    args["from"] = std::string(from);
    args["to"] = std::string(to);
    return call("rename_tag", json_text(args));
  }
  Answer remove(std::string_view name) {
    OrderedJson args = OrderedJson::object();
    args["name"] = std::string(name);
    return call("delete_tag", json_text(args));
  }

  using Names = std::vector<std::string>;
};

TEST_F(Tags, ListCountsVisibleEntriesByCountThenName) {
  entry(R"(["Work","home"])");
  entry(R"(["work","home","Travel"])");
  entry(R"(["Work","home","Alpha"])");
  entry(R"(["travel"])");
  trash(entry(R"(["Work","Old"])"));
  sealed_letter(R"(["Work","Secret"])");
  withhold(entry(R"(["Alpha","Hidden"])"));
  // Equal counts in byte order (upper case first); one line per key, named by its smallest spelling.
  EXPECT_EQ(list(), R"([{"name":"Work","count":3},{"name":"home","count":3},{"name":"Travel","count":2},)"
                    R"({"name":"Alpha","count":1}])");

  // Once the letter opens it is counted again.
  clock.advance(86'400'000);
  EXPECT_EQ(list(), R"([{"name":"Work","count":4},{"name":"home","count":3},{"name":"Travel","count":2},)"
                    R"({"name":"Alpha","count":1},{"name":"Secret","count":1}])");
}

TEST_F(Tags, RenameToANewNameLeavesHiddenEntriesAlone) {
  const std::string a = entry(R"(["Work","home"])");
  const std::string b = entry(R"(["work"])");
  const std::string trashed = entry(R"(["Work"])");
  trash(trashed);
  const std::string letter = sealed_letter(R"(["Work"])");

  const Answer renamed = rename(" work\t", "\u3000Job ");
  ASSERT_TRUE(renamed.resolved) << renamed.json;
  EXPECT_EQ(renamed.json, "null");
  EXPECT_EQ(names(a), (Names{"Job", "home"}));
  EXPECT_EQ(names(b), (Names{"Job"}));
  EXPECT_EQ(names(trashed), (Names{"Work"}));
  EXPECT_EQ(names(letter), (Names{"Work"}));
  // The old tag stays while hidden entries hold it; the new one is written trimmed.
  EXPECT_EQ(tag_rows("Work"), 1);
  EXPECT_EQ(tag_rows("Job"), 1);
  EXPECT_EQ(list(), R"([{"name":"Job","count":2},{"name":"home","count":1}])");
  // Not synchronised: nothing queued.
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 0);

  // A tag only visible entries carry goes away with its last association.
  ASSERT_TRUE(rename("home", "Haus").resolved);
  EXPECT_EQ(tag_rows("home"), 0);
  EXPECT_EQ(names(a), (Names{"Haus", "Job"}));
}

TEST_F(Tags, RenameOntoAnExistingKeyMergesOrRelabels) {
  const std::string both = entry(R"(["Äpfel","Obst"])");
  const std::string obst = entry(R"(["Obst"])");
  const std::string apfel = entry(R"(["Äpfel"])");
  const std::string trashed = entry(R"(["Obst"])");
  trash(trashed);

  // Merge: "äpfel" has the key of the existing tag "Äpfel".
  ASSERT_TRUE(rename("Obst", "äpfel").resolved);
  EXPECT_EQ(names(both), (Names{"Äpfel"}));  // already carried the target: keeps its own spelling
  EXPECT_EQ(names(obst), (Names{"äpfel"}));
  EXPECT_EQ(names(apfel), (Names{"Äpfel"}));
  EXPECT_EQ(names(trashed), (Names{"Obst"}));
  EXPECT_EQ(tag_rows("Obst"), 1);  // the trashed entry still holds it
  EXPECT_EQ(list(), R"([{"name":"Äpfel","count":3}])");

  // Same key, other case: only the shown spelling changes; the tag keeps its first name.
  ASSERT_TRUE(rename("ÄPFEL", "äpfel").resolved);
  for (const auto& id : {both, obst, apfel}) EXPECT_EQ(names(id), (Names{"äpfel"}));
  EXPECT_EQ(tag_rows("Äpfel"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 2);
  EXPECT_EQ(list(), R"([{"name":"äpfel","count":3}])");

  // To exactly its current name: nothing visible changes.
  ASSERT_TRUE(rename("äpfel", "äpfel").resolved);
  EXPECT_EQ(list(), R"([{"name":"äpfel","count":3}])");
}

TEST_F(Tags, DeleteTakesTheTagOffVisibleEntriesOnly) {
  const std::string a = entry(R"(["Work","home"])");
  const std::string b = entry(R"(["work"])");
  const std::string trashed = entry(R"(["Work","Old"])");
  trash(trashed);
  const std::string letter = sealed_letter(R"(["Work"])");

  const Answer deleted = remove("  WORK ");
  ASSERT_TRUE(deleted.resolved) << deleted.json;
  EXPECT_EQ(deleted.json, "null");
  EXPECT_EQ(names(a), (Names{"home"}));
  EXPECT_EQ(names(b), Names{});
  EXPECT_EQ(names(trashed), (Names{"Old", "Work"}));
  EXPECT_EQ(names(letter), (Names{"Work"}));
  EXPECT_EQ(tag_rows("Work"), 1);

  // A tag only the trash holds: nothing changes.
  ASSERT_TRUE(remove("Old").resolved);
  EXPECT_EQ(names(trashed), (Names{"Old", "Work"}));
  EXPECT_EQ(tag_rows("Old"), 1);
  // Names that match nothing succeed.
  for (const char* name : {"nothing", "", "   "}) EXPECT_TRUE(remove(name).resolved) << name;

  ASSERT_TRUE(remove("home").resolved);
  EXPECT_EQ(tag_rows("home"), 0);
  EXPECT_EQ(list(), "[]");
}

TEST_F(Tags, RenameRefusals) {
  const std::string a = entry(R"(["Work"])");
  trash(entry(R"(["Old"])"));
  const std::string forty(40, 'x');
  const std::string cjk_forty = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "字";
    return s;
  }();

  struct Case {
    std::string from;
    std::string to;
    std::string error;
  };
  const Case cases[] = {
      {"Work", " \t\u3000", error_json("INVALID_INPUT", "empty tag name")},
      {"Work", " " + forty + "y ", error_json("INVALID_INPUT", "tag too long: " + forty + "y")},
      {"Work", cjk_forty + "字", error_json("INVALID_INPUT", "tag too long: " + cjk_forty + "字")},
      // The name is checked before the source.
      {"nope", "", error_json("INVALID_INPUT", "empty tag name")},
      {" nope ", "x", error_json("NOT_FOUND", "tag  nope ")},
      {"Old", "x", error_json("NOT_FOUND", "tag Old")},  // only a trashed entry carries it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const Answer answer = rename(c.from, c.to);
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, c.error);
  }
  EXPECT_EQ(names(a), (Names{"Work"}));
  EXPECT_EQ(tag_rows("x"), 0);

  // Forty characters are counted as characters, not bytes.
  ASSERT_TRUE(rename("Work", cjk_forty).resolved);
  EXPECT_EQ(names(a), (Names{cjk_forty}));
  EXPECT_EQ(failure("rename_tag", R"({"from":"Work"})"),
            R"("invalid args `to` for command `rename_tag`: command rename_tag missing required key to")");
}

TEST_F(Tags, SynchronisedJournalQueuesTagOperationsWithMembers) {
  exec("UPDATE cloud_checkpoint SET push_ready = 1, cursor = 'c-7'");
  const std::string both = entry(R"(["Äpfel","Obst"])");
  const std::string obst = entry(R"(["Obst"])");
  trash(entry(R"(["Obst"])"));
  // A mapped, clean entry: its member row carries its map values and was_dirty 0.
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, remote_revision, sync_version, kind, dirty) VALUES "
       "('r-obst', '" + obst + "', 3, 'v3', 'thought', 0)");
  const std::int64_t entry_rows = count("SELECT count(*) FROM cloud_outbox");

  ASSERT_TRUE(rename(" Obst ", "äpfel").resolved);
  ASSERT_TRUE(remove(std::string(41, 'z')).resolved);  // no tag can have this name: nothing queued
  ASSERT_TRUE(remove("\tnichts ").resolved);          // queued without members
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), entry_rows + 2);

  auto guard = lock_connection(db());
  ASSERT_TRUE(guard);
  auto& conn = guard->conn();
  auto tags = conn.prepare(
      "SELECT seq, op_id = local_id, action, expected_head, local_revision IS NULL FROM cloud_outbox WHERE kind = "
      "'tag' ORDER BY seq");
  ASSERT_TRUE(tags);
  struct TagRow {
    std::int64_t seq;
    std::string action;
  };
  std::vector<TagRow> rows;
  while (*tags->step()) {
    EXPECT_EQ(tags->int64(1), 1);
    EXPECT_EQ(tags->text(3), "c-7");
    EXPECT_EQ(tags->int64(4), 1);
    rows.push_back({tags->int64(0), tags->text(2)});
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, R"({"opType":"tag_merge","sourceTag":"Obst","targetTag":"äpfel"})");
  EXPECT_EQ(rows[1].action, R"({"opType":"tag_delete","sourceTag":"nichts"})");

  auto members = conn.prepare(
      "SELECT seq, local_id, expected_tags, before_tags, base_revision, base_version, was_dirty, local_revision "
      "FROM cloud_outbox_tag_members ORDER BY local_id");
  ASSERT_TRUE(members);
  struct Member {
    std::int64_t seq;
    std::string id, expected, before;
    std::optional<std::int64_t> base_revision;
    std::optional<std::string> base_version;
    std::int64_t was_dirty;
  };
  std::vector<Member> got;
  while (*members->step()) {
    got.push_back({members->int64(0), members->text(1), members->text(2), members->text(3),
                   *members->get_opt_int(4), *members->get_opt_text(5), members->int64(6)});
  }
  std::vector<Member> want = {
      {rows[0].seq, both, R"(["Äpfel"])", R"(["Obst","Äpfel"])", std::nullopt, std::nullopt, 1},
      {rows[0].seq, obst, R"(["äpfel"])", R"(["Obst"])", 3, "v3", 0},
  };
  std::sort(want.begin(), want.end(), [](const Member& l, const Member& r) { return l.id < r.id; });
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got[i].seq, want[i].seq);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].expected, want[i].expected);
    EXPECT_EQ(got[i].before, want[i].before);
    EXPECT_EQ(got[i].base_revision, want[i].base_revision);
    EXPECT_EQ(got[i].base_version, want[i].base_version);
    EXPECT_EQ(got[i].was_dirty, want[i].was_dirty);
  }
  // The tag change itself marked the mapped entry dirty.
  EXPECT_EQ(*sql::query_int(conn, "SELECT dirty FROM cloud_entry_map WHERE local_id = ?1", obst), 1);
}

}  // namespace
}  // namespace tw
