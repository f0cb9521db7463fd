// init_cloud_state: configuration outcomes, the cloud folder, cloud.lock, settings.json and session.bin.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cloud/base/config.hpp"
#include "cloud/base/local_files.hpp"
#include "cloud/cloud_fixture.hpp"
#include "cloud/session/cloud_init.hpp"
#include "cloud/session/guard.hpp"
#include "platform/file_read.hpp"

namespace tw::test {
namespace {

using enum CloudErrorCode;

// Fixture for init_cloud_state tests, adding a reader that shows a missing or unreadable file as
// the text "<missing>" so it fails as a plain string mismatch.
class CloudInit : public CloudFixture {
 protected:
  std::string read_text(const std::filesystem::path& file) {
    // FollowLinks::No keeps the check on the file itself rather than on whatever a link points to.
    auto text = read_whole_file(file, FollowLinks::No);
    return text ? *text : std::string("<missing>");
  }
};

// Each case sets only the variables it names. A valid pair yields the normalised project:
// surrounding spaces trimmed, host lowercased, the default port 443 dropped and a trailing slash
// added. A non-default port such as 8443 is kept. Plain http, a user part, a path, an empty query,
// a fragment or a missing scheme is invalid. So is the sb_secret_ key shown, or a key with a
// newline, while a tab and non-ASCII bytes pass.
TEST(CloudConfig, VariablesAndAddressChecks) {
  const ProjectPair builtin{"https://builtin.example", "builtin-key"};
  const HttpClientOptions http;
  const std::string not_configured(kNotConfiguredMessage);
  const std::string invalid(kInvalidConfigMessage);
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> key;
    std::string expected;  // the project, or the error message
  };
  // With both variables unset the built-in pair is used. Setting only one, an empty URL, or a key
  // of only spaces (the ideographic space included) counts as not configured rather than invalid.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://builtin.example/"},
      {"https://a.example", std::nullopt, not_configured},
      {"https://a.example", " \u3000", not_configured},
      {"", "k", not_configured},
      {"  https://A.Example:443  ", " k ", "https://a.example/"},
      {"https://a.example:8443/", "k", "https://a.example:8443/"},
      {"http://a.example", "k", invalid},
      {"https://user@a.example", "k", invalid},
      {"https://a.example/rest", "k", invalid},
      {"https://a.example/?", "k", invalid},
      {"https://a.example/#x", "k", invalid},
      {"a.example", "k", invalid},
      {"https://a.example", "sb_secret_abc", invalid},
      {"https://a.example", "line\nbreak", invalid},
      {"https://a.example", "tab\tand \xc3\xa9 ok", "https://a.example/"},
  };
  for (const auto& c : cases) {
    Environment env;
    if (c.url) env.set("TARNWICK_SUPABASE_URL", *c.url);
    if (c.key) env.set("TARNWICK_SUPABASE_ANON_KEY", *c.key);
    auto config = load_cloud_config(env, builtin, http);
    // Folding the project and the error message into one string lets a single expected column
    // cover both outcomes.
    const std::string got = config ? config->project : std::string(config.error().message);
    EXPECT_EQ(got, c.expected) << c.url.value_or("<unset>") << " / " << c.key.value_or("<unset>");
    // Not configured and invalid alike report the code CloudUnavailable; only the message tells
    // them apart.
    if (!config) {
      EXPECT_EQ(config.error().code, CloudUnavailable);
    }
  }
  // The build's own pair defaults to empty: not configured.
  auto unset = load_cloud_config(Environment(), ProjectPair{}, http);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message, kNotConfiguredMessage);
}

// The CA file is taken only when the second argument is true and the variable is non-empty.
// Setting it to an empty string, as done below, counts as unset.
TEST(CloudConfig, TestCaFileOnlyUnderAutomation) {
  Environment env;
  EXPECT_FALSE(cloud_options_for(env, true).http.ca_file);
  env.set("TARNWICK_TEST_CA_FILE", "/tmp/fake-ca.pem");
  EXPECT_FALSE(cloud_options_for(env, false).http.ca_file) << "an ordinary run keeps the system store";
  EXPECT_EQ(cloud_options_for(env, true).http.ca_file, std::filesystem::path("/tmp/fake-ca.pem"));
  env.set("TARNWICK_TEST_CA_FILE", "");
  EXPECT_FALSE(cloud_options_for(env, true).http.ca_file);
}

