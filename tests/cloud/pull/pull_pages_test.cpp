// The pages of one pull session and the acknowledgement of a pulled cursor against the loopback fake, its
// "sync_pull" and "ack_cursor" replies scripted: a whole session fetched in order, every page check that refuses
// a reply, the start over after an ended session, and the checkpoint before and after an acknowledgement.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "cloud/cloud_fixture.hpp"
#include "cloud/pull/pull_pages.hpp"
#include "cloud/session/guard.hpp"

namespace tw::test {
namespace {

using enum CloudErrorCode;

// The two routes the loopback fake answers, as the client posts them.
constexpr std::string_view kPullRoute = "/rest/v1/rpc/sync_pull";
constexpr std::string_view kAckRoute = "/rest/v1/rpc/ack_cursor";
const std::string kFrom = "0190f3a0-0000-7000-8000-0000000000c1";
const std::string kTo = "0190f3a0-0000-7000-8000-0000000000c2";
const std::string kOtherCursor = "0190f3a0-0000-7000-8000-0000000000c3";
const std::string kSession = "0190f3a0-0000-7000-8000-0000000000d1";
// The nil UUID: a page naming it as a cursor is refused.
const std::string kNil = "00000000-0000-0000-0000-000000000000";
// Each page adds its number to this, so pages differ in time. For example, page 3 of 3 carries
// kServerNow + 3.
constexpr std::int64_t kServerNow = 1'700'000'123'456;

// Record ids 0190f3a0-…-0000000001NN.
std::string record_id(int n) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012x", 0x100 + n);
  return "0190f3a0-0000-7000-8000-" + std::string(tail);
}

// deletedAt 5 and purgedAt 6. A case below moves purgedAt to 4, before deletedAt, and the reader
// refuses that item.
Json tombstone(int n) {
  return {{"recordType", "tombstone"}, {"id", record_id(n)}, {"kind", "memory"}, {"deletedAt", 5},
          {"purgedAt", 6}};
}

// A plaintext entry whose body "hi" becomes the record's search_text, as the first test checks.
Json entry(int n) {
  return {{"recordType", "entry"},  {"id", record_id(n)},   {"kind", "memory"},      {"dimension", "past"},
          {"revision", 1},          {"syncVersion", kTo},   {"title", "T"},          {"occurredAt", 100},
          {"occurredPrecision", "day"}, {"starred", false}, {"createdAt", 10},       {"updatedAt", 10},
          {"sealedLocked", false},  {"tags", Json::array()}, {"planSteps", Json::array()},
          {"payload", {{"mode", "plaintext"}, {"body", "hi"}, {"bodyFormat", "plain"}, {"meta", Json::object()}}}};
}

// Only tombstones, so ids alone decide the items of a page.
Json items_of(std::initializer_list<int> ids) {
  Json items = Json::array();
  for (int n : ids) items.push_back(tombstone(n));
  return items;
}

// Page `no` of `total` of an incremental session from kFrom to kTo.
Json page(std::int64_t no, std::int64_t total, Json items) {
  return {{"sessionId", kSession},   {"isFullSnapshot", false}, {"fromCursor", kFrom},
          {"toCursor", kTo},         {"pageNo", no},            {"totalPages", total},
          {"hasMore", no < total},   {"items", std::move(items)}, {"serverNowMs", kServerNow + no}};
}

// The same page of a full snapshot (no start cursor).
Json snapshot_page(std::int64_t no, std::int64_t total, Json items) {
  Json p = page(no, total, std::move(items));
  p["isFullSnapshot"] = true;
  p["fromCursor"] = nullptr;
  return p;
}

ScriptedReply ok_reply(const Json& body) { return ScriptedReply{200, {}, body.dump()}; }
// An error body with the status given, whose message leads with the service's error name.
// "INVALID_INPUT: …" maps to InvalidInput and "PULL_SESSION_INVALIDATED: …" to
// PullSessionInvalidated.
ScriptedReply rest_error(int status, std::string_view message) {
  return ScriptedReply{
      status, {}, Json{{"code", "P0001"}, {"message", message}, {"details", nullptr}, {"hint", nullptr}}.dump()};
}

// Dereferences the parse without a check, so it is used only on valid UUID texts.
UuidBytes uuid(const std::string& text) { return *parse_uuid(text); }

class PullPages : public SignedInCloudFixture {
 public:
  // For the arrangements of the table cases.
  using CloudFixture::app;
  using CloudFixture::exec;

