// The request layer against the loopback fake: headers, limits, Retry-After, transport failures, the retry
// rule, and the fresh-session rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "cloud/base/local_files.hpp"
#include "cloud/cloud_fixture.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/requests.hpp"

namespace tw::test {
namespace {

using enum CloudErrorCode;

// curl reads SSLKEYLOGFILE once, when it is first initialised: set it before any test runs. The name is this
// process's own: a fixed one collides with parallel runs and with a file another user's run left in /tmp.
const std::filesystem::path kKeyLog =
    std::filesystem::temp_directory_path() / ("tw-cloud-keylog-test-" + std::to_string(::getpid()) + ".txt");
const bool kKeyLogSet = [] {
  std::error_code ignored;
  std::filesystem::remove(kKeyLog, ignored);
  ::setenv("SSLKEYLOGFILE", kKeyLog.c_str(), 1);
  return true;
}();

class CloudRequests : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    start_cloud();
  }

  const CloudConfig& config() { return *app.cloud().config(); }

  CloudResult<CloudReply> execute(const CloudRequest& request, const Json& body = Json::object(),
                                  const std::string* token = nullptr) {
    return execute_cloud_request(config(), request, body, token, clock);
  }

  // Signs in through the commands with an e-mail code; the account has no profile.
  void sign_in(const std::string& email = "a@example.com") {
    ok("cloud_send_email_code", R"({"email":")" + email + R"(","intent":"register"})");
    ok("cloud_verify_email_code", R"({"email":")" + email + R"(","code":")" + *fake.code_for(email) + R"("})");
    fake.clear_requests();
  }
};

std::vector<std::string> header_lines(const FakeRequest& request) {
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers) {
    if (name == "Host" || name == "Content-Length") continue;
    out.push_back(name + ": " + value);
  }
  return out;
}

TEST_F(CloudRequests, EachKindSendsExactlyItsHeadersAndBody) {
  const std::string token = "tok";
  const std::string key = "apikey: test-anon-key";
  const std::string json = "Content-Type: application/json";
  const std::string version = "X-Supabase-Api-Version: 2024-01-01";
  const std::string bearer = "Authorization: Bearer tok";
  struct Case {
    CloudRequest request;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {{RequestKind::Otp, {}}, "POST", "/auth/v1/otp", {"Accept: */*", key, json, version, bearer}},
      {{RequestKind::Verify, {}}, "POST", "/auth/v1/verify", {"Accept: */*", key, json, version, bearer}},
      {{RequestKind::LoginIdentifier, {}}, "POST", "/functions/v1/login-identifier", {"Accept: */*", key, json}},
      {{RequestKind::RefreshToken, {}}, "POST", "/auth/v1/token?grant_type=refresh_token",
       {"Accept: */*", key, json, version, bearer}},
      {{RequestKind::UpdateUser, {}}, "PUT", "/auth/v1/user", {"Accept: */*", key, json, version, bearer}},
      {{RequestKind::Logout, {}}, "POST", "/auth/v1/logout?scope=local", {"Accept: */*", key, json, version, bearer}},
      {CloudRequest::rpc("profile_me"), "POST", "/rest/v1/rpc/profile_me",
       {"Accept: */*", key, json, "Content-Profile: sync", bearer}},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    const Json body = {{"p_x", "ü"}};
    (void)execute(c.request, body, &token);
    auto log = fake.requests();
    ASSERT_EQ(log.size(), 1u) << c.target;
    EXPECT_EQ(log[0].method, c.method);
    EXPECT_EQ(log[0].target, c.target);
    EXPECT_EQ(header_lines(log[0]), c.headers) << c.target;
    EXPECT_EQ(log[0].body, R"({"p_x":"ü"})");
  }
  // No token: no Authorization.
  fake.clear_requests();
  (void)execute({RequestKind::Otp, {}});
  EXPECT_FALSE(fake.requests().at(0).header("Authorization"));
  EXPECT_FALSE(std::filesystem::exists(kKeyLog) && std::filesystem::file_size(kKeyLog) > 0);
}