TEST_F(CloudInit, FreshStartCreatesOwnerOnlyFolderAndSettingsFromTheJournal) {
  // The stored id is uppercase and braced. The expectations below show it kept in lowercase
  // without braces, both in device_id and in settings.json.
  exec(R"(INSERT INTO settings (key, value, updated_at) VALUES ('deviceId', '"{0190A4B8-7C3D-7E21-9F00-1234567890AB}"', 0))");
  Cloud& cloud = start_cloud();
  ASSERT_TRUE(cloud.config());
  EXPECT_EQ(cloud.config()->project, fake.url() + "/");
  EXPECT_EQ(cloud.device_id(), "0190a4b8-7c3d-7e21-9f00-1234567890ab");
  EXPECT_EQ(read_text(cloud_dir() / "settings.json"),
            R"({"deviceId":"0190a4b8-7c3d-7e21-9f00-1234567890ab","enabled":false,"revoked":{}})");
  struct stat st{};
  ASSERT_EQ(::lstat(cloud_dir().c_str(), &st), 0);
  // Masking with 07777 also takes in the setuid, setgid and sticky bits, so these must be clear as
  // well as group and other access.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(cloud_dir() / "cloud.lock"));

  // A second program of the same user (another data directory) is kept off the credentials.
  TempDir other_data;
  auto other_db = open_storage(other_data.path());
  ASSERT_TRUE(other_db);
  // The second App has its own database but the same cloud environment. The first Cloud still
  // holds cloud.lock, so its init fails with the lock-held message and gets no device id.
  App other(shared_runtime(), clock);
  other.manage(std::shared_ptr<Db>(std::move(*other_db)));
  auto second = init_cloud_state(other, cloud_env(), cloud_options());
  const auto* failure = second->state_unlocked().failure();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->error, (CloudError{CloudUnavailable, kCloudLockHeldMessage}));
  EXPECT_FALSE(second->device_id());
}

// Per the expectations below, a 32-digit id without hyphens is kept and normalised. A nil id, a
// non-string JSON value ('5') or a missing row each gets a freshly generated id.
TEST_F(CloudInit, DeviceIdBootstrapCases) {
  struct Case {
    const char* stored;  // SQL literal of the settings value, or null for no row
    bool kept;
  };
  const Case cases[] = {
      {"'\"0190A4B87C3D7E219F001234567890AB\"'", true},
      {"'\"00000000-0000-0000-0000-000000000000\"'", false},
      {"'5'", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "no row");
    TempDir own_home;
    exec("DELETE FROM settings WHERE key = 'deviceId'");
    if (c.stored) exec(std::string("INSERT INTO settings (key, value, updated_at) VALUES ('deviceId', ") + c.stored + ", 0)");
    Environment env = cloud_env();
    // Each case gets its own HOME and removes any deviceId row first, so no earlier case's state
    // carries over.
    env.set("HOME", own_home.path().string());
    auto cloud = init_cloud_state(app, env, cloud_options());
    ASSERT_TRUE(cloud->device_id());
    if (c.kept) {
      EXPECT_EQ(*cloud->device_id(), "0190a4b8-7c3d-7e21-9f00-1234567890ab");
    } else {
      EXPECT_NE(*cloud->device_id(), "00000000-0000-0000-0000-000000000000");
      // In the hyphenated 8-4-4-4-12 form, index 14 is the first digit of the third group, which
      // holds the version. A '7' there marks a version 7 id.
      EXPECT_EQ((*cloud->device_id())[14], '7');  // a new version 7 id
    }
  }
}

