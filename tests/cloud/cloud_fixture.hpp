#pragma once
// A journal, an App with a manual clock, the loopback fake of the cloud service and a `Cloud` built against it
// the way start-up builds it (HOME in a scratch folder; the fake's CA handed to the client), plus calls through
// the dispatcher and a recording event sink. `SignedInCloudFixture` starts each test signed in to the fake, the
// way most cloud tests begin.
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/session/cloud_init.hpp"
#include "commands/command_fixture.hpp"
#include "platform/environment.hpp"
#include "support/cloud_fake.hpp"

namespace tw::test {

// An account of the fake, signed in with its user name and password.
struct CloudUser {
  std::string email;
  std::string username;
  std::string password;
};
inline const CloudUser kBob{"b@example.com", "bob", "pw-bob-123"};

// A cloud error as a failed command answers it.
inline std::string cloud_error_json(CloudErrorCode code) {
  return json_text(serialize_cloud_error(cloud_error(code)));
}

// Records every wait and returns at once, unless told to hold: then a wait blocks until `release`.
class ManualSleeper final : public Sleeper {
 public:
  void sleep_for_ms(std::int64_t ms) override {
    std::unique_lock lock(mutex_);
    waits_.push_back(ms);
    changed_.notify_all();
    if (!hold_) return;
    const std::size_t ticket = waits_.size();
    changed_.wait(lock, [&] { return released_ >= ticket; });
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Lets the oldest held wait return.
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  // Waits (for real, briefly) until `count` waits have begun.
  void await_waits(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waits_.size() >= count; });
  }
  std::vector<std::int64_t> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> waits_;
  std::size_t released_ = 0;
  bool hold_ = false;
};

class CloudFixture : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    fake_clock_start();
    app.set_event_sink([this](std::string_view event, const std::string& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(event), payload);
    });
  }

  void TearDown() override { wait_for_runs(); }

  void fake_clock_start() { fake.set_now_ms(kStart); }

  // Waits until no sync run is registered (a run kicked in the background must end before the test does).
  void wait_for_runs() {
    if (!app.has_cloud()) return;
    for (;;) {
      std::shared_ptr<SyncChannel> channel;
      {
        std::lock_guard lock(app.cloud().slot_mutex());
        channel = app.cloud().slot().channel;
      }
      if (!channel) return;
      (void)channel->wait();
      // The run empties the slot right after delivering, under the slot mutex.
      std::lock_guard lock(app.cloud().slot_mutex());
      if (app.cloud().slot().channel == channel) continue;
    }
  }

  Environment cloud_env() const {
    Environment env;
    env.set("HOME", (home.path()).string());
    env.set("TARNWICK_SUPABASE_URL", fake.url());
    env.set("TARNWICK_SUPABASE_ANON_KEY", fake.anon_key());
    return env;
  }

  CloudOptions cloud_options() const {
    CloudOptions options;
    options.builtin = {};
    options.http.ca_file = fake.ca_file();
    options.http.connect_timeout_ms = 2000;
    options.http.request_timeout_ms = 4000;
    options.sleeper = sleeper;
    return options;
  }

  // Builds and registers the cloud state.
  Cloud& start_cloud() { return start_cloud(cloud_env()); }
  Cloud& start_cloud(const Environment& env) {
    app.manage(init_cloud_state(app, env, cloud_options()));
    return app.cloud();
  }

  // Adds `user` to the fake, switches the cloud on and signs in; the run the sign-in starts has ended on return.
  // Answers the account's id.
  std::string sign_in_with_identifier(const CloudUser& user = kBob) {
    std::string id = fake.add_user(user.email, user.username, user.password);
    ok("set_cloud_enabled", R"({"enabled":true})");
    ok("cloud_sign_in_with_identifier",
       R"({"identifier":")" + user.username + R"(","password":")" + user.password + R"("})");
    wait_for_runs();
    return id;
  }

  Session& held() { return *app.cloud().state_unlocked().session(); }

  OrderedJson sync() { return ok("cloud_sync_now", "{}"); }
  std::string sync_failure() { return failure("cloud_sync_now", "{}"); }

  std::filesystem::path cloud_dir() const {
    return home.path() / ".local/state" / std::string(kAppIdentifier) / "cloud";
  }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }

  TempDir home;
  CloudFake fake;
  std::shared_ptr<ManualSleeper> sleeper = std::make_shared<ManualSleeper>();

 private:
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Signed in as `user` before each test, with the sign-in's requests forgotten: a test sees only the requests it
// causes.
class SignedInCloudFixture : public CloudFixture {
 protected:
  explicit SignedInCloudFixture(CloudUser user = kBob) : user_(std::move(user)) {}

  void SetUp() override {
    CloudFixture::SetUp();
    start_cloud();
    account = sign_in_with_identifier(user_);
    fake.clear_requests();
  }

  std::string account;  // the signed-in account's id

 private:
  CloudUser user_;
};

}  // namespace tw::test
