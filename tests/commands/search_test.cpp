// search: terms, snippets, ranking, the sealed-letter markers and the query reader, through the dispatcher.
#include "commands/search.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "commands/command_fixture.hpp"

namespace tw {
namespace {

using test::error_json;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// --- Terms and snippets --------------------------------------------------------------------------------------

TEST(SearchTerms, SplitOnWhiteSpaceAndLowerPerCharacter) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\u3000\u00a0\u2029 ", {}},
      // Every listed White_Space separates; U+200B (not White_Space) does not.
      {"a\u0085b\u1680c\u200ad\u202fe\u205ff\u200bg", {"a", "b", "c", "d", "e", "f\u200bg"}},
      // İ becomes i + U+0307; capital sigma is always σ, also at the end of a word; repeats are kept.
      {"  İSTANBUL\tΟΔΟΣ　Apple apple ", {"i\u0307stanbul", "οδοσ", "apple", "apple"}},
      {"旅行 日记", {"旅行", "日记"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(search_terms(c.text), c.terms);
  }
}

struct SnippetCase {
  const char* name;
  std::string text;
  std::vector<std::string> terms;
  std::vector<SnippetPart> parts;
};

TEST(BuildSnippet, WindowMarksAndEllipses) {
  const std::string x10 = repeat("x", 10);
  const std::string ch126 = repeat("中", 126);
  const SnippetCase cases[] = {
      {"empty text", "", {"a"}, {}},
      {"stored case kept", "Apple pie", {"apple"}, {{"Apple", true}, {" pie", false}}},
      {"hit at 10 of 50: no ellipsis", x10 + "abc" + repeat("y", 37), {"abc"},
       {{x10, false}, {"abc", true}, {repeat("y", 37), false}}},
      // Characters, not bytes: hit at character 150 of 300 Chinese characters; window 126..221.
      {"hit at 150 of 300", repeat("中", 150) + "旅行" + repeat("中", 148), {"旅行"},
       {{"…", false}, {repeat("中", 24), false}, {"旅行", true}, {repeat("中", 70), false}, {"…", false}}},
      {"no occurrence: window from 0", repeat("z", 100), {"q"}, {{repeat("z", 96), false}, {"…", false}}},
      // The window is 0..96; "abcd" at 94 straddles the end and is flagged up to it; the one at 100 is not.
      {"straddling the end", "abcd" + repeat("z", 90) + "abcdzz" + "abcd", {"abcd"},
       {{"abcd", true}, {repeat("z", 90), false}, {"ab", true}, {"…", false}}},
      // İ lowers to two characters; an occurrence of either flags the one stored character.
      {"İ traced to its character", "xİy", {"i"}, {{"x", false}, {"İ", true}, {"y", false}}},
      {"ill-formed byte shown as U+FFFD", "a\xff" "bc", {"bc"}, {{"a\uFFFD", false}, {"bc", true}}},
      {"Σ matched as σ", "ΟΔΟΣ end", {"οδοσ"}, {{"ΟΔΟΣ", true}, {" end", false}}},
      // Non-overlapping occurrences per term, every term marked, adjacent flags merged into one run.
      {"several terms", "aaaa-bc", {"aa", "-b"}, {{"aaaa-b", true}, {"c", false}}},
      {"first hit over all terms", ch126 + "b" + ch126 + "a", {"a", "b"},
       {{"…", false}, {repeat("中", 24), false}, {"b", true}, {repeat("中", 71), false}, {"…", false}}},
  };
  for (const SnippetCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_snippet(c.text, c.terms), c.parts);
  }
}

// --- The command ---------------------------------------------------------------------------------------------

class Search : public test::CommandFixture {
 protected:
  // Creates an entry from the members of its input (JSON object text without braces) and answers its id.
  std::string create(std::string_view members) {
    return ok("create_entry", R"({"input":{)" + std::string(members) + "}}")["id"];
  }
  std::string thought(std::string_view title, std::string_view body = "", std::int64_t occurred_at = kStart) {
    OrderedJson input = OrderedJson::object();
    input["kind"] = "thought";
    input["title"] = std::string(title);
    input["body"] = std::string(body);
    input["occurredAt"] = occurred_at;
    return ok("create_entry", json_text(OrderedJson{{"input", input}}))["id"];
  }
  Answer search_call(const OrderedJson& query) { return call("search", json_text(OrderedJson{{"query", query}})); }
  OrderedJson search(const OrderedJson& query) {
    const Answer answer = search_call(query);
    EXPECT_TRUE(answer.resolved) << answer.json;
    auto value = parse_ordered_json(answer.json);
    return value ? *value : OrderedJson();
  }
  OrderedJson search_text(std::string_view text) { return search(OrderedJson{{"text", std::string(text)}}); }
  // The ids of the hits, in order.
  std::vector<std::string> ids(std::string_view text) { return ids_of(search_text(text)); }
  static std::vector<std::string> ids_of(const OrderedJson& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit["entry"]["id"]);
    return out;
  }
};

