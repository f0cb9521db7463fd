// list_entries through the dispatcher, and the cursor text on its own.
#include "commands/list_entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_fixture.hpp"

namespace tw {
namespace {

using test::error_json;

// The fixture's helpers build command arguments by pasting text, so every query or input passed in
// must already be a valid JSON fragment, and nothing in it is escaped.
class ListEntries : public test::CommandFixture {
 protected:
  // Sends the input text as the "input" member of create_entry and returns the new entry's id.
  std::string create(const std::string& input) { return ok("create_entry", R"({"input":)" + input + "}")["id"]; }
  // Builds the smallest input with just a kind and an occurredAt. The kind goes in unescaped, so
  // it must not contain a quote.
  std::string create_at(std::string_view kind, std::int64_t occurred_at) {
    return create(R"({"kind":")" + std::string(kind) + R"(","occurredAt":)" + std::to_string(occurred_at) + "}");
  }

  // Puts the query text in as the "query" member. Passing "null" sends an explicit null query,
  // which DefaultQueryAndPageSizes checks behaves like a missing one.
  OrderedJson list(const std::string& query) { return ok("list_entries", R"({"query":)" + query + "}"); }
  std::vector<std::string> ids(const std::string& query) { return ids_of(list(query)); }
  // Collects the item ids in page order, so comparisons check the order as well as the set.
  static std::vector<std::string> ids_of(const OrderedJson& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["id"]);
    return out;
  }
  std::string list_failure(const std::string& query) { return failure("list_entries", R"({"query":)" + query + "}"); }

  // Every page of a query, followed through its cursors.
  std::vector<std::string> walk(const std::string& filters, int limit) {
    std::vector<std::string> out;
    std::string cursor;
    // Stops after 100 pages, so a cursor chain that never ends fails the test instead of looping.
    // The first request sends an empty cursor, which DefaultQueryAndPageSizes shows counts as no
    // cursor.
    for (int pages = 0; pages < 100; ++pages) {
      // The filters go in before "limit", so a non-empty filter must end with a comma, as in
      // "order":"asc",.
      const OrderedJson page = list(R"({)" + filters + R"("limit":)" + std::to_string(limit) + R"(,"cursor":")" +
                                    cursor + R"("})");
      EXPECT_LE(page["items"].size(), static_cast<std::size_t>(limit));
      for (const auto& id : ids_of(page)) out.push_back(id);
      // A null nextCursor marks the last page and ends the walk.
      if (page["nextCursor"].is_null()) return out;
      cursor = page["nextCursor"];
    }
    // This is reached only when 100 pages went by without a null nextCursor.
    ADD_FAILURE() << "paging did not end";
    return out;
  }

  // Quotes an id for pasted SQL. The id is not escaped, so it must not contain a quote.
  std::string sql_id(const std::string& id) { return "'" + id + "'"; }
};

// The cursor text is the order letter, occurred_at and seq, joined by dots. It only parses against
// the order it was made for.
TEST(Cursor, FormatAndParse) {
  // Without a row there is no last position, so there is no cursor.
  EXPECT_EQ(format_cursor(nullptr, ListOrder::Desc), std::nullopt);
  EntryRow row;
  row.occurred_at = 900;
  row.seq = 42;
  EXPECT_EQ(format_cursor(&row, ListOrder::Desc), "d.900.42");
  row.occurred_at = -5;
  EXPECT_EQ(format_cursor(&row, ListOrder::Asc), "a.-5.42");
  EXPECT_EQ(parse_cursor("a.-5.42", ListOrder::Asc), (CursorPosition{-5, 42}));
  // A leading plus is taken on occurred_at. The refused list below shows that seq takes no sign.
  EXPECT_EQ(parse_cursor("d.+7.0", ListOrder::Desc), (CursorPosition{7, 0}));
  // The full int64 range round-trips at both ends.
  EXPECT_EQ(parse_cursor("d.-9223372036854775808.9223372036854775807", ListOrder::Desc),
            (CursorPosition{INT64_MIN, INT64_MAX}));

  // Each of these is refused: a letter for the other order, too few or too many parts, empty
  // parts, a sign on seq, doubled signs, non-digits, spaces, an upper-case letter, values one past
  // INT64_MAX, a doubled letter, empty text and hex.
  const char* refused[] = {"a.900.42",   "d.900",     "d.900.42.1", "d..42",   "d.900.",   "d.900.+42",
                           "d.900.-42",  "d.9x.42",   "d.+-9.42",   "d.--9.42", "d. 900.42", "D.900.42",
                           "d.9223372036854775808.1", "d.1.9223372036854775808", "dd.1.1",   "",  "d.0x10.1"};
  // All of these are parsed for Desc, so "a.900.42" fails only because of its order letter.
  for (const char* text : refused) EXPECT_EQ(parse_cursor(text, ListOrder::Desc), std::nullopt) << text;
}