 protected:
  // Copies the held lease and device once, so the first test can compare the fixture's lease with
  // the session's after the call.
  void SetUp() override {
    SignedInCloudFixture::SetUp();
    ASSERT_TRUE(held().lease);
    lease = *held().lease;
    device = held().device_id;
  }

  // Queues the replies in order; each pull request consumes the next.
  void script_pull(const std::vector<ScriptedReply>& replies) {
    for (const auto& r : replies) fake.script("POST " + std::string(kPullRoute), r);
  }

  // A nullopt start asks for a full snapshot; otherwise the start cursor is parsed and sent as
  // p_cursor.
  CloudResult<PulledPages> pull(std::optional<std::string> start) {
    CloudGuard guard(app.cloud(), nullptr);
    return pull_page(guard, device, lease, start ? std::optional(uuid(*start)) : std::nullopt);
  }

  // Stores a pulled cursor whose acknowledgement is pending, and answers the checkpoint as a pass holds it.
  Checkpoint pending(const std::string& cursor, std::optional<std::string> session) {
    // Writes the checkpoint row directly. last_synced_at 77 lets the tests tell whether an
    // acknowledgement wrote a new sync time.
    exec("UPDATE cloud_checkpoint SET lease_id = '" + uuid_text(lease.lease_id) + "', cursor = '" + cursor +
         "', ack_pending = 1, pull_session_id = " + (session ? "'" + *session + "'" : std::string("NULL")) +
         ", last_synced_at = 77");
    return stored_checkpoint();
  }

  Checkpoint stored_checkpoint() {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    auto checkpoint = load_checkpoint(guard->conn(), held());
    EXPECT_TRUE(checkpoint);
    return checkpoint ? *checkpoint : Checkpoint{};
  }

  std::optional<std::int64_t> last_synced_at() {
    auto guard = lock_connection(db());
    auto counts = read_sync_counts(guard->conn());
    EXPECT_TRUE(counts);
    return counts ? counts->last_synced_at : std::nullopt;
  }

  // The extra member shows that unknown members of an acknowledgement reply are tolerated.
  Json ack_reply(const std::string& cursor) const {
    return {{"deviceId", uuid_text(device)}, {"ackedCursor", cursor}, {"extra", 1}};
  }

  Lease lease;
  UuidBytes device{};
};

TEST_F(PullPages, FetchesEverySessionPageInOrderAndMeasuresTheServerClock) {
  Json third = page(3, 3, items_of({4}));
  third["items"].push_back(entry(5));
  script_pull({ok_reply(page(1, 3, items_of({1, 2}))), ok_reply(page(2, 3, items_of({3}))), ok_reply(third)});
  // With the client clock at kServerNow - 1000 and the last page at kServerNow + 3, the offset is
  // 3 - (-1000) = 1003.
  clock.set(kServerNow - 1000);

  auto pulled = pull(kFrom);

  ASSERT_TRUE(pulled) << cloud_error_code_name(pulled.error().code);
  // The spool gives back the records in page order: four tombstones, then the entry.
  auto records = pulled->spool.records(pulled->server_now_ms);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 5u);
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(std::get<wire::Tombstone>((*records)[n - 1]).id, record_id(n));
  EXPECT_EQ(std::get<wire::Entry>((*records)[4]).search_text, "hi");
  EXPECT_FALSE(pulled->is_full_snapshot);
  EXPECT_EQ(pulled->to_cursor, uuid(kTo));
  EXPECT_EQ(pulled->session_id, uuid(kSession));
  EXPECT_EQ(pulled->server_offset_ms, 1003);  // the last page's server time

  const auto sent = fake.requests_to(kPullRoute);
  ASSERT_EQ(sent.size(), 3u);
  // Every request repeats the start cursor and the limit of 50. p_session_id is null only on page
  // 1, then the id page 1 answered, and p_page_no counts from 1.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Json params = sent[i].json();
    EXPECT_EQ(params["p_device_id"], uuid_text(device));
    EXPECT_EQ(params["p_lease_id"], uuid_text(lease.lease_id));
    EXPECT_EQ(params["p_lease_proof"], lease.lease_proof);
    EXPECT_EQ(params["p_cursor"], kFrom);
    EXPECT_EQ(params["p_limit"], 50);
    EXPECT_EQ(params["p_session_id"], i == 0 ? Json(nullptr) : Json(kSession));
    EXPECT_EQ(params["p_page_no"], i + 1);
  }
  // The leased call wipes its copy of the proof, never the lease it was given.
  EXPECT_EQ(lease.lease_proof, held().lease->lease_proof);
}