TEST_F(CloudRequests, BodyLimitsAndEmptyBodies) {
  auto json_of_size = [](std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; };
  fake.script("POST /rest/v1/rpc/profile_me", {200, {}, json_of_size(65536)});
  EXPECT_TRUE(execute(CloudRequest::rpc("profile_me")));
  fake.script("POST /rest/v1/rpc/profile_me", {200, {}, json_of_size(65537)});
  EXPECT_EQ(execute(CloudRequest::rpc("profile_me")).error().code, CloudReplyUnreadable);
  // The replies that carry whole records take the large limit.
  for (const char* procedure : {"sync_pull", "sync_push", "tag_ops"}) {
    fake.script(std::string("POST /rest/v1/rpc/") + procedure, {200, {}, json_of_size(65537)});
    EXPECT_TRUE(execute(CloudRequest::rpc(procedure))) << procedure;
  }

  // A refused reply past its limit is judged by its status alone.
  const std::string big = R"({"code":"DEVICE_REVOKED","pad":")" + std::string(200000, 'p') + "\"}";
  fake.script("POST /rest/v1/rpc/renew_lease", {403, {}, big});
  auto refused = execute(CloudRequest::rpc("renew_lease"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(refused->body.is_null());
  EXPECT_EQ(map_service_error(*refused, CloudRequest::rpc("renew_lease")), CloudRequestFailed);
  fake.script("POST /rest/v1/rpc/sync_pull", {401, {}, std::string(70000, ' ') + "{}"});
  auto unauthorised = execute(CloudRequest::rpc("sync_pull"));
  ASSERT_TRUE(unauthorised);
  EXPECT_TRUE(unauthorised->body.is_null());

  fake.script("POST /auth/v1/otp", {200, {}, ""});
  auto otp = execute({RequestKind::Otp, {}});
  ASSERT_TRUE(otp);
  EXPECT_TRUE(otp->body.is_null());
  fake.script("POST /auth/v1/verify", {200, {}, ""});
  EXPECT_EQ(execute({RequestKind::Verify, {}}).error().code, CloudReplyUnreadable);

  // Bodies a lenient reader would take in part: a key given twice (which value?), nesting past the parser's limit.
  for (const std::string& body : {std::string(R"({"items":[{"id":"a","id":"b"}]})"),
                                  std::string(1001, '[') + std::string(1001, ']')}) {
    fake.script("POST /rest/v1/rpc/sync_pull", {200, {}, body});
    EXPECT_EQ(execute(CloudRequest::rpc("sync_pull")).error().code, CloudReplyUnreadable) << body.substr(0, 40);
  }
}

TEST_F(CloudRequests, TransportFailures) {
  // A body cut off mid-way.
  fake.script("POST /rest/v1/rpc/profile_me", {200, {}, R"({"uid":1,"username":"abc"})", 0, true});
  EXPECT_EQ(execute(CloudRequest::rpc("profile_me")).error().code, Network);

  // A redirect is handed back, never followed.
  fake.clear_requests();
  fake.script("POST /rest/v1/rpc/profile_me", {302, {{"Location", fake.url() + "/elsewhere"}}, ""});
  auto redirected = execute(CloudRequest::rpc("profile_me"));
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 302);
  EXPECT_EQ(fake.requests().size(), 1u);

  // A server whose CA the client does not trust.
  auto untrusted = HttpClient::create(HttpClientOptions{});
  ASSERT_TRUE(untrusted);
  CloudConfig other = config();
  other.client = *untrusted;
  EXPECT_EQ(execute_cloud_request(other, CloudRequest::rpc("profile_me"), Json::object(), nullptr, clock).error().code,
            Network);

  // A TLS handshake that never comes: the connect timeout ends it.
  auto impatient = HttpClient::create(HttpClientOptions{fake.ca_file(), 300, 600});
  ASSERT_TRUE(impatient);
  CloudConfig stalled = config();
  stalled.client = *impatient;
  fake.stall_next_handshake();
  EXPECT_EQ(
      execute_cloud_request(stalled, CloudRequest::rpc("profile_me"), Json::object(), nullptr, clock).error().code,
      Network);
}