TEST_F(ListEntries, PagesAcrossTiesNeitherLoseNorRepeat) {
  // Five entries share one instant, so every page boundary falls inside the tie at some page size.
  std::vector<std::string> by_seq;  // creation order is seq order
  // Each entry created later gets a higher seq, and seq breaks ties in occurred_at.
  by_seq.push_back(create_at("thought", 1000));
  for (int i = 0; i < 5; ++i) by_seq.push_back(create_at("thought", 2000));
  by_seq.push_back(create_at("thought", 3000));
  // Ascending order sorts by occurred_at and then seq. Descending is the exact reverse, so inside
  // the tie at 2000 a higher seq comes first.
  const std::vector<std::string> asc = {by_seq[0], by_seq[1], by_seq[2], by_seq[3], by_seq[4], by_seq[5], by_seq[6]};
  const std::vector<std::string> desc(asc.rbegin(), asc.rend());

  // With no order given, the list is descending.
  EXPECT_EQ(ids("{}"), desc);
  EXPECT_EQ(ids(R"({"order":"asc"})"), asc);
  // Limits 1 to 8 cover pages smaller than, equal to and larger than the seven entries. Every
  // split point inside the five-way tie is therefore hit.
  for (int limit = 1; limit <= 8; ++limit) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(walk("", limit), desc);
    EXPECT_EQ(walk(R"("order":"asc",)", limit), asc);
  }

  // The cursor names the last entry's position; a page that ends exactly at the last entry has none.
  const OrderedJson first = list(R"({"limit":2})");
  // count returns the first column of a one-value query; here it is the seq of desc[1], the last
  // entry on a two-item page.
  const std::int64_t seq = count("SELECT seq FROM entries WHERE id = " + sql_id(desc[1]));
  // desc[1] sits in the tie at 2000, so the cursor is "d.2000." followed by its seq.
  EXPECT_EQ(first["nextCursor"], "d.2000." + std::to_string(seq));
  // Seven entries fill a limit-7 page exactly, and that page has no next cursor.
  EXPECT_TRUE(list(R"({"limit":7})")["nextCursor"].is_null());

  // Entries added before and removed after the cursor's position change nothing of what follows it.
  create_at("thought", 2500);
  // The new entry at 2500 and the deleted desc[0] both lie before position (2000, seq of desc[1])
  // in descending order.
  exec("DELETE FROM entries WHERE id = " + sql_id(desc[0]));
  // The next three after the cursor are the rest of the tie, desc[2] to desc[4]. The page stops
  // before the entry at 1000.
  const OrderedJson second = list(R"({"limit":3,"cursor":")" + first["nextCursor"].get<std::string>() + R"("})");
  EXPECT_EQ(ids_of(second), (std::vector<std::string>{desc[2], desc[3], desc[4]}));
}