TEST_F(Search, CaseInsensitiveTitleHitWithSnippetAndFloatScore) {
  const std::string id = thought("Apple harvest", "nothing here");
  thought("pear", "banana");
  for (const char* text : {"apple", "APPLE", "aPpLe"}) {
    SCOPED_TRACE(text);
    const Answer answer = search_call(OrderedJson{{"text", text}});
    ASSERT_TRUE(answer.resolved) << answer.json;
    const auto hits = parse_ordered_json(answer.json);
    ASSERT_EQ(hits->size(), 1U);
    const OrderedJson& hit = (*hits)[0];
    std::vector<std::string> keys;
    for (const auto& item : hit.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"entry", "field", "snippet", "score"}));
    EXPECT_EQ(hit["entry"]["id"], id);
    EXPECT_EQ(hit["entry"]["excerpt"], "nothing here");
    EXPECT_EQ(hit["field"], "title");
    EXPECT_EQ(json_text(hit["snippet"]), R"([{"text":"Apple","hit":true},{"text":" harvest","hit":false}])");
    EXPECT_NE(answer.json.find(R"("score":3.0})"), std::string::npos) << answer.json;
  }
}

// The search reads on the journal's read connection, holding neither the connection mutex nor the write lock: a
// write made while a search is inside its read transaction on another thread commits and answers, and the search
// then answers from the snapshot it started with.
TEST_F(Search, AWriteWaitsForNoSearch) {
  const std::string before = thought("旅行 before");
  // The read connection has read the schema already, so the gate below parks the search in its own snapshot.
  ASSERT_EQ(ids("旅行"), std::vector<std::string>{before});
  std::shared_ptr<ReadConnection> reader;
  {
    auto guard = lock_connection(db());
    ASSERT_TRUE(guard) << guard.error().display();
    reader = guard->slot().reader;
  }
  ASSERT_TRUE(reader);
  // Parks the search inside its read transaction until the test lets it go.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    sqlite3* conn = nullptr;
    bool parked = false;
    bool go = false;
  } gate;
  auto park = [](void* opaque) -> int {
    auto* g = static_cast<Gate*>(opaque);
    if (sqlite3_txn_state(g->conn, "main") != SQLITE_TXN_READ) return 0;
    std::unique_lock lock(g->mutex);
    g->parked = true;
    g->changed.notify_all();
    g->changed.wait(lock, [&] { return g->go; });
    return 0;
  };
  auto set_handler = [&](bool on) {
    auto held = reader->hold();
    ASSERT_TRUE(held) << held.error().display();
    gate.conn = held->conn().handle();
    sqlite3_progress_handler(gate.conn, on ? 1 : 0, on ? +park : nullptr, on ? &gate : nullptr);
  };
  set_handler(true);
  auto release = [&] {
    std::lock_guard lock(gate.mutex);
    gate.go = true;
    gate.changed.notify_all();
  };

  std::promise<Answer> searched;
  auto search_answer = searched.get_future();
  dispatch_command(app, "search", CallArgs{*parse_json(R"({"query":{"text":"旅行"}})"), false},
                   Responder([&](Answer a) { searched.set_value(std::move(a)); }));
  bool parked = false;
  {
    std::unique_lock lock(gate.mutex);
    parked = gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.parked; });
  }
  if (!parked) {
    release();
    (void)search_answer.get();
    FAIL() << "the search never read";
  }

  std::promise<Answer> written;
  auto write_answer = written.get_future();
  dispatch_command(app, "create_entry",
                   CallArgs{*parse_json(R"({"input":{"kind":"thought","title":"旅行 during"}})"), false},
                   Responder([&](Answer a) { written.set_value(std::move(a)); }));
  const bool write_answered = write_answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool search_still_reading = search_answer.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  release();
  const Answer write = write_answer.get();
  const Answer answer = search_answer.get();
  set_handler(false);
  EXPECT_TRUE(write_answered) << "the write waited for the search";
  EXPECT_TRUE(write.resolved) << write.json;
  EXPECT_TRUE(search_still_reading);
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(ids_of(*parse_ordered_json(answer.json)), std::vector<std::string>{before});
  EXPECT_EQ(ids("旅行").size(), 2U);
}