// A kept connection carries consecutive requests; each still sends only its own headers. The server closing it
// (a reply lost after the service acted), a failure, or a change of origin ends it, and the next request opens a
// new one. The lost request is never sent a second time behind the caller's back.
TEST_F(CloudRequests, AKeptConnectionIsReusedUntilItIsInDoubt) {
  const std::string token = "tok";
  const auto opened = [&](auto&& step) {
    const std::size_t before = fake.connections();
    step();
    return fake.connections() - before;
  };
  // Without a kept connection every request opens its own.
  EXPECT_EQ(opened([&] {
              for (int i = 0; i < 3; ++i) ASSERT_TRUE(execute(CloudRequest::rpc("profile_me")));
            }),
            3u);

  HttpConnection kept = config().client->keep_connection();
  fake.clear_requests();
  EXPECT_EQ(opened([&] {
              ASSERT_TRUE(execute(CloudRequest::rpc("profile_me"), Json::object(), &token));
              for (int i = 0; i < 4; ++i) ASSERT_TRUE(execute(CloudRequest::rpc("profile_me")));
            }),
            1u);
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].header("Authorization"), std::optional<std::string>("Bearer tok"));
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_FALSE(sent[i].header("Authorization")) << i;

  // The service acts and closes the connection without a reply: the caller learns it, and the request went once
  // (curl's own second try on a fresh connection is stopped before it sends anything).
  fake.clear_requests();
  fake.lose_replies("POST /rest/v1/rpc/profile_me");
  EXPECT_EQ(execute(CloudRequest::rpc("profile_me")).error().code, Network);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(opened([&] {
              ASSERT_TRUE(execute(CloudRequest::rpc("profile_me")));
              ASSERT_TRUE(execute(CloudRequest::rpc("profile_me")));
            }),
            1u);

  // A body cut off mid-way, and one past its limit: the connection is not used again.
  fake.script("POST /rest/v1/rpc/profile_me", {200, {}, R"({"uid":1,"username":"abc"})", 0, true});
  EXPECT_EQ(execute(CloudRequest::rpc("profile_me")).error().code, Network);
  EXPECT_EQ(opened([&] { ASSERT_TRUE(execute(CloudRequest::rpc("profile_me"))); }), 1u);
  fake.script("POST /rest/v1/rpc/profile_me", {200, {}, std::string(kServiceBodyLimit + 1, ' ')});
  EXPECT_EQ(execute(CloudRequest::rpc("profile_me")).error().code, CloudReplyUnreadable);
  EXPECT_EQ(opened([&] { ASSERT_TRUE(execute(CloudRequest::rpc("profile_me"))); }), 1u);

  // Another origin (a second service whose CA the client also trusts) closes the kept connection first.
  CloudFake other;
  const auto both = dir.path() / "both-ca.pem";
  {
    std::ofstream out(both);
    out << std::ifstream(fake.ca_file()).rdbuf() << std::ifstream(other.ca_file()).rdbuf();
  }
  auto client = HttpClient::create(HttpClientOptions{both});
  ASSERT_TRUE(client);
  CloudConfig here = config();
  here.client = *client;
  CloudConfig there = here;
  there.project = other.url() + "/";
  const auto call = [&](const CloudConfig& to) {
    ASSERT_TRUE(execute_cloud_request(to, CloudRequest::rpc("profile_me"), Json::object(), nullptr, clock));
  };
  HttpConnection switching = (*client)->keep_connection();
  const std::size_t before = fake.connections();
  call(here);
  call(here);
  call(there);
  call(there);
  call(here);
  EXPECT_EQ(fake.connections() - before, 2u);
  EXPECT_EQ(other.connections(), 1u);
}

TEST_F(CloudRequests, RetryAfterAndRetryDelay) {
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> date;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"+5", std::nullopt, 5},
      {"5", std::nullopt, 5},
      {"-5", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"Wed, 21 Oct 2015 07:28:20 GMT", date, 20},
      {"Wed, 21 Oct 2015 07:27:00 GMT", date, 0},
      {"Wed, 21 Oct 2015 07:28:20 GMT", "not a date", 0},  // against the local clock (far later)
      {"5\x01", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_retry_after(c.value, c.date, kStart), c.expected) << c.value.value_or("<none>");
  }
  fake.script("POST /rest/v1/rpc/sync_pull", {429, {{"Retry-After", "+5"}}, "{}"});
  EXPECT_EQ(execute(CloudRequest::rpc("sync_pull"))->retry_after, 5u);

  EXPECT_EQ(retry_delay_ms(0, true, std::nullopt, 0), 150);
  EXPECT_EQ(retry_delay_ms(0, true, std::nullopt, 39 + 40), 189);
  EXPECT_EQ(retry_delay_ms(1, true, std::nullopt, 39), 339);
  EXPECT_EQ(retry_delay_ms(2, true, std::nullopt, 0), std::nullopt);
  EXPECT_EQ(retry_delay_ms(0, false, std::nullopt, 0), std::nullopt);
  EXPECT_EQ(retry_delay_ms(0, true, 11, 0), std::nullopt);
  EXPECT_EQ(retry_delay_ms(0, true, 10, 0), 10000);
  EXPECT_EQ(retry_delay_ms(1, true, 0, 5), 305);
  EXPECT_TRUE(retry_delay(*sleeper, 0, true, 3));
  EXPECT_FALSE(retry_delay(*sleeper, 2, true, std::nullopt));
  EXPECT_EQ(sleeper->waits(), std::vector<std::int64_t>{3000});
}