TEST_F(ListEntries, DefaultQueryAndPageSizes) {
  // This makes 51 entries at 1000 through 1050, one more than a default page.
  for (int i = 0; i < 51; ++i) create_at("thought", 1000 + i);
  // A call with no "query" member sets the baseline. A null query, an empty one, and a null limit
  // with an empty cursor must all give the same answer.
  const OrderedJson missing = ok("list_entries", "{}");
  EXPECT_EQ(missing, list("null"));
  EXPECT_EQ(missing, list("{}"));
  EXPECT_EQ(missing, list(R"({"limit":null,"cursor":""})"));
  // The default page size is 50.
  ASSERT_EQ(missing["items"].size(), 50u);
  // In descending order the newest entry, at 1050, comes first.
  EXPECT_EQ(missing["items"][0]["occurredAt"], 1050);
  // The default page's cursor leads to the one entry left, at 1000, and nothing after it.
  const OrderedJson second = list(R"({"cursor":")" + missing["nextCursor"].get<std::string>() + R"("})");
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["occurredAt"], 1000);
  EXPECT_TRUE(second["nextCursor"].is_null());
  // 200 is the largest limit allowed, so all 51 entries fit on one page.
  EXPECT_EQ(list(R"({"limit":200})")["items"].size(), 51u);

  exec("DELETE FROM entries WHERE occurred_at = 1000");
  EXPECT_TRUE(list("{}")["nextCursor"].is_null());  // exactly 50

  const std::string bad_limit = error_json("INVALID_INPUT", "limit must be an integer 1..200");
  // Only JSON integers from 1 to 200 are taken. Whole-valued floats like 20.0 and 2e1, strings,
  // booleans, arrays, objects and a value past int64 are all refused with the same message.
  for (const char* limit : {"0", "-1", "201", "20.0", "2e1", "\"5\"", "true", "[]", "{}", "18446744073709551615"}) {
    EXPECT_EQ(list_failure(std::string(R"({"limit":)") + limit + "}"), bad_limit) << limit;
  }
}

TEST_F(ListEntries, EveryFilter) {
  // The starred memory at 1000 carries the tag "Work" with an upper-case letter.
  const std::string memory = create(R"({"kind":"memory","occurredAt":1000,"starred":true,"tags":["Work"]})");
  // Only journal pages carry a local day; this one is moved between the others.
  const std::string journal =
      ok("get_or_create_journal", R"({"input":{"localDate":"2024-01-02","tzOffsetMinutes":0}})")["id"];
  // The dream is top-level and is the parent of the goal below.
  const std::string dream = create(R"({"kind":"dream","occurredAt":3000})");
  // The goal's "ÄRGER" tag exercises the Unicode-aware lower-casing that the ärger case relies on.
  const std::string goal = create(R"({"kind":"goal","occurredAt":4000,"status":"done","parentId":")" + dream +
                                  R"(","tags":["work","ÄRGER"]})");
  // This moment is trashed below. It also carries "Work", to show the tag filter works in the
  // trash.
  const std::string trashed = create(R"({"kind":"moment","occurredAt":5000,"tags":["Work"]})");
  // Moving the journal page to 2000 gives the ascending order memory 1000, journal 2000, dream
  // 3000, goal 4000.
  exec("UPDATE entries SET occurred_at = 2000 WHERE id = " + sql_id(journal));
  // From here on the trashed entry appears only with "deleted":true.
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = " + sql_id(trashed));

  using Ids = std::vector<std::string>;
  // The default query lists every untrashed entry, newest first.
  const Ids all = {goal, dream, journal, memory};
  struct Case {
    std::string query;
    Ids expected;
  };
  // These cases pin several rules. Empty kinds, status and tags arrays filter nothing. Several
  // tags must all match. from and to are inclusive, and the journal at 2000 passes both bounds. A
  // from after the to yields nothing. starred false takes entries that are not starred. An
  // explicit null parentId keeps only top-level entries. The array form lists all 13 members in
  // order, so its nulls for parentId still filter.
  const Case cases[] = {
      {"{}", all},
      {R"({"order":"asc"})", {memory, journal, dream, goal}},
      {R"({"dimension":"future"})", {goal, dream}},
      {R"({"dimension":"past"})", {memory}},
      {R"({"kinds":["memory","goal"]})", {goal, memory}},
      {R"({"kinds":[]})", all},
      {R"({"kinds":["nope"]})", {}},
      {R"({"status":["done","paused"]})", {goal}},
      {R"({"status":[]})", all},
      {R"({"starred":true})", {memory}},
      {R"({"starred":false})", {goal, dream, journal}},
      {R"({"parentId":null})", {dream, journal, memory}},
      {R"({"parentId":")" + dream + R"("})", {goal}},
      {R"({"from":2000})", {goal, dream, journal}},
      {R"({"to":2000})", {journal, memory}},
      {R"({"from":2000,"to":3000})", {dream, journal}},
      {R"({"from":3001,"to":2999})", {}},
      {R"({"localDate":"2024-01-02"})", {journal}},
      {R"({"tags":[]})", all},
      {R"({"tags":["work"]})", {goal, memory}},
      // Trimmed and compared by tw_lower: SQLite's own lower() and NOCASE leave "Ä" as it is.
      {R"({"tags":["  WORK\u3000"," ärger "]})", {goal}},
      {R"({"tags":["work","missing"]})", {}},
      {R"({"deleted":true})", {trashed}},
      {R"({"deleted":true,"tags":["work"]})", {trashed}},
      {R"({"deleted":false})", all},
      {R"({"dimension":"future","kinds":["goal","dream"],"status":["done"],"starred":false,"tags":["work"],)"
       R"("parentId":")" + dream + R"(","from":4000,"to":4000})",
       {goal}},
      // The array form, in member order; there the null parentId selects top-level entries, so the goal (a
      // child of the dream) is left out.
      {R"([null,null,null,null,null,null,null,null,null,"asc",null,null,null])", {memory, journal, dream}},
      {R"([null,["journal","goal"],null,null,null,null,null,null,null,null,null,null,null])", {journal}},
      {R"(["future",null,null,null,null,null,null,null,null,null,null,null,null])", {dream}},
      {R"(["future",null,null,null,null,")" + dream + R"(",null,null,null,null,null,null,null])", {goal}},
  };
  // Each case compares the ids in order, so ordering under every filter is checked.
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.expected) << c.query;

  // Trashed items in the list carry their deletedAt.
  const OrderedJson trash = list(R"({"deleted":true})");
  EXPECT_EQ(trash["items"][0]["deletedAt"], kStart);
}