TEST_F(PullPages, FullSnapshotWithoutCursorAndOffsetSaturates) {
  Json first = snapshot_page(1, 2, items_of({1}));
  Json last = snapshot_page(2, 2, items_of({2}));
  // Server time max minus client time -5 would overflow int64, and the test expects the offset to
  // clamp at the maximum.
  last["serverNowMs"] = std::numeric_limits<std::int64_t>::max();
  script_pull({ok_reply(first), ok_reply(last)});
  clock.set(-5);

  auto pulled = pull(std::nullopt);

  ASSERT_TRUE(pulled) << cloud_error_code_name(pulled.error().code);
  EXPECT_TRUE(pulled->is_full_snapshot);
  EXPECT_EQ(pulled->spool.size(), 2);
  EXPECT_EQ(pulled->server_offset_ms, std::numeric_limits<std::int64_t>::max());
  const auto sent = fake.requests_to(kPullRoute);
  ASSERT_EQ(sent.size(), 2u);
  // A full snapshot sends a null cursor on every page, not just the first.
  EXPECT_EQ(sent[0].json()["p_cursor"], nullptr);
  EXPECT_EQ(sent[1].json()["p_cursor"], nullptr);
}

struct PageCase {
  const char* name;
  std::optional<std::string> start;
  std::vector<Json> pages;
  std::optional<CloudErrorCode> code;  // none: accepted
};

// Returns a changed copy, so the shared pages above stay untouched across cases.
Json with(Json value, const std::function<void(Json&)>& change) {
  change(value);
  return value;
}

