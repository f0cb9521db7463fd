/*
 * Exercises the tag store against a real migrated database, with two entries e1 and e2 inserted in
 * SetUp. replace_entry_tags sets an entry's whole tag list and matches existing tags by a key
 * under which spellings differing in letter case, including non-ASCII ones, are one tag. Each
 * entry keeps its own spelling, and tags no entry uses are removed. tag_id_for_name returns the id
 * of the tag with the same key or creates one. tag_names_in_table shows which tag rows survive and
 * when each was created.
 */
#include "journal/entry_tags.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "journal/entries.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using Names = std::vector<std::string>;

class EntryTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_ / "gen", false);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    // The tag links refer to entry ids, so both entries exist before any tag is written.
    auto done = db_->conn.exec(
        "INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) VALUES"
        " ('e1', 'present', 'thought', 1, 1, 1), ('e2', 'present', 'thought', 1, 1, 1);");
    ASSERT_TRUE(done) << done.error().display();
  }

  Names tag_names_in_table() {
    Names names;
    // Joining name and created_at shows both which spelling a tag row kept and the time it was
    // created, e.g. "Work@100".
    auto stmt = db_->conn.prepare("SELECT name || '@' || created_at FROM tags ORDER BY id");
    while (stmt && stmt->step().value_or(false)) names.push_back(stmt->text(0));
    return names;
  }

  test::TempDir dir_;
  std::optional<OpenDatabase> db_;
};

TEST_F(EntryTagsTest, ReplacesAssociationsByKeyAndSweepsUnusedTags) {
  ASSERT_TRUE(replace_entry_tags(db_->conn, "e1", Names{"Work", "home"}, 100));
  ASSERT_TRUE(replace_entry_tags(db_->conn, "e2", Names{"Äpfel"}, 200));
  EXPECT_EQ(load_entry_tag_names(db_->conn, "e1").value(), (Names{"Work", "home"}));

  // "WORK" finds the tag "Work" by its key and keeps its own spelling on e1; "home" is no longer used anywhere.
  ASSERT_TRUE(replace_entry_tags(db_->conn, "e1", Names{"WORK", "ÄPFEL"}, 300));
  EXPECT_EQ(load_entry_tag_names(db_->conn, "e1").value(), (Names{"WORK", "ÄPFEL"}));
  EXPECT_EQ(load_entry_tag_names(db_->conn, "e2").value(), (Names{"Äpfel"}));
  // The tag row keeps its first spelling and time, "Work@100", not "WORK@300". "ÄPFEL" reuses e2's
  // "Äpfel" row from time 200, and "home" is swept because no entry uses it.
  EXPECT_EQ(tag_names_in_table(), (Names{"Work@100", "Äpfel@200"}));

  ASSERT_TRUE(replace_entry_tags(db_->conn, "e1", Names{}, 400));
  EXPECT_TRUE(load_entry_tag_names(db_->conn, "e1").value().empty());
  // Emptying e1 sweeps "Work", while "Äpfel" stays because e2 still links it.
  EXPECT_EQ(tag_names_in_table(), (Names{"Äpfel@200"}));
}

TEST_F(EntryTagsTest, TagIdForNameFindsByKeyOrCreates) {
  ASSERT_TRUE(replace_entry_tags(db_->conn, "e1", Names{"İstanbul"}, 100));
  // "i" followed by a combining dot above finds the existing "İstanbul" tag: the table afterwards
  // holds only that row and the newly created "Travel".
  const auto existing = tag_id_for_name(db_->conn, "i\u0307stanbul", 500);
  ASSERT_TRUE(existing);
  const auto created = tag_id_for_name(db_->conn, "Travel", 500);
  ASSERT_TRUE(created);
  EXPECT_NE(*created, *existing);
  EXPECT_EQ(tag_names_in_table(), (Names{"İstanbul@100", "Travel@500"}));
  // The lower-case spelling finds "Travel" by its key, and the time 600 creates nothing.
  EXPECT_EQ(tag_id_for_name(db_->conn, "travel", 600).value(), *created);

  // One entry holds a tag once: two spellings of one key are refused, never merged behind the caller's back.
  EXPECT_FALSE(replace_entry_tags(db_->conn, "e2", Names{"Travel", "travel"}, 700));
}

}  // namespace
}  // namespace tw