TEST_F(Search, UnicodeLowerCaseMappingOfTermsAndTexts) {
  const std::string istanbul = thought("İstanbul notes");
  const std::string road = thought("ΟΔΟΣ");
  EXPECT_EQ(ids("İSTANBUL"), std::vector<std::string>{istanbul});
  EXPECT_EQ(ids("i\u0307stanbul"), std::vector<std::string>{istanbul});
  // No context rule: both the text's and the term's final capital sigma are σ, never ς.
  EXPECT_EQ(ids("οδοσ"), std::vector<std::string>{road});
  EXPECT_EQ(ids("ΟΔΟΣ"), std::vector<std::string>{road});
  EXPECT_TRUE(ids("οδος").empty());
  EXPECT_EQ(ids("Σ"), std::vector<std::string>{road});  // a short term, through instr
}

TEST_F(Search, ChineseShortAndLongTermsCombine) {
  const std::string trip = thought("", "去年的旅行日记");
  const std::string only_trip = thought("", "旅行");
  const std::string diary = thought("", "日记本");
  EXPECT_EQ(ids("旅行"), (std::vector<std::string>{only_trip, trip}));  // instr; equal scores, larger seq first
  EXPECT_EQ(ids("旅行日"), std::vector<std::string>{trip});             // MATCH
  EXPECT_EQ(ids("记"), (std::vector<std::string>{diary, trip}));
  EXPECT_EQ(ids("旅行 日记本"), std::vector<std::string>{});  // every term must occur in the entry
  EXPECT_EQ(ids("日记 去年的"), std::vector<std::string>{trip});
  const OrderedJson hit = search_text("旅行日")[0];
  EXPECT_EQ(hit["field"], "body");
  EXPECT_EQ(json_text(hit["snippet"]),
            R"([{"text":"去年的","hit":false},{"text":"旅行日","hit":true},{"text":"记","hit":false}])");
}

TEST_F(Search, TagsAndMetaTextsMatchAsExtra) {
  const std::string id = create(R"("kind":"thought","title":"t","tags":["Reise","家庭"],"meta":{"place":"Köln","n":7})");
  for (const char* text : {"reise", "家庭", "KÖLN"}) {
    SCOPED_TRACE(text);
    const OrderedJson hits = search_text(text);
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_EQ(hits[0]["entry"]["id"], id);
    EXPECT_EQ(hits[0]["field"], "extra");
    EXPECT_EQ(hits[0]["score"], 1.0);
  }
  EXPECT_TRUE(ids("7").empty());  // only text values of meta are searched
}

TEST_F(Search, RenamedTagsAreFoundByTheirNewNameAndDeletedOnesByNone) {
  const std::string trip = create(R"("kind":"thought","title":"t","tags":["Reise","家庭"],"meta":{"place":"Köln"})");
  const std::string walk = create(R"("kind":"thought","title":"Reiseplan","tags":["Reise"])");
  ok("rename_tag", R"({"from":"reise","to":"Wanderung"})");
  ok("delete_tag", R"({"name":"家庭"})");
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"wanderung", {walk, trip}}, {"wa", {walk, trip}}, {"reise", {walk}}, {"reiseplan", {walk}},
      {"家庭", {}},                {"家", {}},           {"köln", {trip}},  {"wanderung köln", {trip}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> found = ids(c.text);
    std::ranges::sort(found);
    std::vector<std::string> expected = c.ids;
    std::ranges::sort(expected);
    EXPECT_EQ(found, expected);
  }
  const OrderedJson hits = search_text("wanderung");
  ASSERT_EQ(hits.size(), 2U);
  for (const auto& hit : hits) {
    EXPECT_EQ(hit["field"], "extra");
    const std::string snippet = json_text(hit["snippet"]);
    EXPECT_EQ(snippet, hit["entry"]["id"] == trip ? R"([{"text":"Wanderung","hit":true},{"text":" Köln","hit":false}])"
                                                  : R"([{"text":"Wanderung","hit":true}])");
  }
}

