// The fast roads of list_entries, get_timeline_buckets, list_tags and the short-term search against the plain
// statements they replace, on randomly
// made journals: sealed letters before and after their unlock time, withheld entries, trashed entries, tags in
// mixed case and with Unicode case pairs, times at the ends of the calendar and offsets of ±840 minutes. Every
// page of every walk and every bucket list must be equal, answer for answer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "commands/list_entries.hpp"
#include "commands/search.hpp"
#include "commands/tags.hpp"
#include "commands/timeline.hpp"
#include "core/clock.hpp"
#include "core/unicode_text.hpp"
#include "db/connection.hpp"
#include "db/key_ends.hpp"
#include "db/short_term_index.hpp"
#include "db/sql_params.hpp"
#include "db/tw_lower.hpp"
#include "journal/entries.hpp"
#include "journal/entry_queries.hpp"
#include "journal/timeline_index.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;
// The ends of what strftime can date, in Unix ms (local time).
constexpr std::int64_t kFirstDated = -62'167'219'200'000;  // 0000-01-01
constexpr std::int64_t kLastDated = 253'402'300'799'999;   // 9999-12-31 23:59:59.999

const std::vector<std::string> kTagNames = {"Travel", "travel ", "İstanbul", "i̇stanbul", "ΣΟΦΙΑ", "σοφια", "Straße",
                                            "work", "WORK", "家", "rare"};
const std::vector<std::string> kKinds = {"experience", "memory", "thought", "moment", "dream", "goal", "letter",
                                         "journal", "mood"};

// The list statement exactly as the rules write it, read into summaries the plain way.
Result<EntryPage> reference_page(sql::Connection& conn, const std::filesystem::path& dir, const ListEntriesQuery& q,
                                 std::int64_t now) {
  const bool desc = !q.order || *q.order == "desc";
  const std::uint64_t limit = q.limit ? q.limit->get<std::uint64_t>() : 50;
  std::string text = "SELECT " + std::string(ENTRY_COLUMNS) + " FROM entries e WHERE ";
  text += q.deleted.value_or(false) ? "deleted_at IS NOT NULL" : "deleted_at IS NULL";
  SqlParams params;
  if (q.dimension) {
    text += " AND dimension = ?";
    params.emplace_back(*q.dimension);
  }
  if (q.kinds && !q.kinds->empty()) {
    text += " AND kind IN (" + sql_placeholders(q.kinds->size()) + ")";
    push_text_params(params, *q.kinds);
  }
  if (q.starred) {
    text += " AND starred = ?";
    params.emplace_back(std::int64_t{*q.starred ? 1 : 0});
  }
  if (q.parent_id.is_null()) text += " AND parent_id IS NULL";
  if (q.from) {
    text += " AND occurred_at >= ?";
    params.emplace_back(*q.from);
  }
  if (q.tags && !q.tags->empty()) {
    text += " AND " + std::string(VISIBLE_ENTRY_PREDICATE);
    params.emplace_back(now);
    for (const auto& tag : *q.tags) {
      text += " AND EXISTS (SELECT 1 FROM entry_tags et JOIN tags t ON t.id = et.tag_id WHERE et.entry_id = e.id AND "
              "tw_lower(t.name) = ?)";
      params.emplace_back(*tw_lower_text(trim_white_space(tag)));
    }
  }
  if (q.cursor) {
    const auto position = parse_cursor(*q.cursor, desc ? ListOrder::Desc : ListOrder::Asc);
    text += desc ? " AND (occurred_at < ? OR (occurred_at = ? AND seq < ?))"
                 : " AND (occurred_at > ? OR (occurred_at = ? AND seq > ?))";
    append_sql_params(params, {position->occurred_at, position->occurred_at, position->seq});
  }
  text += desc ? " ORDER BY occurred_at DESC, seq DESC LIMIT ?" : " ORDER BY occurred_at ASC, seq ASC LIMIT ?";
  params.emplace_back(static_cast<std::int64_t>(limit + 1));
  auto stmt = conn.prepare(text);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_values(params); !bound) return fail(bound.error());
  auto rows = collect_entry_rows(*stmt);
  if (!rows) return fail(rows.error());
  EntryPage page;
  if (rows->size() > limit) {
    rows->resize(limit);
    page.next_cursor = format_cursor(&rows->back(), desc ? ListOrder::Desc : ListOrder::Asc);
  }
  for (const auto& row : *rows) page.items.push_back(*build_entry_summary(conn, dir, row, now));
  return page;
}

class FastPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir.path(), false);
    ASSERT_TRUE(opened) << opened.error().display();
    db = std::move(*opened);
  }

  sql::Connection& conn() { return db.conn; }

  void exec(const std::string& sql) { ASSERT_TRUE(conn().exec(sql)) << sql << ": " << conn().error_text(); }

  // A journal of `count` random entries.
  void fill(std::mt19937_64& rng, int count) {
    std::uniform_int_distribution<int> pick(0, 999);
    auto chance = [&](int per_mille) { return pick(rng) < per_mille; };
    for (std::size_t t = 0; t < kTagNames.size(); ++t) {
      // Names with one key share a tag row, as the tag writer keeps them.
      auto key = tw_lower_text(trim_white_space(kTagNames[t]));
      auto existing = sql::query_int(conn(), "SELECT count(*) FROM tags WHERE tw_lower(name) = ?1", *key);
      if (*existing == 0) {
        ASSERT_TRUE(sql::execute(conn(), "INSERT INTO tags (name, created_at) VALUES (?1, 0)",
                                 std::string(trim_white_space(kTagNames[t]))));
      }
    }
    const std::vector<std::int64_t> anchors = {kNow, kNow - 400 * kDay, kNow + 90 * kDay, kFirstDated + 5 * 60'000,
                                               kLastDated - 5 * 60'000, kFirstDated - kDay, kLastDated + kDay};
    for (int n = 0; n < count; ++n) {
      const std::string& kind = kKinds[static_cast<std::size_t>(pick(rng)) % kKinds.size()];
      std::int64_t occurred = anchors[static_cast<std::size_t>(pick(rng)) % anchors.size()] +
                              (static_cast<std::int64_t>(pick(rng)) - 500) * (chance(500) ? 60'000 : 3'600'000);
      if (chance(100)) occurred = kNow;  // ties broken by seq
      const std::string dimension = kind == "dream" || kind == "goal" || kind == "letter" ? "future"
                                    : kind == "journal" || kind == "mood" || kind == "thought" || kind == "moment"
                                        ? "present"
                                        : "past";
      std::string status = "NULL", unlock = "NULL", local_date = "NULL", mood = "NULL";
      if (kind == "letter") {
        const bool sealed = chance(600);
        status = sealed ? "'sealed'" : "'draft'";
        if (sealed) unlock = std::to_string(kNow + (chance(500) ? 1 : -1) * (1 + static_cast<std::int64_t>(pick(rng))) * 3'600'000);
      }
      if (kind == "goal" || kind == "dream") status = "'active'";
      if (kind == "journal") local_date = "'" + std::to_string(1000 + n) + "-01-01'";
      if (kind == "mood") mood = "3";
      std::string body;
      const int words = pick(rng) % 6 == 0 ? 400 : pick(rng) % 40;
      for (int w = 0; w < words; ++w) body += (w % 7 == 0 ? "   \n " : " ") + std::string(w % 3 == 0 ? "旅行" : "Word");
      // U+0000 inside a body: SQLite's substr stops there, the excerpt must not.
      if (chance(60)) {
        const std::size_t space = body.rfind(' ', body.size() / 2);
        body.insert(space == std::string::npos ? 0 : space, std::string("\0nul", 4));
      }
      const bool trashed = chance(80);
      auto inserted = sql::execute(
          conn(),
          "INSERT INTO entries (id, dimension, kind, title, body, body_text, occurred_at, local_date, mood, status, "
          "unlock_at, starred, created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, " +
              local_date + ", " + mood + ", " + status + ", " + unlock + ", ?7, ?8, ?8, ?9)",
          "id-" + std::to_string(n), dimension, kind, "title " + std::to_string(n), body, occurred,
          std::int64_t{chance(200) ? 1 : 0}, kNow, trashed ? std::optional<std::int64_t>(kNow - kDay) : std::nullopt);
      ASSERT_TRUE(inserted) << conn().error_text();
      for (std::size_t t = 0; t < kTagNames.size(); ++t) {
        const int per_mille = kTagNames[t] == "rare" ? 15 : 250;
        if (!chance(per_mille)) continue;
        ASSERT_TRUE(sql::execute(conn(),
                                 "INSERT OR IGNORE INTO entry_tags (entry_id, tag_id, display_name) SELECT ?1, id, ?2 "
                                 "FROM tags WHERE tw_lower(name) = tw_lower(?3)",
                                 "id-" + std::to_string(n), kTagNames[t], std::string(trim_white_space(kTagNames[t]))));
      }
      if (chance(30)) {
        ASSERT_TRUE(sql::execute(conn(),
                                 "INSERT INTO cloud_entry_map (local_id, remote_id, kind, withheld) VALUES (?1, ?2, ?3, 1)",
                                 "id-" + std::to_string(n), "remote-" + std::to_string(n), kind));
      }
    }
  }

  test::TempDir dir;
  OpenDatabase db;
};

TEST_F(FastPaths, ListPagesEqualThePlainStatement) {
  std::mt19937_64 rng(7);
  fill(rng, 600);
  ManualClock clock(kNow);
  std::uniform_int_distribution<int> pick(0, 999);
  for (int round = 0; round < 120; ++round) {
    ListEntriesQuery query;
    if (pick(rng) < 300) query.dimension = std::vector<std::string>{"past", "present", "future"}[pick(rng) % 3];
    if (pick(rng) < 200) query.kinds = std::vector<std::string>{kKinds[pick(rng) % kKinds.size()], "letter"};
    if (pick(rng) < 150) query.starred = pick(rng) < 500;
    if (pick(rng) < 100) query.parent_id = Patch<std::string>::null();
    if (pick(rng) < 200) query.from = kNow - 300 * kDay;
    if (pick(rng) < 500) {
      std::vector<std::string> tags = {kTagNames[pick(rng) % kTagNames.size()]};
      if (pick(rng) < 300) tags.push_back("  " + kTagNames[pick(rng) % kTagNames.size()] + " ");
      if (pick(rng) < 50) tags.push_back("no such tag");
      query.tags = tags;
    }
    if (pick(rng) < 100) query.deleted = true;
    query.order = pick(rng) < 500 ? "asc" : "desc";
    query.limit = Json(1 + pick(rng) % 60);
    // Walk every page; each must match the plain statement's page for the same cursor.
    for (int page_number = 0; page_number < 100; ++page_number) {
      auto fast = list_entries_query(conn(), db.attachments_dir(), query, clock);
      ASSERT_TRUE(fast) << fast.error().display();
      auto plain = reference_page(conn(), db.attachments_dir(), query, kNow);
      ASSERT_TRUE(plain) << plain.error().display();
      ASSERT_EQ(fast->next_cursor, plain->next_cursor) << "round " << round << " page " << page_number;
      ASSERT_EQ(fast->items.size(), plain->items.size()) << "round " << round << " page " << page_number;
      for (std::size_t i = 0; i < fast->items.size(); ++i) {
        ASSERT_EQ(fast->items[i], plain->items[i]) << "round " << round << " item " << fast->items[i].id;
      }
      if (!fast->next_cursor) break;
      query.cursor = fast->next_cursor;
    }
  }
}

// Also after the journal changed under the connection's index: moved, trashed, restored, deleted and new entries
// written through the connection, a write rolled back, and a commit of another connection.
TEST_F(FastPaths, TimelineBucketsEqualTheGroupingStatement) {
  std::mt19937_64 rng(11);
  fill(rng, 500);
  std::uniform_int_distribution<int> pick(0, 999);
  const std::vector<std::int64_t> offsets = {-840, 840, 0, 480, -300, 345, -1};
  auto compare = [&](int round) {
    TimelineBucketQuery query;
    query.granularity = pick(rng) < 500 ? "month" : "year";
    query.tz_offset_minutes = round < 14 ? offsets[static_cast<std::size_t>(round) % offsets.size()]
                                         : static_cast<std::int64_t>(pick(rng) % 1681) - 840;
    if (pick(rng) < 250) query.dimension = std::vector<std::string>{"past", "present", "future", "Past"}[pick(rng) % 4];
    if (pick(rng) < 250) query.from = kNow - static_cast<std::int64_t>(pick(rng)) * 3 * kDay;
    if (pick(rng) < 250) query.to = kNow + static_cast<std::int64_t>(pick(rng) - 300) * 3 * kDay;
    if (pick(rng) < 50) query.from = kFirstDated - 10 * kDay;
    if (pick(rng) < 50) query.to = kLastDated + 10 * kDay;
    auto fast = timeline_buckets_query(conn(), query);
    ASSERT_TRUE(fast) << fast.error().display();
    auto plain = timeline_buckets_by_grouping(conn(), query);
    ASSERT_TRUE(plain) << plain.error().display();
    ASSERT_EQ(fast->size(), plain->size()) << "round " << round;
    for (std::size_t i = 0; i < fast->size(); ++i) {
      EXPECT_EQ((*fast)[i].key, (*plain)[i].key) << "round " << round;
      EXPECT_EQ((*fast)[i].start, (*plain)[i].start) << "round " << round;
      EXPECT_EQ((*fast)[i].counts.past, (*plain)[i].counts.past) << "round " << round << " " << (*fast)[i].key;
      EXPECT_EQ((*fast)[i].counts.present, (*plain)[i].counts.present) << "round " << round;
      EXPECT_EQ((*fast)[i].counts.future, (*plain)[i].counts.future) << "round " << round;
    }
  };
  auto some_id = [&] { return "id-" + std::to_string(pick(rng) % 500); };
  for (int round = 0; round < 150; ++round) compare(round);
  auto index = TimelineIndex::of(conn());
  ASSERT_TRUE(index);
  const std::uint64_t builds = (*index)->builds();

  for (int round = 150; round < 200; ++round) {
    switch (round % 5) {
      case 0:
        ASSERT_TRUE(sql::execute(conn(), "UPDATE entries SET occurred_at = occurred_at + ?2 WHERE id = ?1", some_id(),
                                 (static_cast<std::int64_t>(pick(rng)) - 500) * kDay));
        break;
      case 1:
        ASSERT_TRUE(sql::execute(conn(),
                                 "UPDATE entries SET deleted_at = CASE WHEN deleted_at IS NULL THEN ?2 END WHERE id = ?1",
                                 some_id(), kNow));
        break;
      case 2:
        ASSERT_TRUE(sql::execute(conn(), "DELETE FROM entries WHERE id = ?1", some_id()));
        break;
      case 3:
        ASSERT_TRUE(sql::execute(conn(),
                                 "INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) "
                                 "VALUES (?1, 'present', 'thought', ?2, 0, 0)",
                                 "new-" + std::to_string(round), kNow + static_cast<std::int64_t>(pick(rng)) * kDay));
        break;
      default:
        // Rolled back: the counts must be those of the committed journal again.
        exec("BEGIN");
        exec("UPDATE entries SET occurred_at = occurred_at - 40000 * 86400000 WHERE seq % 3 = 0");
        exec("ROLLBACK");
        break;
    }
    compare(round);
  }
  // The connection's own writes were followed one by one, never by a new pass.
  EXPECT_EQ((*index)->builds(), builds);

  auto other = sql::Connection::open(dir.path() / kDatabaseFileName);
  ASSERT_TRUE(other);
  ASSERT_TRUE(register_journal_functions(*other));
  ASSERT_TRUE(other->exec("UPDATE entries SET deleted_at = NULL, occurred_at = occurred_at + 86400000"))
      << other->error_text();
  for (int round = 200; round < 210; ++round) compare(round);
}

// The tag list counted from the kept per-tag counts must equal the plain grouping over every link, after writes
// that move entries in and out of the trash, delete them, seal and unseal letters, withhold entries, and add,
// move, re-spell and remove links, and at times before and after the unlock times of the letters.
TEST_F(FastPaths, TagListEqualsTheGroupingStatement) {
  std::mt19937_64 rng(23);
  fill(rng, 400);
  std::uniform_int_distribution<int> pick(0, 999);
  auto plain = [&](std::int64_t now) {
    std::vector<TagCount> tags;
    auto stmt = sql::query(conn(),
                           "SELECT min(et.display_name) AS name, count(*) AS n FROM entry_tags et JOIN entries e ON "
                           "e.id = et.entry_id WHERE e.deleted_at IS NULL AND " +
                               std::string(VISIBLE_ENTRY_PREDICATE) + " GROUP BY et.tag_id ORDER BY n DESC, name",
                           now);
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->step()) tags.push_back(TagCount{stmt->text(0), *stmt->get_int(1)});
    return tags;
  };
  auto compare = [&](const std::string& when) {
    for (const std::int64_t now : {kNow, kNow - 2 * kDay, kNow + 2 * kDay}) {
      ManualClock clock(now);
      auto fast = list_tags_query(conn(), clock);
      ASSERT_TRUE(fast) << fast.error().display();
      ASSERT_EQ(*fast, plain(now)) << when << " at " << now;
    }
  };
  auto some_id = [&] { return "id-" + std::to_string(pick(rng) % 400); };
  compare("as filled");
  const std::vector<std::string> writes = {
      "UPDATE entries SET deleted_at = CASE WHEN deleted_at IS NULL THEN 1 END WHERE id = ?1",
      "DELETE FROM entries WHERE id = ?1",
      "UPDATE entries SET status = CASE WHEN status = 'sealed' THEN 'draft' ELSE 'sealed' END, "
      "unlock_at = coalesce(unlock_at, 1700000000000) WHERE id = ?1 AND kind = 'letter'",
      "UPDATE entries SET unlock_at = unlock_at + 86400000 * 3 * (abs(random()) % 3 - 1) WHERE id = ?1",
      "INSERT OR REPLACE INTO cloud_entry_map (local_id, remote_id, kind, withheld) "
      "SELECT id, 'remote-' || id, kind, 1 - coalesce((SELECT withheld FROM cloud_entry_map WHERE local_id = ?1), 0) "
      "FROM entries WHERE id = ?1",
      "INSERT OR IGNORE INTO entry_tags (entry_id, tag_id, display_name) SELECT ?1, id, upper(name) FROM tags "
      "ORDER BY random() LIMIT 1",
      "DELETE FROM entry_tags WHERE entry_id = ?1 AND tag_id = (SELECT min(tag_id) FROM entry_tags WHERE entry_id = ?1)",
      "UPDATE OR IGNORE entry_tags SET tag_id = (SELECT max(id) FROM tags) WHERE entry_id = ?1",
      "UPDATE entry_tags SET display_name = '  ' || display_name WHERE entry_id = ?1",
  };
  for (int round = 0; round < 60; ++round) {
    const std::string& write = writes[static_cast<std::size_t>(round) % writes.size()];
    ASSERT_TRUE(sql::execute(conn(), write, some_id())) << write << ": " << conn().error_text();
    if (round % 20 == 19) {
      // A tag removed with its last links, and a new one taking its id.
      exec("DELETE FROM entry_tags WHERE tag_id = (SELECT max(id) FROM tags)");
      exec("DELETE FROM tags WHERE id = (SELECT max(id) FROM tags)");
      exec("INSERT INTO tags (name, created_at) VALUES ('new " + std::to_string(round) + "', 0)");
    }
    compare("round " + std::to_string(round) + ": " + write);
  }
}

