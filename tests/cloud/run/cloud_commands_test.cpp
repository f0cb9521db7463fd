// The cloud commands end to end through the dispatcher against the loopback fake, and the background tasks with
// an injected sleeper.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "cloud/base/local_files.hpp"
#include "cloud/cloud_fixture.hpp"
#include "cloud/run/schedule.hpp"
#include "cloud/session/guard.hpp"

namespace tw::test {
namespace {

constexpr std::int64_t kDay = 86400000;

class CloudCommands : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    start_cloud();
  }

  // Moves the program's clock and the service's clock together.
  void advance(std::int64_t ms) {
    clock.advance(ms);
    fake.set_now_ms(fake.now_ms() + ms);
  }

  OrderedJson sign_in_as(const std::string& identifier, const std::string& password) {
    return ok("cloud_sign_in_with_identifier",
              R"({"identifier":")" + identifier + R"(","password":")" + password + R"("})");
  }
  std::size_t calls_to(std::string_view path) { return fake.requests_to(path).size(); }
};

TEST_F(CloudCommands, StatusOfAFreshInstallation) {
  const std::string device = *app.cloud().device_id();
  EXPECT_EQ(json_text(ok("get_cloud_status", "{}")),
            R"({"enabled":false,"availability":"available","session":"signedOut","phase":"idle","profile":null,)"
            R"("device":{"deviceId":")" + device + R"(","label":"Linux","leaseUntil":null},"lastSyncedAt":null,)"
            R"("pendingCount":0,"conflictCount":0})");
  EXPECT_EQ(failure("cloud_sync_now", "{}"), cloud_error_json(CloudErrorCode::CloudPaused));
  EXPECT_EQ(ok("set_cloud_enabled", R"({"enabled":true})")["enabled"], true);
  EXPECT_EQ(failure("cloud_sync_now", "{}"), cloud_error_json(CloudErrorCode::SignInRequired));
  // The run's failure is the status's reason; enabling again clears it.
  EXPECT_EQ(ok("get_cloud_status", "{}")["blockedReason"], "SIGN_IN_REQUIRED");
  EXPECT_FALSE(ok("set_cloud_enabled", R"({"enabled":true})").contains("blockedReason"));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CloudCommands, EmailCodeSignInProfileAndLease) {
  ok("set_cloud_enabled", R"({"enabled":true})");
  clear_events();
  EXPECT_EQ(json_text(ok("cloud_send_email_code", R"({"email":"  new@example.com ","intent":"register"})")),
            R"({"resendAfterMs":60000})");
  auto otp = fake.requests_to("/auth/v1/otp");
  ASSERT_EQ(otp.size(), 1u);
  EXPECT_EQ(otp[0].body, R"({"create_user":true,"email":"new@example.com"})");
  EXPECT_TRUE(events().empty());

  const std::string code = *fake.code_for("new@example.com");
  auto status = ok("cloud_verify_email_code", R"({"email":"new@example.com","code":")" + code + R"("})");
  EXPECT_EQ(status["session"], "profileRequired");
  EXPECT_EQ(status["availability"], "available");
  EXPECT_FALSE(events().empty());
  EXPECT_EQ(events().back().first, "cloud-status-changed");

  EXPECT_EQ(json_text(ok("cloud_check_username", R"({"username":"alice"})")), R"({"available":true})");
  status = ok("cloud_register_profile", R"({"username":"alice","password":"correct horse"})");
  EXPECT_EQ(status["session"], "signedIn");
  EXPECT_EQ(json_text(status["profile"]), R"({"uid":"00042","username":"alice"})");
  const auto account = uuid_text(held().account_id);
  EXPECT_EQ(fake.password_of(account), "correct horse");
  ASSERT_TRUE(held().lease);
  EXPECT_EQ(status["device"]["leaseUntil"], fake.lease_until(account, *app.cloud().device_id()));
  EXPECT_TRUE(held().needs_reconciliation);
  const auto registration = fake.requests_to("/rest/v1/rpc/register_device").at(0).json();
  EXPECT_EQ(registration["p_platform"], "windows");
  EXPECT_EQ(registration["p_reactivate"], false);
  EXPECT_EQ(json_text(ok("cloud_check_username", R"({"username":"ALICE"})")), R"({"available":false})");

  // Nothing secret is in the clear on disk.
  const auto raw = read_cloud_file(cloud_dir() / "session.bin");
  ASSERT_TRUE(raw && *raw);
  const std::string bytes((*raw)->begin(), (*raw)->end());
  EXPECT_EQ(bytes.find(held().access_token), std::string::npos);
  EXPECT_EQ(bytes.find(held().refresh_token), std::string::npos);
  EXPECT_EQ(bytes.find(held().lease->lease_proof), std::string::npos);

  // A run against an empty library: an empty full snapshot, which still counts as a sync.
  wait_for_runs();
  EXPECT_EQ(json_text(ok("cloud_sync_now", "{}")),
            R"({"applied":0,"replayed":0,"pulled":0,"lastSyncedAt":)" + std::to_string(clock.now_unix_ms()) +
                R"(,"pendingCount":0,"conflictCount":0})");

  // A second registration with the same name (any letter case) sends nothing more; another name conflicts.
  fake.clear_requests();
  EXPECT_EQ(ok("cloud_register_profile", R"({"username":"Alice","password":"x"})")["session"], "signedIn");
  EXPECT_EQ(calls_to("/auth/v1/user"), 0u);
  EXPECT_EQ(failure("cloud_register_profile", R"({"username":"bob","password":"x"})"),
            cloud_error_json(CloudErrorCode::Conflict));
}