TEST_F(Search, ScoresAndOrder) {
  const std::string title_once = thought("kiwi", "", kStart);
  const std::string title_and_body = thought("kiwi", "kiwi and kiwi", kStart - 10);
  const OrderedJson hits = search_text("kiwi");
  ASSERT_EQ(hits.size(), 2U);
  EXPECT_EQ(hits[0]["entry"]["id"], title_and_body);
  EXPECT_EQ(hits[0]["score"], 5.0);
  EXPECT_EQ(hits[0]["field"], "title");
  EXPECT_EQ(hits[1]["score"], 3.0);
  EXPECT_EQ(search_text("kiwi kiwi")[0]["score"], 10.0);  // a repeated term counts again

  // Equal scores: the later occurred_at first, then the larger seq.
  const std::string older = thought("", "fig", kStart - 100);
  const std::string newer_first = thought("", "fig", kStart);
  const std::string newer_second = thought("", "fig", kStart);
  EXPECT_EQ(ids("fig"), (std::vector<std::string>{newer_second, newer_first, older}));
  // Non-overlapping occurrences: "aaaa" holds "aa" twice.
  thought("", "aaaa");
  EXPECT_EQ(search_text("aa")[0]["score"], 2.0);
}

TEST_F(Search, FiltersByDimensionKindsAndTime) {
  const std::string past = create(R"("kind":"experience","title":"plum","occurredAt":1000)");
  const std::string present = create(R"("kind":"thought","title":"plum","occurredAt":2000)");
  const std::string moment = create(R"("kind":"moment","title":"plum","occurredAt":3000)");
  struct Case {
    const char* query;
    std::vector<std::string> hits;
  };
  const Case cases[] = {
      {R"({"text":"plum"})", {moment, present, past}},
      {R"({"text":"plum","dimension":"past"})", {past}},
      {R"({"text":"plum","dimension":null,"kinds":[]})", {moment, present, past}},
      {R"({"text":"plum","kinds":["thought","moment","nope"]})", {moment, present}},
      {R"({"text":"plum","from":2000})", {moment, present}},
      {R"({"text":"plum","from":1000,"to":2000})", {present, past}},
      {R"({"text":"plum","dimension":"present","kinds":["thought"],"from":0,"to":5000})", {present}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids_of(search(*parse_ordered_json(c.query))), c.hits);
  }
}

TEST_F(Search, FtsSyntaxInTermsIsPlainText) {
  const std::string quoted = thought(R"(he said "hi" twice)");
  const std::string and_word = thought("cats AND dogs");
  const std::string candy = thought("candy");
  const std::string star = thought("star* rating");
  const std::string starfish = thought("starfish");
  const std::string caret = thought("^caret mark");
  const std::string plain_caret = thought("caret alone");
  const std::string near = thought("NEAR(x y) NOT z");
  const std::string column = thought("title_key:abc");
  struct Case {
    const char* text;
    std::vector<std::string> hits;
  };
  const Case cases[] = {
      {R"("hi")", {quoted}},
      {R"(said "hi")", {quoted}},
      {R"(")", {quoted}},  // a short term through instr
      {R"("hi" twice")", {}},
      {"AND", {candy, and_word}},  // the word itself, matched as a substring anywhere
      {"star*", {star}},
      {"*", {star}},
      {"^caret", {caret}},
      {"caret", {plain_caret, caret}},
      {"NEAR(x", {near}},
      {"NOT", {near}},
      {"OR", {}},
      {"title_key:abc", {column}},
      {"extra_key:abc", {}},
      {R"(" OR "")", {}},
      {R"(abc" OR "star)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Answer answer = search_call(OrderedJson{{"text", c.text}});
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(ids_of(*parse_ordered_json(answer.json)), c.hits);
  }
  // The quote stays part of the hit in the snippet.
  EXPECT_EQ(json_text(search_text(R"("HI")")[0]["snippet"]),
            R"([{"text":"he said ","hit":false},{"text":"\"hi\"","hit":true},{"text":" twice","hit":false}])");
}