// A row with a dimension outside the catalogue (only possible without foreign keys) is still counted as future,
// through the grouping statement.
TEST_F(FastPaths, TimelineCountsAForeignDimensionAsFuture) {
  exec("PRAGMA foreign_keys = OFF");
  exec("INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) VALUES ('odd', 'elsewhere', "
       "'thought', 1700000000000, 0, 0)");
  TimelineBucketQuery query;
  query.granularity = "year";
  query.tz_offset_minutes = 0;
  auto buckets = timeline_buckets_query(conn(), query);
  ASSERT_TRUE(buckets) << buckets.error().display();
  ASSERT_EQ(buckets->size(), 1u);
  EXPECT_EQ((*buckets)[0].key, "2023");
  EXPECT_EQ((*buckets)[0].counts.future, 1);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

std::string search_answer(sql::Connection& conn, const std::filesystem::path& dir, const SearchQuery& query,
                          SearchRoad road) {
  auto hits = search_entries(conn, dir, query, kNow, road);
  EXPECT_TRUE(hits) << hits.error().display();
  return hits ? serialize_search_hits(*hits).dump() : std::string();
}

// Terms of one and two characters answered through the trigram terms and the kept key ends and tails must give the
// hits of the full scan, term for term, for whole pages and short ones, also after writes through the connection,
// a rolled-back write, a commit of another connection, and for a term so common that the search reads every row instead.
TEST_F(FastPaths, ShortSearchTermsEqualTheFullScan) {
  std::mt19937_64 rng(11);
  fill(rng, 400);
  // Keys that end in a pair, keys of exactly two characters, U+0000 inside and at the end, a pair split by U+0000,
  // letters whose lower case is two characters, and a pair only in a tag.
  // A character repeated at the end.
  const std::vector<std::string> bodies = {"旅行", "去旅行", std::string("旅\0行", 7), std::string("旅行\0", 7),
                                           std::string("a\0旅行", 8), "İ", "end with 12", "x", "", "ΣΟ",
                                           "行行行"};
  for (std::size_t n = 0; n < bodies.size(); ++n) {
    ASSERT_TRUE(sql::execute(conn(),
                             "INSERT INTO entries (id, dimension, kind, title, body, body_text, occurred_at, created_at, "
                             "updated_at) VALUES (?1, 'past', 'memory', ?2, ?3, ?3, ?4, ?4, ?4)",
                             "edge-" + std::to_string(n), n % 2 == 0 ? std::string("行") : std::string("旅行 ok"),
                             bodies[n], kNow - static_cast<std::int64_t>(n) * kDay))
        << conn().error_text();
  }
  ASSERT_TRUE(sql::execute(conn(),
                           "INSERT INTO entry_tags (entry_id, tag_id, display_name) SELECT 'edge-8', id, name FROM "
                           "tags WHERE name = '家'"));
  const std::vector<std::string> texts = {"旅行", "行", "WO", "rd", "ti", "12", "le 旅行", "i̇", "σο", "οφ", "ΙΑ", "家",
                                          "ße", "旅行 w", "旅行 zz", "行旅", "e 1", "ok", "k", "旅行 rd", "xx", "z0", "z1", "z2", "z3",
                                          "z4", "z5", "e", "a", "x", "行 k", "行行", "行 行", "ß"};
  std::uniform_int_distribution<int> pick(0, 999);
  auto compare_all = [&](const std::string& when) {
    for (const std::string& text : texts) {
      SearchQuery query;
      query.text = text;
      // A short page stops the bounded read early: the rows left unread must not have belonged on it.
      query.limit = Json(pick(rng) < 500 ? 100 : 1 + pick(rng) % 5);
      if (pick(rng) < 200) query.dimension = "past";
      if (pick(rng) < 150) query.from = kNow - 200 * kDay;
      const std::string fast = search_answer(conn(), dir.path(), query, SearchRoad::Indexed);
      const std::string plain = search_answer(conn(), dir.path(), query, SearchRoad::FullScan);
      ASSERT_EQ(fast, plain) << when << ": " << text;
    }
  };
  compare_all("first use");

  // Writes through the connection: bodies that now end in a pair, trashed, restored and deleted entries, tags.
  for (int round = 0; round < 6; ++round) {
    const std::string id = "id-" + std::to_string(pick(rng) % 400);
    ASSERT_TRUE(sql::execute(conn(), "UPDATE entries SET body_text = body_text || ?2 WHERE id = ?1", id,
                             std::string(round % 2 == 0 ? "。旅行" : " wo")));
    ASSERT_TRUE(sql::execute(conn(), "UPDATE entries SET deleted_at = CASE WHEN deleted_at IS NULL THEN ?2 END "
                                     "WHERE id = ?1", "id-" + std::to_string(pick(rng) % 400), kNow - kDay));
    ASSERT_TRUE(sql::execute(conn(), "DELETE FROM entries WHERE id = ?1", "id-" + std::to_string(pick(rng) % 400)));
    ASSERT_TRUE(sql::execute(conn(), "UPDATE entry_tags SET display_name = '旅行' WHERE entry_id = ?1", id));
    // A pair that no other key holds, at the end of a title: only the key ends can name this row.
    ASSERT_TRUE(sql::execute(conn(), "UPDATE entries SET title = 'note z' || ?2 WHERE id = ?1",
                             "id-" + std::to_string(pick(rng) % 400), std::int64_t{round}));
    compare_all("after writes, round " + std::to_string(round));
  }

  // A write rolled back: the key ends are those of what was committed.
  exec("BEGIN");
  exec("UPDATE entries SET body_text = '行旅行' WHERE id = 'edge-0'");
  exec("ROLLBACK");
  compare_all("after a rollback");

  // Another connection commits.
  {
    auto other = sql::Connection::open(dir.path() / kDatabaseFileName);
    ASSERT_TRUE(other);
    ASSERT_TRUE(register_journal_functions(*other));
    ASSERT_TRUE(other->exec("UPDATE entries SET body_text = 'zz旅行' WHERE id = 'edge-2'"));
  }
  compare_all("after another connection's commit");
}

// Renamed, merged and deleted tags leave their entries' search rows as they were (listed as stale); every search,
// by either road, must answer what it answers once those rows are written again from what the entries hold now:
// new spellings found, old and deleted ones not, meta texts behind the tags still found, snippets of the current text.
TEST_F(FastPaths, SearchesOverChangedTagsEqualARewrittenIndex) {
  std::mt19937_64 rng(23);
  fill(rng, 300);
  exec("UPDATE entries SET meta = json_object('place', 'Köln ' || seq) WHERE seq % 5 = 0");
  ManualClock clock(kNow);
  ASSERT_TRUE(rename_tag_tx(conn(), "travel", "Wanderlust", clock));
  ASSERT_TRUE(rename_tag_tx(conn(), "straße", "STRASSE", clock));  // the same key: only the spelling changes
  ASSERT_TRUE(rename_tag_tx(conn(), "σοφια", "work", clock));       // merged into an existing tag
  ASSERT_TRUE(delete_tag_tx(conn(), "家", clock));
  ASSERT_GT(sql::query_int(conn(), "SELECT count(*) FROM entries_fts_stale").value_or(0), 50);

  const std::vector<std::string> texts = {"travel", "wanderlust", "lust", "wa", "w", "straße", "strasse", "ss",
                                          "σοφια", "σο", "work", "家", "köln", "öl", "köln 1", "wanderlust köln",
                                          "word", "旅行", "wo", "travel word", "t"};
  std::vector<std::string> before;
  for (const std::string& text : texts) {
    for (const SearchRoad road : {SearchRoad::Indexed, SearchRoad::FullScan}) {
      SearchQuery query;
      query.text = text;
      query.limit = Json(text.size() % 2 == 0 ? 100 : 3);
      before.push_back(search_answer(conn(), dir.path(), query, road));
    }
  }
  EXPECT_NE(before[2], "[]") << "wanderlust";
  EXPECT_EQ(before[0], before[1]);

  exec("INSERT INTO entries_fts_refresh (seq) SELECT seq FROM entries_fts_stale");
  ASSERT_EQ(sql::query_int(conn(), "SELECT count(*) FROM entries_fts_stale").value_or(-1), 0);
  for (std::size_t n = 0; n < texts.size(); ++n) {
    SearchQuery query;
    query.text = texts[n];
    query.limit = Json(texts[n].size() % 2 == 0 ? 100 : 3);
    const std::string rewritten = search_answer(conn(), dir.path(), query, SearchRoad::FullScan);
    EXPECT_EQ(before[2 * n], rewritten) << "indexed road: " << texts[n];
    EXPECT_EQ(before[2 * n + 1], rewritten) << "full scan: " << texts[n];
  }
}

}  // namespace
}  // namespace tw