TEST_F(PullPages, EachPageIsCheckedAloneAndAgainstPageOne) {
  // Zero pages with no session and no cursors; accepted only as the answer to a pull with no start
  // cursor.
  const Json empty_snapshot = {{"sessionId", nullptr}, {"isFullSnapshot", true}, {"fromCursor", nullptr},
                               {"toCursor", nullptr},  {"pageNo", 1},            {"totalPages", 0},
                               {"hasMore", false},     {"items", Json::array()}, {"serverNowMs", kServerNow}};
  // Fifty items are accepted and fifty-one refused, one over the 50 each request asks for as
  // p_limit.
  Json fifty = Json::array();
  Json fifty_one = Json::array();
  for (int n = 0; n < 51; ++n) {
    if (n < 50) fifty.push_back(tombstone(n));
    fifty_one.push_back(tombstone(n));
  }
  Json e2ee = entry(9);
  // Only the payload mode changes, and the refusal is E2eeRequired rather than an unreadable
  // reply.
  e2ee["payload"] = {{"mode", "e2ee"}};

  // Cases that run past page 1 show the later pages are checked against what page 1 said: session,
  // toCursor, snapshot kind, page count and ids seen. The last case announces one page more than
  // kPullMaxItems / kPullPageLimit and is refused on page 1.
  const PageCase cases[] = {
      {"an empty full snapshot", std::nullopt, {empty_snapshot}, std::nullopt},
      {"the empty snapshot for a start cursor has no toCursor", kFrom,
       {with(empty_snapshot, [](Json& p) { p["isFullSnapshot"] = false; p["fromCursor"] = kFrom; })}, CloudReplyUnreadable},
      {"no pages but a session", std::nullopt, {with(empty_snapshot, [](Json& p) { p["sessionId"] = kSession; })},
       CloudReplyUnreadable},
      {"two pages without a session", kFrom, {with(page(1, 2, items_of({1})), [](Json& p) { p["sessionId"] = nullptr; })},
       CloudReplyUnreadable},
      {"hasMore on the last page", kFrom, {with(page(1, 1, items_of({1})), [](Json& p) { p["hasMore"] = true; })},
       CloudReplyUnreadable},
      {"hasMore missing before the last page", kFrom,
       {with(page(1, 2, items_of({1})), [](Json& p) { p["hasMore"] = false; })}, CloudReplyUnreadable},
      {"50 items", kFrom, {page(1, 1, fifty)}, std::nullopt},
      {"51 items", kFrom, {page(1, 1, fifty_one)}, CloudReplyUnreadable},
      {"no member toCursor", std::nullopt,
       {with(empty_snapshot, [](Json& p) { p.erase("toCursor"); })}, CloudReplyUnreadable},
      {"no member sessionId", std::nullopt,
       {with(empty_snapshot, [](Json& p) { p.erase("sessionId"); })}, CloudReplyUnreadable},
      {"a nil fromCursor", kFrom, {with(page(1, 1, items_of({1})), [](Json& p) { p["fromCursor"] = kNil; })},
       CloudReplyUnreadable},
      {"a nil toCursor", kFrom, {with(page(1, 1, items_of({1})), [](Json& p) { p["toCursor"] = kNil; })},
       CloudReplyUnreadable},
      {"another page number", kFrom, {with(page(1, 1, items_of({1})), [](Json& p) { p["pageNo"] = 2; })},
       CloudReplyUnreadable},
      {"a page number as a double", kFrom, {with(page(1, 1, items_of({1})), [](Json& p) { p["pageNo"] = 1.0; })},
       CloudReplyUnreadable},
      {"no server time", kFrom, {with(page(1, 1, items_of({1})), [](Json& p) { p.erase("serverNowMs"); })},
       CloudReplyUnreadable},
      {"items null", kFrom, {with(page(1, 1, items_of({1})), [](Json& p) { p["items"] = nullptr; })},
       CloudReplyUnreadable},
      {"not an object", kFrom, {Json::array({page(1, 1, items_of({1}))})}, CloudReplyUnreadable},
      {"an incremental page from another cursor", kFrom,
       {with(page(1, 1, items_of({1})), [](Json& p) { p["fromCursor"] = kOtherCursor; })}, CloudReplyUnreadable},
      {"an incremental page without a start cursor", std::nullopt, {page(1, 1, items_of({1}))},
       CloudReplyUnreadable},
      {"a full snapshot with a fromCursor", std::nullopt,
       {with(snapshot_page(1, 1, items_of({1})), [](Json& p) { p["fromCursor"] = kFrom; })}, CloudReplyUnreadable},
      {"page 2 with another toCursor", kFrom,
       {page(1, 2, items_of({1})), with(page(2, 2, items_of({2})), [](Json& p) { p["toCursor"] = kOtherCursor; })},
       CloudReplyUnreadable},
      {"page 2 of another session", kFrom,
       {page(1, 2, items_of({1})), with(page(2, 2, items_of({2})), [](Json& p) { p["sessionId"] = kOtherCursor; })},
       CloudReplyUnreadable},
      {"page 2 as a full snapshot", kFrom,
       {page(1, 2, items_of({1})), with(page(2, 2, items_of({2})), [](Json& p) { p["isFullSnapshot"] = true; })},
       CloudReplyUnreadable},
      {"page 2 says fewer pages", kFrom,
       {page(1, 3, items_of({1})), with(page(2, 1, items_of({2})), [](Json& p) { p["hasMore"] = false; })},
       CloudReplyUnreadable},
      {"one id on page 1 and page 3", kFrom,
       {page(1, 3, items_of({1})), page(2, 3, items_of({2})), page(3, 3, items_of({1}))}, CloudReplyUnreadable},
      {"one id as entry and tombstone", kFrom, {page(1, 1, Json::array({entry(1), tombstone(1)}))},
       CloudReplyUnreadable},
      {"an item the reader refuses", kFrom,
       {page(1, 1, Json::array({with(tombstone(1), [](Json& t) { t["purgedAt"] = 4; })}))}, CloudReplyUnreadable},
      {"an encrypted entry", kFrom, {page(1, 1, Json::array({e2ee}))}, E2eeRequired},
      {"more than ten million items announced", kFrom, {page(1, kPullMaxItems / kPullPageLimit + 1, items_of({1}))},
       CloudReplyUnreadable},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    for (const Json& p : c.pages) script_pull({ok_reply(p)});

    auto pulled = pull(c.start);

    if (c.code) {
      ASSERT_FALSE(pulled);
      EXPECT_EQ(pulled.error(), cloud_error(*c.code));
    } else {
      ASSERT_TRUE(pulled) << cloud_error_code_name(pulled.error().code);
    }
    // Every scripted page was asked for, and nothing after a refused one.
    EXPECT_EQ(fake.requests_to(kPullRoute).size(), c.pages.size());
  }
}

