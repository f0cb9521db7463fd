// The leased remote-procedure call against the loopback fake: refresh, retries and their waits, the mapped
// refusals, the reclaimed-object fallback key, the lease proof wiped on every road out, and the revocation mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cloud/base/local_files.hpp"
#include "cloud/cloud_fixture.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/leased_rpc.hpp"
#include "cloud/session/requests.hpp"

namespace tw::test {
namespace {

using enum CloudErrorCode;

// The proof the fixture's lease carries. The wiped value must keep its length, since the call is
// expected to overwrite the proof's bytes in place rather than clear or erase the string.
constexpr std::string_view kProof = "proof-0123456789abcdef";

class LeasedRpc : public CloudFixture {
 protected:
  // Signs in through the fake's email-code flow, then gives the held session a lease with a fixed
  // id and kProof. The send must come before the verify, because the code looked up next exists
  // only once the fake has issued it. Clearing the request log last means each test counts only
  // its own sends and token refreshes.
  void SetUp() override {
    CloudFixture::SetUp();
    start_cloud();
    ok("cloud_send_email_code", R"({"email":"a@example.com","intent":"register"})");
    ok("cloud_verify_email_code", R"({"email":"a@example.com","code":")" + *fake.code_for("a@example.com") + R"("})");
    Lease lease;
    lease.lease_id = *parse_uuid("0190a4b8-7c3d-7e21-9f00-00000000aaaa");
    lease.lease_proof = std::string(kProof);
    held().lease = lease;
    fake.clear_requests();
  }

  // The lease parameters as a caller puts them, next to the procedure's own.
  Json lease_params(Json own = Json::object()) {
    // The lease members overwrite anything the caller put under the same names, so every case
    // sends the current device id, lease id and unwiped proof.
    own["p_device_id"] = uuid_text(held().device_id);
    own["p_lease_id"] = uuid_text(held().lease->lease_id);
    own["p_lease_proof"] = held().lease->lease_proof;
    return own;
  }

  // Each call builds its own guard over the app's cloud state. params is taken by non-const
  // reference because the call wipes the proof inside it, and the tests inspect that same object
  // afterwards.
  RpcResult call(std::string_view procedure, Json& params) {
    CloudGuard guard(app.cloud(), nullptr);
    return call_leased_rpc(guard, procedure, params);
  }