TEST_F(ListEntries, TagFilterLeavesLockedEntriesOut) {
  // The letter unlocks 60,000 after kStart on the fixture clock.
  const std::int64_t unlock = kStart + 60'000;
  const std::string letter = create(R"({"kind":"letter","status":"sealed","unlockAt":)" + std::to_string(unlock) +
                                    R"(,"tags":["Secret"]})");
  // The dream is made locked below through a withheld row in cloud_entry_map, not by any unlock
  // time.
  const std::string withheld = create(R"({"kind":"dream","occurredAt":1,"tags":["Secret"]})");
  // The goal has the same tag and nothing locking it.
  const std::string open = create(R"({"kind":"goal","occurredAt":0,"tags":["Secret"]})");
  // withheld = 1 marks the local dream as held back by the cloud.
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, withheld) VALUES ('r1', " + sql_id(withheld) +
       ", 'dream', 1)");

  // Without a tag filter the locked entries are listed, masked.
  const OrderedJson future = list(R"({"dimension":"future"})");
  // Without a tag filter, the future dimension lists all three.
  EXPECT_EQ(ids_of(future), (std::vector<std::string>{letter, withheld, open}));
  // The locked letter is listed but masked: sealed is true and its tags read as empty.
  EXPECT_EQ(future["items"][0]["sealed"], true);
  EXPECT_EQ(future["items"][0]["tags"], OrderedJson::array());
  // The withheld dream's tags are masked in the same way.
  EXPECT_EQ(future["items"][1]["tags"], OrderedJson::array());

  // With the tag filter, both locked entries drop out, even though their stored tags match.
  EXPECT_EQ(ids(R"({"tags":["secret"]})"), std::vector<std::string>{open});
  // From the unlock instant the letter matches the tag. The withheld dream stays out whatever the
  // time.
  clock.set(unlock);
  EXPECT_EQ(ids(R"({"tags":["secret"]})"), (std::vector<std::string>{letter, open}));
}

// A list carries at most 500 characters of a title (a pasted title of megabytes once held the first page for
// minutes); the entry's own answer carries it whole.
TEST_F(ListEntries, TitlesAreBoundedInListsOnly) {
  // Concatenates a piece the given number of times. It is used to build titles of exact lengths.
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string title;
    std::string listed;
  };
  // The bound counts code points, not bytes or UTF-16 units. 500 three-byte "字" stay whole, and
  // 501 become 500 plus an ellipsis. 499 emoji plus "ab" is 501 code points, so it is cut to 499
  // emoji, "a" and an ellipsis. Six-character "title " repeated 83 times is 498 characters, and
  // "ti" makes 500.
  const std::vector<Case> cases = {
      {repeat("a", 500), repeat("a", 500)},
      {repeat("字", 500), repeat("字", 500)},
      {repeat("字", 501), repeat("字", 500) + "\u2026"},
      {repeat("😀", 499) + "ab", repeat("😀", 499) + "a\u2026"},
      {repeat("title ", 1 << 17) + "end", repeat("title ", 83) + "ti\u2026"},
  };
  // Each case gets a larger occurredAt, so a limit-1 descending page shows exactly the entry just
  // created.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = create(json_text(Json{{"kind", "thought"}, {"title", cases[i].title},
                                                 {"occurredAt", 1000 + static_cast<std::int64_t>(i)}}));
    const OrderedJson page = list(R"({"limit":1})");
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["id"], id);
    EXPECT_EQ(page["items"][0]["title"], cases[i].listed) << "case " << i;
    // get_entry returns the full stored title, however long.
    EXPECT_EQ(ok("get_entry", json_text(Json{{"id", id}}))["title"], cases[i].title) << "case " << i;
  }
}