TEST_F(CloudInit, FolderAndSettingsFailures) {
  // A cloud folder that is a link: IO, nothing read or written through it.
  TempDir target;
  std::filesystem::create_directories(cloud_dir().parent_path());
  // The link replaces the cloud folder itself. The expectations below show an Io failure with no
  // dir recorded and nothing created in the target.
  std::filesystem::create_directory_symlink(target.path(), cloud_dir());
  {
    auto cloud = init_cloud_state(app, cloud_env(), cloud_options());
    const auto* failure = cloud->state_unlocked().failure();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error.code, Io);
    EXPECT_FALSE(failure->dir);
    EXPECT_TRUE(std::filesystem::is_empty(target.path()));
  }
  // Removing the link deletes only the link, leaving the target directory in place.
  std::filesystem::remove(cloud_dir());

  // An existing folder with wider access is narrowed; a corrupt settings.json is IO and left as it is.
  std::filesystem::create_directory(cloud_dir());
  ::chmod(cloud_dir().c_str(), 0755);
  // The temporary stream closes at the end of the statement, so the file is complete before init
  // runs.
  std::ofstream(cloud_dir() / "settings.json") << R"({"deviceId":"x"})";
  {
    auto cloud = init_cloud_state(app, cloud_env(), cloud_options());
    const auto* failure = cloud->state_unlocked().failure();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error, cloud_error(Io));
    EXPECT_EQ(failure->dir, cloud_dir());
    // A set lock_file, together with the recorded dir, shows cloud.lock was taken before
    // settings.json was rejected.
    EXPECT_TRUE(failure->lock_file);
    EXPECT_EQ(read_text(cloud_dir() / "settings.json"), R"({"deviceId":"x"})");
    struct stat st{};
    ::lstat(cloud_dir().c_str(), &st);
    // The folder is narrowed from 0755 to 0700 even though init fails afterwards.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // get_cloud_status still answers, showing the failure.
    CloudGuard guard(*cloud, nullptr);
    const CloudStatus status = build_cloud_status(guard);
    EXPECT_EQ(status.blocked_reason, Io);
    EXPECT_EQ(status.availability, CloudAvailability::Unavailable);
    EXPECT_FALSE(status.device);
  }
}

// Saves a session under the first Cloud's protector, then checks how later inits treat
// session.bin.
TEST_F(CloudInit, SessionFileOutcomes) {
  Cloud& first = start_cloud();
  const UuidBytes device = *parse_uuid(*first.device_id());
  Session session;
  session.project = fake.url() + "/";
  session.device_id = device;
  session.account_id = *parse_uuid("0190a4b8-7c3d-7e21-9f00-aaaaaaaaaaaa");
  session.access_token = "a";
  session.refresh_token = "r";
  session.expires_at = kStart + 3600000;
  ASSERT_TRUE(save_session_file(cloud_dir(), first.protector(), &session));
  // Without this, every init in held() would find cloud.lock still held and fail instead of
  // loading.
  app.manage(std::make_shared<Cloud>());  // lets go of cloud.lock

  // Returns whether a session was loaded and whether it was flagged unreadable. When nothing
  // loads, it returns false for both after recording the failure.
  auto held = [&](const Environment& env) {
    auto cloud = init_cloud_state(app, env, cloud_options());
    auto* local = cloud->state_unlocked().loaded();
    EXPECT_NE(local, nullptr);
    return std::make_pair(local != nullptr && local->session.has_value(), local != nullptr && local->session_unreadable);
  };
  EXPECT_EQ(held(cloud_env()), std::make_pair(true, false));

  // Another project: signed out, the file stays.
  Environment other = cloud_env();
  // The saved session names a different project than the one configured, so it is not loaded,
  // though the file stays on disk.
  other.set("TARNWICK_SUPABASE_URL", "https://other.example");
  EXPECT_EQ(held(other), std::make_pair(false, false));
  EXPECT_TRUE(std::filesystem::exists(cloud_dir() / "session.bin"));

  // An invalid configuration never reads the file.
  Environment broken = cloud_env();
  broken.set("TARNWICK_SUPABASE_URL", "http://127.0.0.1");
  EXPECT_EQ(held(broken), std::make_pair(false, false));

  // An unreadable file: signed out with the flag, status IO.
  std::ofstream(cloud_dir() / "session.bin", std::ios::trunc) << "garbage";
  auto cloud = init_cloud_state(app, cloud_env(), cloud_options());
  ASSERT_TRUE(cloud->state_unlocked().loaded()->session_unreadable);
  CloudGuard guard(*cloud, nullptr);
  EXPECT_EQ(build_cloud_status(guard).blocked_reason, Io);
}

}  // namespace
}  // namespace tw::test
