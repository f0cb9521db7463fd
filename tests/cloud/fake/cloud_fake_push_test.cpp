// The fake's push route over HTTPS, through its plain client: a lost reply still applies, the logged request sent
// again is replayed, and after a reset of the library the same request applies anew (the benchmark's floor).
#include "support/cloud_fake.hpp"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// Builds an unsent POST with the fake's anon key as apikey and the JSON body as text; the Bearer
// header is added only when a token is given, so the login call goes without one.
FakeRequest post(const CloudFake& fake, const std::string& path, const Json& body, const std::string& bearer = "") {
  FakeRequest request{"POST", path, {{"Host", "127.0.0.1"}, {"apikey", fake.anon_key()}}, body.dump()};
  request.headers.emplace_back("Content-Type", "application/json");
  if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
  return request;
}

// Sends the request through the fake's resend and expects status 200; the body is parsed without
// throwing, so a malformed reply fails the later checks instead of aborting the test.
Json answer(const CloudFake& fake, const FakeRequest& request) {
  const auto reply = fake.resend(request);
  EXPECT_EQ(reply.status, 200) << reply.body;
  return Json::parse(reply.body, nullptr, false);
}

TEST(CloudFakePush, ALostReplyIsAppliedAndTheSameRequestThenReplays) {
  CloudFake fake;
  const std::string user = fake.add_user("a@example.com", "alice", "pw-alice-1");
  const std::string token =
      answer(fake, post(fake, "/functions/v1/login-identifier", {{"identifier", "alice"}, {"password", "pw-alice-1"}}))
          .value("access_token", "");
  const std::string device = "0190c0de-0000-7000-8000-0000000000de";
  // The lease id and proof returned here go into every push body alongside the device id.
  const Json lease = answer(fake, post(fake, "/rest/v1/rpc/register_device", {{"p_device_id", device}}, token));
  const std::string id = "0190c0de-0000-7000-8000-00000000000a";
  const Json op{{"opType", "entry_create"},
                {"opId", "0190c0de-0000-7000-8000-0000000000a1"},
                {"entryId", id},
                {"kind", "moment"},
                {"title", "t"},
                {"occurredAt", 1},
                {"occurredPrecision", "minute"},
                {"starred", false},
                {"createdAt", 1},
                {"payload", {{"mode", "plaintext"}, {"body", "b"}, {"bodyFormat", "plain"}, {"meta", Json::object()}}},
                {"tags", Json::array()}};
  const Json body{{"p_device_id", device}, {"p_lease_id", lease["leaseId"]}, {"p_lease_proof", lease["leaseProof"]},
                  {"p_ops", Json::array({op})}};
  const std::string route = "/rest/v1/rpc/sync_push";

  // With replies on this route lost, resend reports status 0, yet the entry is still stored, as
  // the record count of one shows.
  fake.lose_replies("POST " + route);
  EXPECT_EQ(fake.resend(post(fake, route, body, token)).status, 0);
  ASSERT_EQ(fake.records(user).size(), 1u);

  // Resending the exact logged request, with the same opId, is answered as replayed and adds no
  // second record.
  const auto logged = fake.requests_to(route);
  ASSERT_EQ(logged.size(), 1u);
  const Json replayed = answer(fake, logged[0]);
  EXPECT_EQ(replayed["results"][0]["status"], "replayed");
  EXPECT_EQ(fake.records(user).size(), 1u);

  // After reset_library, that same logged request is applied anew and the entry comes back under
  // its original id.
  fake.reset_library(user);
  EXPECT_EQ(answer(fake, logged[0])["results"][0]["status"], "applied");
  EXPECT_EQ(fake.records(user).at(0)["id"], id);
}

}  // namespace
}  // namespace tw::test