TEST_F(CloudRequests, RefreshAtTheMarginKeepsWhatTheSessionCarries) {
  sign_in();
  const std::string old_refresh = held().refresh_token;
  held().expires_at = kStart + 60001;
  {
    CloudGuard guard(app.cloud(), nullptr);
    ASSERT_TRUE(ensure_fresh_session(guard));
  }
  EXPECT_TRUE(fake.requests_to("/auth/v1/token").empty());

  held().expires_at = kStart + 60000;
  held().profile = CloudProfile{"00042", "kept"};
  held().lease = Lease{};
  held().lease->lease_proof = "proof";
  held().needs_reconciliation = false;
  {
    CloudGuard guard(app.cloud(), nullptr);
    ASSERT_TRUE(ensure_fresh_session(guard));
  }
  auto refreshes = fake.requests_to("/auth/v1/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].json()["refresh_token"], old_refresh);
  EXPECT_FALSE(refreshes[0].header("Authorization"));
  EXPECT_NE(held().refresh_token, old_refresh);
  EXPECT_EQ(held().profile->username, "kept");
  EXPECT_EQ(held().lease->lease_proof, "proof");
  EXPECT_FALSE(held().needs_reconciliation);
  // The new tokens reached session.bin.
  auto stored = read_session_file(cloud_dir(), app.cloud().protector());
  ASSERT_TRUE(stored.session);
  EXPECT_EQ(stored.session->refresh_token, held().refresh_token);
  EXPECT_EQ(stored.session->profile->username, "kept");

  // The rotated-out token is refused by the service: a second refresh with it signs out.
  held().refresh_token = old_refresh;
  CloudGuard guard(app.cloud(), nullptr);
  EXPECT_EQ(refresh_access_token(guard).error().code, SignInRequired);
  EXPECT_FALSE(guard.state().session());
  EXPECT_FALSE(std::filesystem::exists(cloud_dir() / "session.bin"));
}

TEST_F(CloudRequests, RefreshFailures) {
  sign_in();
  const std::string token = held().access_token;
  {
    fake.script("POST /auth/v1/token", {503, {}, "{}"});
    CloudGuard guard(app.cloud(), nullptr);
    EXPECT_EQ(refresh_access_token(guard).error().code, CloudRequestFailed);
    EXPECT_EQ(held().access_token, token);
  }
  {
    const Json other = {{"access_token", "x"}, {"refresh_token", "y"}, {"expires_in", 3600},
                        {"user", {{"id", "0190a4b8-7c3d-7e21-9f00-bbbbbbbbbbbb"}}}};
    fake.script("POST /auth/v1/token", {200, {}, other.dump()});
    CloudGuard guard(app.cloud(), nullptr);
    EXPECT_EQ(refresh_access_token(guard).error().code, CloudReplyUnreadable);
    EXPECT_EQ(held().access_token, token);
  }
  {
    fake.script("POST /auth/v1/token", {400, {}, R"({"code":400,"msg":"nothing known"})"});
    CloudGuard guard(app.cloud(), nullptr);
    EXPECT_EQ(refresh_access_token(guard).error().code, SignInRequired);
    EXPECT_FALSE(guard.state().session());
    EXPECT_FALSE(std::filesystem::exists(cloud_dir() / "session.bin"));
  }
}

TEST_F(CloudRequests, SignedInCallRefreshesOnceAfterA401) {
  sign_in();
  const std::string unauthorised = R"({"code":"PGRST301","message":"JWT expired","details":null,"hint":null})";
  fake.script("POST /rest/v1/rpc/profile_me", {401, {}, unauthorised});
  {
    CloudGuard guard(app.cloud(), nullptr);
    auto answer = signed_in_call(guard, CloudRequest::rpc("profile_me"), Json::object());
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
  }
  EXPECT_EQ(fake.requests_to("/auth/v1/token").size(), 1u);

  fake.clear_requests();
  fake.script("POST /rest/v1/rpc/profile_me", {401, {}, unauthorised});
  fake.script("POST /rest/v1/rpc/profile_me", {401, {}, unauthorised});
  CloudGuard guard(app.cloud(), nullptr);
  EXPECT_EQ(signed_in_call(guard, CloudRequest::rpc("profile_me"), Json::object()).error().code, SignInRequired);
  EXPECT_EQ(fake.requests_to("/auth/v1/token").size(), 1u);
  EXPECT_EQ(fake.requests_to("/rest/v1/rpc/profile_me").size(), 2u);
}

}  // namespace
}  // namespace tw::test