TEST_F(CloudCommands, IdentifierSignInKeepsOrDropsTheLeaseAndSignsOut) {
  fake.add_user("b@example.com", "bob", "pw-bob-123");
  fake.add_user("c@example.com", "carol", "pw-carol-1");
  ok("set_cloud_enabled", R"({"enabled":true})");
  EXPECT_EQ(failure("cloud_sign_in_with_identifier", R"({"identifier":"bob","password":"nope"})"),
            cloud_error_json(CloudErrorCode::InvalidCredentials));
  EXPECT_FALSE(app.cloud().state_unlocked().session());

  auto status = sign_in_as("bob", "pw-bob-123");
  EXPECT_EQ(status["session"], "signedIn");
  EXPECT_EQ(status["profile"]["username"], "bob");
  ASSERT_TRUE(held().lease);
  const UuidBytes bob_lease = held().lease->lease_id;
  EXPECT_EQ(fake.registrations(), 1u);
  wait_for_runs();
  held().needs_reconciliation = false;

  // The same account again: lease and reconciliation flag kept, no new registration.
  sign_in_as("42", "pw-bob-123");
  EXPECT_EQ(held().lease->lease_id, bob_lease);
  EXPECT_FALSE(held().needs_reconciliation);
  EXPECT_EQ(fake.registrations(), 1u);
  wait_for_runs();

  // Another account starts without a lease and registers its own.
  sign_in_as("carol", "pw-carol-1");
  ASSERT_TRUE(held().lease);
  EXPECT_NE(held().lease->lease_id, bob_lease);
  EXPECT_TRUE(held().needs_reconciliation);
  EXPECT_EQ(fake.registrations(), 2u);
  wait_for_runs();

  fake.clear_requests();
  const std::string access = held().access_token;
  ok("create_entry", R"({"input":{"kind":"thought","body":"written before signing out"}})");
  status = ok("cloud_sign_out", "{}");
  EXPECT_EQ(status["session"], "signedOut");
  // The entry waits for the next session; signed out, the status still counts it.
  EXPECT_EQ(status["pendingCount"], 1);
  EXPECT_TRUE(status["device"]["leaseUntil"].is_null());
  EXPECT_FALSE(std::filesystem::exists(cloud_dir() / "session.bin"));
  auto logout = fake.requests_to("/auth/v1/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + access);
  // Signed out already: no request.
  ok("cloud_sign_out", "{}");
  EXPECT_EQ(calls_to("/auth/v1/logout"), 1u);
}

TEST_F(CloudCommands, LeaseRenewedAtSevenDaysAndKeptAtSevenDaysAndOneMillisecond) {
  sign_in_with_identifier();
  const std::int64_t until = held().lease->lease_until;
  ASSERT_EQ(until, kStart + 30 * kDay);
  // Keep the sync from becoming due, so only the maintenance talks to the service.
  exec("UPDATE cloud_checkpoint SET push_ready = 1, last_synced_at = 9000000000000");

  advance(until - 7 * kDay - 1 - kStart);
  fake.clear_requests();
  ok("cloud_refresh_profile", "{}");
  EXPECT_EQ(calls_to("/rest/v1/rpc/renew_lease"), 0u);
  EXPECT_EQ(calls_to("/rest/v1/rpc/profile_me"), 0u);  // a known profile is not asked for

  advance(1);
  ok("cloud_refresh_profile", "{}");
  auto renewals = fake.requests_to("/rest/v1/rpc/renew_lease");
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].json()["p_rotate_lease"], false);
  EXPECT_EQ(held().lease->lease_until, fake.now_ms() + 30 * kDay);
  EXPECT_EQ(fake.registrations(), 1u);

  // A revoked device: recorded, shown, and only a reconnect brings it back.
  fake.revoke_device(uuid_text(held().account_id), *app.cloud().device_id());
  advance(24 * kDay);
  auto status = ok("cloud_refresh_profile", "{}");
  EXPECT_EQ(status["blockedReason"], "DEVICE_REVOKED");
  EXPECT_EQ(status["phase"], "needsAttention");
  fake.clear_requests();
  ok("cloud_refresh_profile", "{}");
  EXPECT_EQ(calls_to("/rest/v1/rpc/renew_lease"), 0u);
  status = ok("cloud_reconnect_device", "{}");
  EXPECT_FALSE(status.contains("blockedReason"));
  EXPECT_EQ(fake.requests_to("/rest/v1/rpc/register_device").at(0).json()["p_reactivate"], true);
  EXPECT_EQ(fake.registrations(), 2u);
}