  // Length equal to kProof and every byte NUL means the proof was overwritten where it lay, not
  // removed or shortened; the member must also still be a string for this read to work.
  static void expect_proof_zeroed(const Json& params) {
    const auto& proof = params["p_lease_proof"].get_ref<const std::string&>();
    EXPECT_EQ(proof.size(), kProof.size());
    EXPECT_TRUE(std::all_of(proof.begin(), proof.end(), [](char c) { return c == '\0'; }));
  }
};

// An error body with the four members code, message, details and hint. details defaults to JSON
// null; the reclaim replies below pass it as dumped text, so there it arrives as a JSON string
// holding JSON.
std::string rest_body(std::string_view code, std::string_view message, const Json& details = nullptr) {
  return Json{{"code", code}, {"message", message}, {"details", details}, {"hint", nullptr}}.dump();
}

ScriptedReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return ScriptedReply{status, std::move(headers), std::move(body)};
}

// Each case scripts the replies for one procedure's route and makes one call. It then checks the
// outcome, the proof wipe, how many sends and token refreshes happened, and the waits the sleeper
// recorded for that case alone.
TEST_F(LeasedRpc, SendsRefreshesRetriesAndMapsEachReply) {
  const std::string unauthorised = rest_body("PGRST301", "JWT expired");
  const std::string busy = rest_body("503", "upstream busy");
  // A 200 whose body is cut off. The case that uses it expects it to be handled like a failed
  // send: resent after a wait of at least 150 ms, with no refresh.
  ScriptedReply cut = reply(200, R"({"rows":[1,2,3,4,5,6,7,8]})");
  cut.cut_body = true;
  const std::string reclaim_prefix = "acct/blob-1";
  // The 409 refusal for an object being reclaimed. retryable is a parameter so that one case can
  // send the text "true" instead of the boolean.
  auto reclaim = [&](std::string fallback, Json retryable = true) {
    const Json details = {{"retryable", retryable}, {"fallbackObjectKey", std::move(fallback)}};
    return reply(409, rest_body("P0001", "OBJECT_RECLAIM_PENDING: object is being reclaimed", details.dump()));
  };
  // Own parameters for the upload procedures. The fallback key the cases treat as expected is the
  // object key, a slash and the upload lease id, "acct/blob-1/lease-7". A reply naming "/lease-8",
  // an upper-case prefix or a non-boolean retryable maps to CloudReplyUnreadable, and dropping
  // p_upload_lease_id maps to Io.
  const Json upload = {{"p_object_key", reclaim_prefix}, {"p_upload_lease_id", "lease-7"}};

  struct Case {
    const char* name;
    std::string procedure;
    Json own_params;
    std::vector<ScriptedReply> replies;
    std::optional<CloudErrorCode> code;  // none: success with body {"ok":true}
    // Seconds, taken from the Retry-After header of the last reply; "1" becomes 1, and each wait
    // before it lasts at least 1000 ms.
    std::optional<std::uint64_t> retry_after;
    // Requests to the token route, that is, refreshes; each case expects none or one.
    std::size_t refreshes;
    std::vector<std::int64_t> wait_floors;  // each wait lies in [floor, floor + 40)
  };
  const std::string good = R"({"ok":true})";
  // Worked waits: two 503s and then a 200 wait at least 150 ms and then 300 ms. Three 503s with
  // Retry-After 1 wait at least 1000 ms twice, stop after the third send and report 1 second. A
  // 401 leads to one refresh and an immediate resend with no wait, even after an earlier 500 was
  // retried. A 429 ends the call at once with its 30 seconds, and a LEASE_EXPIRED message drops
  // the Retry-After of 2.
  const Case cases[] = {
      {"401, refresh, resend", "sync_pull", Json::object(), {reply(401, unauthorised), reply(200, good)},
       std::nullopt, std::nullopt, 1, {}},
      {"401 after the refresh", "sync_pull", Json::object(), {reply(401, unauthorised), reply(401, unauthorised)},
       SignInRequired, std::nullopt, 1, {}},
      {"503, 503, 200", "sync_push", Json::object(), {reply(503, busy), reply(503, busy), reply(200, good)},
       std::nullopt, std::nullopt, 0, {150, 300}},
      {"503 three times keeps the last Retry-After", "sync_push", Json::object(),
       {reply(503, busy, {{"Retry-After", "1"}}), reply(503, busy, {{"Retry-After", "1"}}),
        reply(503, busy, {{"Retry-After", "1"}})},
       CloudRequestFailed, 1, 0, {1000, 1000}},
      {"no reply, then 200", "ack_cursor", Json::object(), {cut, reply(200, good)}, std::nullopt, std::nullopt, 0,
       {150}},
      {"401 after a retry still refreshes once", "tag_ops", Json::object(),
       {reply(500, busy), reply(401, unauthorised), reply(200, good)}, std::nullopt, std::nullopt, 1, {150}},
      {"429 asking for 30 s", "sync_pull", Json::object(), {reply(429, "{}", {{"Retry-After", "30"}})},
       TooManyAttempts, 30, 0, {}},
      {"400 LEASE_EXPIRED message, Retry-After dropped", "sync_pull", Json::object(),
       {reply(400, rest_body("P0001", "LEASE_EXPIRED: lease ran out"), {{"Retry-After", "2"}})}, LeaseExpired,
       std::nullopt, 0, {}},
      {"LEASE_INVALID", "bulk_import", Json::object(), {reply(403, rest_body("LEASE_PROOF_INVALID", "bad proof"))},
       LeaseInvalid, std::nullopt, 0, {}},
      {"reclaim with another fallback key", "blob_promote", upload, {reclaim(reclaim_prefix + "/lease-8")},
       CloudReplyUnreadable, std::nullopt, 0, {}},
      {"reclaim whose key differs in case", "blob_promote", upload, {reclaim("ACCT/blob-1/lease-7")},
       CloudReplyUnreadable, std::nullopt, 0, {}},
      {"reclaim not marked retryable", "blob_promote", upload, {reclaim(reclaim_prefix + "/lease-7", "true")},
       CloudReplyUnreadable, std::nullopt, 0, {}},
      {"reclaim with the expected fallback key", "request_upload_lease", upload,
       {reclaim(reclaim_prefix + "/lease-7")}, ObjectReclaimPending, std::nullopt, 0, {}},
      {"reclaim without the upload lease id", "blob_promote", Json{{"p_object_key", reclaim_prefix}},
       {reclaim(reclaim_prefix + "/lease-7")}, Io, std::nullopt, 0, {}},
  };

  // The sleeper keeps every wait of the whole test; this offset marks where the current case's
  // waits begin.
  std::size_t waits_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    const std::string route = "/rest/v1/rpc/" + c.procedure;
    // Replies are scripted in order, one per expected send, so a call that sends more or fewer
    // times than there are replies fails the count check below.
    for (const auto& r : c.replies) fake.script("POST " + route, r);
    Json params = lease_params(c.own_params);
    // Copied before the call because the call wipes the proof in params; every send, resends
    // included, must carry the unwiped values.
    const Json sent_params = params;

    auto outcome = call(c.procedure, params);

    if (c.code) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().error, cloud_error(*c.code));
      EXPECT_EQ(outcome.error().retry_after, c.retry_after);
    } else {
      ASSERT_TRUE(outcome) << cloud_error_code_name(outcome.error().error.code);
      EXPECT_EQ(*outcome, Json::parse(good));
    }
    // The wipe is checked on success and on every refusal alike.
    expect_proof_zeroed(params);

    const auto sends = fake.requests_to(route);
    EXPECT_EQ(sends.size(), c.replies.size());
    // Refreshes show up as requests to the token route.
    EXPECT_EQ(fake.requests_to("/auth/v1/token").size(), c.refreshes);
    for (const auto& sent : sends) {
      EXPECT_EQ(sent.header("Content-Profile"), "sync");
      EXPECT_EQ(sent.json(), sent_params);
    }
    if (!sends.empty()) {
      // Only the last send is checked here: after a refresh it must carry the access token now
      // held, not the one the first send used.
      EXPECT_EQ(sends.back().header("Authorization"), "Bearer " + held().access_token);
    }

    const auto waits = sleeper->waits();
    // Asserted rather than expected, so the loop below never indexes past the recorded waits.
    ASSERT_EQ(waits.size() - waits_before, c.wait_floors.size());
    for (std::size_t i = 0; i < c.wait_floors.size(); ++i) {
      EXPECT_GE(waits[waits_before + i], c.wait_floors[i]);
      // Each wait must start at its floor and stay less than 40 ms above it.
      EXPECT_LT(waits[waits_before + i], c.wait_floors[i] + 40);
    }
    waits_before = waits.size();
  }
}