TEST_F(ListEntries, Errors) {
  // There is one entry, at 1000, for the cursor cases at the end.
  create_at("thought", 1000);
  struct Case {
    const char* query;
    std::string error;
  };
  const std::string bad_cursor = error_json("INVALID_INPUT", "bad cursor for this query");
  // Order and dimension are matched case-sensitively, and a local date must exist on the calendar.
  // A cursor fails when its letter differs from the query's order, with "d" being the default, or
  // when its text is malformed.
  const Case cases[] = {
      {R"({"order":"DESC"})", error_json("INVALID_INPUT", "bad order: DESC")},
      {R"({"dimension":"Past"})", error_json("INVALID_INPUT", "bad dimension: Past")},
      {R"({"localDate":"2024-02-30"})", error_json("INVALID_INPUT", "bad local date: 2024-02-30")},
      {R"({"cursor":"a.1000.1"})", bad_cursor},
      {R"({"order":"asc","cursor":"d.1000.1"})", bad_cursor},
      {R"({"cursor":"d.1000"})", bad_cursor},
      {R"({"cursor":"d.1000.1.1"})", bad_cursor},
      {R"({"cursor":"d..1"})", bad_cursor},
      {R"({"cursor":"d.1000.+1"})", bad_cursor},
      // The first fault in check order wins.
      {R"({"limit":0,"order":"up","dimension":"x","localDate":"x","cursor":"x"})",
       error_json("INVALID_INPUT", "limit must be an integer 1..200")},
      {R"({"order":"up","dimension":"x","localDate":"x","cursor":"x"})", error_json("INVALID_INPUT", "bad order: up")},
      {R"({"dimension":"x","localDate":"x","cursor":"x"})", error_json("INVALID_INPUT", "bad dimension: x")},
      {R"({"localDate":"x","cursor":"x"})", error_json("INVALID_INPUT", "bad local date: x")},
      // Reading the record.
      {R"({"kind":["thought"]})",
       error_json("INVALID_INPUT",
                  "json: unknown field `kind`, expected one of `dimension`, `kinds`, `tags`, `status`, `starred`, "
                  "`parentId`, `from`, `to`, `localDate`, `order`, `limit`, `cursor`, `deleted`")},
      {R"({"from":1.5})", error_json("INVALID_INPUT", "json: invalid type: floating point `1.5`, expected i64")},
      {R"({"starred":1})", error_json("INVALID_INPUT", "json: invalid type: integer `1`, expected a boolean")},
      {R"({"parentId":5})", error_json("INVALID_INPUT", "json: invalid type: integer `5`, expected a string")},
      {R"(["past"])",
       error_json("INVALID_INPUT", "json: invalid length 1, expected struct ListEntriesQuery with 13 elements")},
      {R"("past")",
       error_json("INVALID_INPUT", "json: invalid type: string \"past\", expected struct ListEntriesQuery")},
  };
  for (const auto& c : cases) EXPECT_EQ(list_failure(c.query), c.error) << c.query;

  // A cursor from other filters but the same order is accepted and continues from its position.
  EXPECT_EQ(list(R"({"cursor":"d.1001.0","kinds":["thought"]})")["items"].size(), 1u);
  // The only entry sits at 1000 with a seq above 0, so in descending order it comes before (1000,
  // 0), and nothing is left after it.
  EXPECT_EQ(list(R"({"cursor":"d.1000.0"})")["items"].size(), 0u);
}

}  // namespace
}  // namespace tw