TEST_F(CloudCommands, ArgumentAndCheckOrder) {
  EXPECT_EQ(failure("cloud_verify_email_code", R"({"email":"bad address","code":"12"})"),
            cloud_error_json(CloudErrorCode::InvalidInput));
  for (const char* code : {"12345", "1234567", " 12345", "12345a", "１２３４５６"}) {
    EXPECT_EQ(failure("cloud_verify_email_code", std::string(R"({"email":"a@b.c","code":")") + code + "\"}"),
              cloud_error_json(CloudErrorCode::OtpInvalidOrExpired))
        << code;
  }
  EXPECT_EQ(failure("cloud_send_email_code", R"({"email":"a@b.c","intent":"Register"})"),
            "\"invalid args `intent` for command `cloud_send_email_code`: unknown variant `Register`, expected "
            "`register` or `login`\"");
  EXPECT_EQ(json_text(ok("cloud_send_email_code", R"({"email":"a@b.c","intent":{"register":null}})")),
            R"({"resendAfterMs":60000})");
  EXPECT_EQ(failure("cloud_send_email_code", R"({"email":"a\u3000b@c.d","intent":"login"})"),
            cloud_error_json(CloudErrorCode::InvalidInput));
  EXPECT_EQ(failure("cloud_send_email_code", ("{\"email\":\"" + std::string(250, 'a') + "@b.cd\",\"intent\":\"login\"}")),
            cloud_error_json(CloudErrorCode::InvalidInput));
  EXPECT_TRUE(fake.requests_to("/auth/v1/verify").empty());

  EXPECT_EQ(failure("cloud_register_profile", R"({"username":"12","password":""})"),
            cloud_error_json(CloudErrorCode::InvalidUsername));
  EXPECT_EQ(failure("cloud_register_profile", ("{\"username\":\"abc\",\"password\":\"" + std::string(1025, 'p') + "\"}")),
            cloud_error_json(CloudErrorCode::InvalidInput));
  EXPECT_EQ(failure("cloud_check_username", R"({"username":"___"})"),
            cloud_error_json(CloudErrorCode::SignInRequired));
  for (const char* name : {"ab", "a23456789012345678901", "123", "a-b", " abc", "abé"}) {
    EXPECT_EQ(failure("cloud_check_username", std::string(R"({"username":")") + name + "\"}"),
              cloud_error_json(CloudErrorCode::InvalidUsername))
        << name;
  }
  EXPECT_EQ(failure("cloud_reconnect_device", "{}"), cloud_error_json(CloudErrorCode::CloudPaused));

  // An unconfigured service answers its own error before any argument is looked at.
  app.manage(std::make_shared<Cloud>());
  for (const auto& [name, args] : std::vector<std::pair<const char*, const char*>>{
           {"cloud_verify_email_code", R"({"email":"bad","code":"x"})"},
           {"cloud_send_email_code", R"({"email":"bad","intent":"login"})"},
           {"cloud_register_profile", R"({"username":"1","password":""})"},
           {"set_cloud_enabled", R"({"enabled":true})"}}) {
    EXPECT_EQ(failure(name, args), error_json("CLOUD_UNAVAILABLE", kNotConfiguredMessage)) << name;
  }
}