// Only details whose parsed form is an object, with retryable as boolean true and
// fallbackObjectKey as a string exactly equal to the key, allow the fallback; extra members and
// member order do not matter. A trailing space, retryable 1 or false, a missing or null key, an
// array, text that does not parse, and null are all refused.
TEST_F(LeasedRpc, FallbackKeyMustBeTheExactRetryableKey) {
  const std::string key = "acct/blob/lease";
  struct Case {
    Json details;
    bool allowed;
  };
  // Each raw literal converts to a JSON string, so these details are texts to be parsed, as
  // rest_body produces them with dump().
  const Case cases[] = {
      {R"({"retryable":true,"fallbackObjectKey":"acct/blob/lease"})", true},
      {R"({"fallbackObjectKey":"acct/blob/lease","retryable":true,"extra":1})", true},
      {R"({"retryable":true,"fallbackObjectKey":"acct/blob/lease "})", false},
      {R"({"retryable":1,"fallbackObjectKey":"acct/blob/lease"})", false},
      {R"({"retryable":false,"fallbackObjectKey":"acct/blob/lease"})", false},
      {R"({"retryable":true})", false},
      {R"({"retryable":true,"fallbackObjectKey":null})", false},
      {R"(["acct/blob/lease"])", false},
      {R"({"retryable":true,"fallbackObjectKey":"acct/blob/lease")", false},
      {Json{{"retryable", true}, {"fallbackObjectKey", key}}, false},  // an object, not a text
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details.dump());
    // Only details varies between cases; the status 409, the code P0001 and the message stay
    // fixed.
    CloudReply failed{409, std::nullopt, Json{{"code", "P0001"}, {"message", "OBJECT_RECLAIM_PENDING"}}};
    failed.body["details"] = c.details;
    EXPECT_EQ(rpc_error_allows_fallback_key(failed, key), c.allowed);
  }
  // A reply whose body is null rather than an object is refused too.
  EXPECT_FALSE(rpc_error_allows_fallback_key(CloudReply{409, std::nullopt, nullptr}, key));
}