TEST_F(Search, SealedLetterBodyAndTagsStayOutUntilUnlock) {
  const std::int64_t unlock = kStart + 1000;
  const std::string letter = create(R"("kind":"letter","title":"Dear future","body":"secret plans","status":"sealed",)"
                                    R"("tags":["hidden-tag"],"unlockAt":)" +
                                    std::to_string(unlock));
  for (const char* text : {"secret", "plans", "se", "hidden-tag", "future secret"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(ids(text).empty());
  }
  // Found by its title, redacted, and nothing of the body in the whole reply.
  const Answer answer = search_call(OrderedJson{{"text", "dear"}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(answer.json.find("secret"), std::string::npos) << answer.json;
  EXPECT_EQ(answer.json.find("hidden"), std::string::npos) << answer.json;
  const OrderedJson hit = (*parse_ordered_json(answer.json))[0];
  EXPECT_EQ(hit["entry"]["id"], letter);
  EXPECT_EQ(hit["entry"]["sealed"], true);
  EXPECT_EQ(hit["field"], "title");
  EXPECT_EQ(hit["score"], 3.0);
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE unsealed_at IS NOT NULL"), 0);

  // At the unlock time the next search refreshes the marker first and finds the body.
  clock.set(unlock);
  const OrderedJson opened = search_text("SECRET");
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_EQ(opened[0]["field"], "body");
  EXPECT_EQ(opened[0]["entry"]["sealed"], false);
  EXPECT_EQ(json_text(opened[0]["snippet"]), R"([{"text":"secret","hit":true},{"text":" plans","hit":false}])");
  EXPECT_EQ(ids("hidden-tag"), std::vector<std::string>{letter});
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE unsealed_at = " + std::to_string(unlock)), 1);

  // A clock set back before the unlock time takes the marker away again.
  clock.set(unlock - 1);
  EXPECT_TRUE(ids("secret").empty());
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE unsealed_at IS NOT NULL"), 0);

  // An empty search refreshes nothing.
  clock.set(unlock);
  EXPECT_TRUE(search_text(" ").empty());
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE unsealed_at IS NOT NULL"), 0);
}

TEST_F(Search, TrashedEntriesAreNeverFound) {
  const std::string kept = thought("mango");
  const std::string trashed = thought("mango");
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + trashed + "'");
  EXPECT_EQ(ids("mango"), std::vector<std::string>{kept});
  EXPECT_EQ(ids("ma"), std::vector<std::string>{kept});
  // Past the expiry the purge in front of the search removes it for good; the search still answers.
  clock.advance(31LL * 86'400'000);
  EXPECT_EQ(ids("mango"), std::vector<std::string>{kept});
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 1);
}

TEST_F(Search, Limits) {
  for (int i = 0; i < 101; ++i) thought("lime", "", kStart - i);
  struct Case {
    const char* query;
    std::size_t hits;
  };
  const Case accepted[] = {
      {R"({"text":"lime"})", 30},
      {R"({"text":"lime","limit":null})", 30},
      {R"({"text":"lime","limit":1})", 1},
      {R"({"text":"lime","limit":100})", 100},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(search(*parse_ordered_json(c.query)).size(), c.hits);
  }
  EXPECT_EQ(search(*parse_ordered_json(R"({"text":"lime","limit":2})"))[1]["entry"]["occurredAt"], kStart - 1);

  const std::string limit_error = error_json("INVALID_INPUT", "limit must be an integer 1..100");
  for (const char* limit : {"0", "101", "-1", "30.0", "\"30\"", "true", "[]", "{}"}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(failure("search", R"({"query":{"text":"lime","limit":)" + std::string(limit) + "}}"), limit_error);
  }
  // The limit is checked even when there is nothing to search for; the dimension is not.
  EXPECT_EQ(failure("search", R"({"query":{"text":"  ","limit":0}})"), limit_error);
  EXPECT_TRUE(search(*parse_ordered_json(R"({"text":" \u3000","dimension":"Past"})")).empty());
}

TEST_F(Search, InputErrors) {
  thought("lime");
  EXPECT_EQ(failure("search", R"({"query":{"text":"lime","dimension":"Past"}})"),
            error_json("INVALID_INPUT", "bad dimension: Past"));
  EXPECT_EQ(failure("search", R"({"query":{}})"), error_json("INVALID_INPUT", "json: missing field `text`"));
  for (const char* query : {R"({"text":"a","kind":"thought"})", R"({"text":"a","from":1.5})", R"({"text":5})",
                            R"({"text":"a","kinds":"thought"})", R"("lime")"}) {
    SCOPED_TRACE(query);
    const std::string error = failure("search", R"({"query":)" + std::string(query) + "}");
    EXPECT_EQ(error.rfind(R"({"code":"INVALID_INPUT","message":"json: )", 0), 0U) << error;
  }
  EXPECT_FALSE(call("search", "{}").resolved);
}

}  // namespace
}  // namespace tw