TEST_F(CloudCommands, BackgroundTasks) {
  sign_in_with_identifier();
  exec("UPDATE cloud_checkpoint SET push_ready = 1, last_synced_at = 9000000000000");
  held().expires_at = kStart + 1000;  // due for a token refresh

  // Not due: the loop's round does nothing, the one-shot step still maintains the session.
  fake.clear_requests();
  cloud_sync_loop_round(app);
  EXPECT_TRUE(fake.requests().empty());
  cloud_sync_once(app);
  EXPECT_EQ(calls_to("/auth/v1/token"), 1u);
  EXPECT_GT(held().expires_at, kStart + 1000);

  // Due again: the loop sleeps 30 s first, then maintains and starts a run.
  exec("UPDATE cloud_checkpoint SET push_ready = 0");
  held().expires_at = kStart + 1000;
  fake.clear_requests();
  sleeper->hold();
  std::thread loop([this] { cloud_sync_loop(app, 1); });
  sleeper->await_waits(1);
  EXPECT_EQ(sleeper->waits().back(), kSyncLoopIntervalMs);
  EXPECT_TRUE(fake.requests().empty());
  sleeper->release();
  loop.join();
  EXPECT_EQ(calls_to("/auth/v1/token"), 1u);
  wait_for_runs();
}

TEST_F(CloudCommands, JoinersShareOneRun) {
  sign_in_with_identifier();
  std::shared_ptr<SyncChannel> first;
  std::shared_ptr<SyncChannel> second;
  {
    // Holding the cloud lock keeps the run waiting at its start, so the second start must join it.
    CloudGuard guard(app.cloud(), nullptr);
    first = start_sync_run(app, true);
    second = start_sync_run(app, false);
  }
  EXPECT_EQ(first, second);
  EXPECT_TRUE(wait_sync_result(*first));
  wait_for_runs();
  EXPECT_NE(start_sync_run(app, false), first);
}

// A holder of the cloud lock (the test here, standing in for a sign-in that waits on a slow server) never holds up
// get_cloud_status: it answers the status built at that holder's grant, and the holder's release announces the
// change afterwards, so the page sees the two in the order they were built.
TEST_F(CloudCommands, StatusAnswersWhileAnotherHolderWorks) {
  ok("set_cloud_enabled", R"({"enabled":true})");
  wait_for_runs();
  const OrderedJson before = ok("get_cloud_status", "{}");
  clear_events();
  std::future<OrderedJson> during;
  {
    CloudGuard guard(app.cloud(), &app);
    guard.state().loaded()->settings.enabled = false;
    during = std::async(std::launch::async, [&] { return ok("get_cloud_status", "{}"); });
    ASSERT_EQ(during.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(events().empty());
  }
  EXPECT_EQ(during.get(), before);
  const OrderedJson after = ok("get_cloud_status", "{}");
  EXPECT_EQ(after["enabled"], false);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "cloud-status-changed");
  EXPECT_EQ(events()[0].second, json_text(after));
}

TEST_F(CloudCommands, ARunThatEndsWithoutAResultFreesTheSlot) {
  Cloud& cloud = app.cloud();
  auto channel = std::make_shared<SyncChannel>();
  {
    std::lock_guard lock(cloud.slot_mutex());
    cloud.slot() = SyncRunSlot{channel, std::nullopt};
  }
  { SyncRunSender abandoned(cloud, channel); }
  EXPECT_EQ(wait_sync_result(*channel).error(), cloud_error(CloudErrorCode::Io));
  {
    std::lock_guard lock(cloud.slot_mutex());
    EXPECT_FALSE(cloud.slot().channel);
  }
  // The next sync starts a run of its own (here: refused, sync is off).
  EXPECT_EQ(failure("cloud_sync_now", "{}"), cloud_error_json(CloudErrorCode::CloudPaused));
}

}  // namespace
}  // namespace tw::test