// A DEVICE_REVOKED refusal maps to DeviceRevoked with no retry delay. It records the held account
// under the project both in memory and in settings.json, and does not add the account twice. When
// saving settings fails, the save's Io error replaces DeviceRevoked, and the proof is still wiped.
TEST_F(LeasedRpc, DeviceRevokedIsRecordedForTheProjectOrReplacedByTheSaveFailure) {
  const std::string revoked = rest_body("P0001", "DEVICE_REVOKED: this device's access was withdrawn");
  fake.script("POST /rest/v1/rpc/sync_pull", reply(403, revoked));
  Json params = lease_params();
  auto outcome = call("sync_pull", params);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (RpcFailure{cloud_error(DeviceRevoked), std::nullopt}));
  expect_proof_zeroed(params);
  const auto& settings = app.cloud().state_unlocked().loaded()->settings;
  EXPECT_TRUE(is_account_revoked(settings, held()));
  // The mark reached settings.json, so the next start knows it too.
  auto stored = read_cloud_file(cloud_dir() / "settings.json");
  // Both the outer read result and the value it holds must be present before the bytes are used.
  ASSERT_TRUE(stored && *stored);
  auto reread = parse_settings(std::string((*stored)->begin(), (*stored)->end()));
  ASSERT_TRUE(reread);
  // revoked maps each project to a set of account ids; here that set is exactly the held account.
  EXPECT_EQ(reread->revoked.at(held().project), std::set<UuidBytes>{held().account_id});
  // A second refusal does not repeat the account.
  fake.script("POST /rest/v1/rpc/tag_ops", reply(403, revoked));
  params = lease_params();
  EXPECT_EQ(call("tag_ops", params).error().error.code, DeviceRevoked);
  EXPECT_EQ(app.cloud().state_unlocked().loaded()->settings.revoked.at(held().project).size(), 1u);

  // settings.json cannot be replaced: the save's failure is the answer.
  std::filesystem::remove(cloud_dir() / "settings.json");
  // A non-empty directory now stands where the file was, so writing settings.json over it fails.
  std::filesystem::create_directories(cloud_dir() / "settings.json" / "blocked");
  fake.script("POST /rest/v1/rpc/ack_cursor", reply(403, revoked));
  params = lease_params();
  outcome = call("ack_cursor", params);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (RpcFailure{cloud_error(Io), std::nullopt}));
  expect_proof_zeroed(params);
}

// With the session cleared, the call fails with SignInRequired before anything reaches the route.
// The proof is wiped even though nothing was sent.
TEST_F(LeasedRpc, NoSessionEndsTheCallBeforeAnySend) {
  Json params = lease_params();
  {
    // The block ends this guard before call builds its own guard over the same state.
    CloudGuard guard(app.cloud(), nullptr);
    ASSERT_TRUE(clear_session(app.cloud().protector(), *guard.state().loaded()));
  }
  auto outcome = call("sync_pull", params);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (RpcFailure{cloud_error(SignInRequired), std::nullopt}));
  EXPECT_TRUE(fake.requests_to("/rest/v1/rpc/sync_pull").empty());
  expect_proof_zeroed(params);
}

}  // namespace
}  // namespace tw::test