// A session whose pages take longer than the deadline ends the fetch, so the cloud lock is released.
TEST_F(PullPages, ASessionPastItsDeadlineEndsTheFetch) {
  script_pull({ok_reply(page(1, 2, items_of({1})))});
  // Moves the clock past the session deadline while page 1 is being fetched, so the check before
  // page 2 ends the fetch after one request.
  fake.on_next("POST " + std::string(kPullRoute), [this] { clock.advance(kPullSessionDeadlineMs + 1); });

  auto pulled = pull(kFrom);

  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), cloud_error(CloudReplyUnreadable));
  EXPECT_EQ(fake.requests_to(kPullRoute).size(), 1u);
}

TEST_F(PullPages, AnEndedSessionStartsOverOnceFromPageOne) {
  // A 200 reply carrying this error code still reads as an expired session, as the first case
  // shows.
  const Json expired = {{"code", "PULL_SESSION_EXPIRED"}, {"message", "gone"}};
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::optional<CloudErrorCode> code;
    std::vector<Json> session_ids;  // p_session_id of each request
  };
  // A session ended by expiry or invalidation is fetched again once from page 1, with a null
  // session. A second end is the error, and an unreadable page ends at once without a new start.
  const Case cases[] = {
      {"expired in a 200 reply on page 2, then whole",
       {ok_reply(page(1, 2, items_of({1}))), ok_reply(expired), ok_reply(page(1, 2, items_of({1}))),
        ok_reply(page(2, 2, items_of({2})))},
       std::nullopt, {nullptr, kSession, nullptr, kSession}},
      {"expired on page 2, then on page 1 again",
       {ok_reply(page(1, 2, items_of({1}))), ok_reply(expired), ok_reply(expired)}, PullSessionExpired,
       {nullptr, kSession, nullptr}},
      {"invalidated as an error reply, twice",
       {rest_error(409, "PULL_SESSION_INVALIDATED: replaced"), rest_error(409, "PULL_SESSION_INVALIDATED: again")},
       PullSessionInvalidated, {nullptr, nullptr}},
      {"an unreadable page is not started over", {ok_reply(with(page(1, 1, items_of({1})), [](Json& p) {
         p["pageNo"] = 3;
       }))},
       CloudReplyUnreadable, {nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    script_pull(c.replies);

    auto pulled = pull(kFrom);

    if (c.code) {
      ASSERT_FALSE(pulled);
      EXPECT_EQ(pulled.error(), cloud_error(*c.code));
    } else {
      ASSERT_TRUE(pulled) << cloud_error_code_name(pulled.error().code);
      EXPECT_EQ(pulled->spool.size(), 2);
    }
    const auto sent = fake.requests_to(kPullRoute);
    ASSERT_EQ(sent.size(), c.session_ids.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].json()["p_session_id"], c.session_ids[i]);
  }
}

TEST_F(PullPages, AcknowledgementClearsThePendingCursorWithTheLocalClock) {
  // The ack sends the checkpoint's session id along with the cursor. Success clears ack_pending
  // and the session, keeps the cursor, and stamps last_synced_at from the local clock, here kStart
  // + 4242.
  const Checkpoint copy = pending(kTo, kSession);
  fake.script("POST " + std::string(kAckRoute), ok_reply(ack_reply(kTo)));
  clock.set(kStart + 4242);

  {
    CloudGuard guard(app.cloud(), nullptr);
    ASSERT_TRUE(ack_pulled_cursor(guard, db(), copy, lease, device, uuid(kTo)));
  }

  const auto sent = fake.requests_to(kAckRoute);
  ASSERT_EQ(sent.size(), 1u);
  const Json expected = {{"p_device_id", uuid_text(device)}, {"p_lease_id", uuid_text(lease.lease_id)},
                         {"p_lease_proof", lease.lease_proof}, {"p_cursor", kTo}, {"p_session_id", kSession}};
  EXPECT_EQ(sent[0].json(), expected);
  const Checkpoint stored = stored_checkpoint();
  EXPECT_FALSE(stored.ack_pending);
  EXPECT_FALSE(stored.pull_session_id);
  EXPECT_EQ(stored.cursor, uuid(kTo));
  EXPECT_EQ(last_synced_at(), kStart + 4242);
}

TEST_F(PullPages, AFailedAcknowledgementLeavesTheCursorPending) {
  struct Case {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: nothing may be sent
    std::function<void(PullPages&)> arrange;
    CloudErrorCode code;
  };
  // The first four replies do not confirm this device and cursor, so they read as unreadable. A
  // refusal by the service keeps its own code. A checkpoint that no longer matches the copy, or a
  // signed-out session, fails before anything is sent.
  const Case cases[] = {
      {"another cursor acknowledged", ok_reply(ack_reply(kOtherCursor)), {}, CloudReplyUnreadable},
      {"another device", ok_reply(Json{{"deviceId", kOtherCursor}, {"ackedCursor", kTo}}), {}, CloudReplyUnreadable},
      {"no deviceId", ok_reply(Json{{"ackedCursor", kTo}}), {}, CloudReplyUnreadable},
      {"a cursor that is no UUID", ok_reply(Json{{"deviceId", "x"}, {"ackedCursor", "y"}}), {},
       CloudReplyUnreadable},
      {"the service refuses the cursor", rest_error(400, "INVALID_INPUT: unknown cursor"), {}, InvalidInput},
      {"the checkpoint moved before the call", std::nullopt,
       [](PullPages& t) { t.exec("UPDATE cloud_checkpoint SET pull_session_id = NULL"); }, LibraryChanged},
      {"signed out before the call", std::nullopt,
       [](PullPages& t) { t.app.cloud().state_unlocked().loaded()->session.reset(); }, SignInRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Checkpoint copy = pending(kTo, kSession);
    // Saved so that the signed-out case can restore the session at the end of its pass, for the
    // cases after it.
    const Session keep = held();
    fake.clear_requests();
    if (c.reply) fake.script("POST " + std::string(kAckRoute), *c.reply);
    if (c.arrange) c.arrange(*this);
    clock.advance(1000);

    CloudStatusResult acked;
    {
      CloudGuard guard(app.cloud(), nullptr);
      acked = ack_pulled_cursor(guard, db(), copy, lease, device, uuid(kTo));
    }

    ASSERT_FALSE(acked);
    EXPECT_EQ(acked.error(), cloud_error(c.code));
    EXPECT_EQ(fake.requests_to(kAckRoute).size(), c.reply ? 1u : 0u);
    // Puts back the session the signed-out case removed.
    if (!app.cloud().state_unlocked().session()) app.cloud().state_unlocked().loaded()->session = keep;
    EXPECT_TRUE(stored_checkpoint().ack_pending);
    // 77 is the value pending() wrote, so no failure stamps a sync time.
    EXPECT_EQ(last_synced_at(), 77);
  }
}

// The acknowledgement guards itself: a cursor whose rows are not committed under `ack_pending` never goes out,
// whatever a caller passes.
TEST_F(PullPages, OnlyTheStoredPendingCursorIsAcknowledged) {
  struct Case {
    const char* name;
    bool pending_flag;
    std::string cursor;
  };
  const Case cases[] = {
      {"nothing pending", false, kTo},
      {"another cursor than the stored one", true, kOtherCursor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored row stays pending at kTo; only the copy or the requested cursor disagrees with
    // it. Either way the result is Io and nothing is sent.
    Checkpoint copy = pending(kTo, kSession);
    copy.ack_pending = c.pending_flag;
    fake.clear_requests();

    CloudStatusResult acked;
    {
      CloudGuard guard(app.cloud(), nullptr);
      acked = ack_pulled_cursor(guard, db(), copy, lease, device, uuid(c.cursor));
    }

    ASSERT_FALSE(acked);
    EXPECT_EQ(acked.error(), cloud_error(Io));
    EXPECT_TRUE(fake.requests_to(kAckRoute).empty());
    EXPECT_TRUE(stored_checkpoint().ack_pending);
  }
}

// The call holds no storage lock or connection, so a restore can land while it waits; the write after it must
// then refuse instead of clearing the flag of another library's cursor.
TEST_F(PullPages, ACheckpointChangedDuringTheCallIsNotWritten) {
  const Checkpoint copy = pending(kTo, kSession);
  // The first send is refused with 503 and the retry succeeds, so the call waits in between while
  // holding no lock.
  fake.script("POST " + std::string(kAckRoute), ScriptedReply{503, {}, "{}"});
  fake.script("POST " + std::string(kAckRoute), ok_reply(ack_reply(kTo)));
  // Holds the retry wait open, so the checkpoint can be changed while the call waits.
  sleeper->hold();

  CloudStatusResult acked;
  std::thread call([&] {
    CloudGuard guard(app.cloud(), nullptr);
    acked = ack_pulled_cursor(guard, db(), copy, lease, device, uuid(kTo));
  });
  sleeper->await_waits(1);  // the retry of the refused first send
  // The stored cursor no longer matches the copy, so the write after the successful second send
  // refuses with LibraryChanged.
  exec("UPDATE cloud_checkpoint SET cursor = '" + kOtherCursor + "'");
  sleeper->release();
  call.join();

  ASSERT_FALSE(acked);
  EXPECT_EQ(acked.error(), cloud_error(LibraryChanged));
  EXPECT_EQ(fake.requests_to(kAckRoute).size(), 2u);
  const Checkpoint stored = stored_checkpoint();
  EXPECT_TRUE(stored.ack_pending);
  // The refused write leaves the pending flag and session as they were.
  EXPECT_EQ(stored.pull_session_id, uuid(kSession));
  EXPECT_EQ(last_synced_at(), 77);
}

TEST_F(PullPages, APendingCursorIsAcknowledgedBeforeTheNextPull) {
  struct Case {
    const char* name;
    bool ack_pending;
    std::string start;
    std::optional<ScriptedReply> reply;  // none: no acknowledgement is sent
    CloudResult<std::optional<std::string>> outcome;
    bool pending_after;
  };
  // A pending acknowledgement is tried only when the pull starts at the stored cursor. Success
  // gives that cursor as the start, and INVALID_INPUT from the service gives no start, meaning a
  // full snapshot while the cursor stays pending. Any other failure ends the pull.
  const Case cases[] = {
      {"acknowledged, then pulled from it", true, kTo, ok_reply(ack_reply(kTo)), std::optional(kTo), false},
      {"a cursor the service no longer knows turns into a full snapshot", true, kTo,
       rest_error(400, "INVALID_INPUT: unknown cursor"), std::optional<std::string>(), true},
      {"any other failure ends the pull", true, kTo, ok_reply(ack_reply(kOtherCursor)),
       std::unexpected(cloud_error(CloudReplyUnreadable)), true},
      {"nothing pending", false, kTo, std::nullopt, std::optional(kTo), false},
      {"starting elsewhere than the stored cursor", true, kOtherCursor, std::nullopt, std::optional(kOtherCursor),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Checkpoint copy = pending(kTo, kSession);
    if (!c.ack_pending) {
      // Clears the pending state in storage and reloads the copy, so the copy matches what is
      // stored.
      exec("UPDATE cloud_checkpoint SET ack_pending = 0, pull_session_id = NULL");
      copy = stored_checkpoint();
    }
    fake.clear_requests();
    if (c.reply) fake.script("POST " + std::string(kAckRoute), *c.reply);

    CloudResult<std::optional<UuidBytes>> start;
    {
      CloudGuard guard(app.cloud(), nullptr);
      start = ack_pending_cursor(guard, db(), copy, lease, device, uuid(c.start));
    }

    EXPECT_EQ(fake.requests_to(kAckRoute).size(), c.reply ? 1u : 0u);
    if (c.outcome) {
      ASSERT_TRUE(start) << cloud_error_code_name(start.error().code);
      // An empty expected cursor means the pull is to start without one.
      EXPECT_EQ(*start, *c.outcome ? std::optional(uuid(**c.outcome)) : std::nullopt);
    } else {
      ASSERT_FALSE(start);
      EXPECT_EQ(start.error(), c.outcome.error());
    }
    // The pass's copy follows what is stored, so its later checks still match.
    const Checkpoint stored = stored_checkpoint();
    EXPECT_EQ(stored.ack_pending, c.pending_after);
    EXPECT_EQ(copy.ack_pending, stored.ack_pending);
    EXPECT_EQ(copy.pull_session_id, stored.pull_session_id);
  }
}

}  // namespace
}  // namespace tw::test
