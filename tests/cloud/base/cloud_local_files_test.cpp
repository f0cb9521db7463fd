/*
 * Exercises the cloud's local files: the settings and session readers with their canonical
 * writers, and the size-limited private file writer and reader. It also covers the encrypted
 * session file with its key folder handed to SessionProtector, the revocation list kept in
 * settings, and the profile reader. Each test works in its own TempDir. kDevice and kAccount are
 * fixed UUID texts reused as device and account ids, and as a lease id.
 */
#include "cloud/base/local_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cloud/session/guard.hpp"
#include "platform/file_read.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using test::TempDir;

const char* const kDevice = "0190a4b8-7c3d-7e21-9f00-1234567890ab";
const char* const kAccount = "0190a4b8-7c3d-7e21-9f00-aaaaaaaaaaaa";

// Reads without following links; an absent file yields "<missing>", so an equality check shows the
// absence rather than an empty text.
std::string read_text(const std::filesystem::path& file) {
  auto text = read_whole_file(file, FollowLinks::No);
  return text ? *text : std::string("<missing>");
}

// Views the string's bytes without copying, so the span is valid only while `text` lives and is
// unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CloudSettingsReader, AcceptsAndRefuses) {
  // Any key order, an unknown key, UUIDs in upper case and braces; the next write is canonical.
  auto read = parse_settings(R"( {"revoked":{"https://b.example/":["{0190A4B8-7C3D-7E21-9F00-AAAAAAAAAAAA}"]},
      "extra":[1,{"x":2}],"enabled":true,"deviceId":"0190A4B87C3D7E219F001234567890AB"} )");
  ASSERT_TRUE(read);
  // The written form drops the unknown key, orders keys as deviceId, enabled, revoked, and writes
  // UUIDs in lower case with hyphens and no braces.
  EXPECT_EQ(settings_text(*read),
            std::string(R"({"deviceId":")") + kDevice + R"(","enabled":true,"revoked":{"https://b.example/":[")" +
                kAccount + R"("]}})");

  // A project given twice keeps the later array; a repeated account counts once.
  auto twice = parse_settings(std::string(R"({"deviceId":")") + kDevice + R"(","enabled":false,"revoked":{"p":[],"p":[")" +
                              kAccount + R"(",")" + kAccount + R"("]}})");
  ASSERT_TRUE(twice);
  // A repeated project key is tolerated, with the later array kept, but a repeated "enabled" key
  // below is refused.
  EXPECT_EQ(twice->revoked.at("p").size(), 1u);

  const std::string device = std::string(R"("deviceId":")") + kDevice + "\"";
  // Each refused text breaks one rule. They are: enabled not a boolean, revoked missing, enabled
  // given twice, text after the object, a revoked entry that is not a UUID, and a bad deviceId.
  // The last one nests 130 arrays inside an unknown key, which is refused even though unknown keys
  // are otherwise skipped.
  const std::string refused[] = {
      "{" + device + R"(,"enabled":1,"revoked":{}})",
      "{" + device + R"(,"enabled":false})",
      "{" + device + R"(,"enabled":false,"enabled":true,"revoked":{}})",
      "{" + device + R"(,"enabled":false,"revoked":{}} x)",
      "{" + device + R"(,"enabled":false,"revoked":{"p":["not-a-uuid"]}})",
      R"({"deviceId":"nope","enabled":false,"revoked":{}})",
      "{" + device + R"(,"enabled":false,"revoked":{},"deep":)" + std::string(130, '[') + std::string(130, ']') + "}",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_settings(text)) << text;
}

TEST(CloudSessionReader, OptionalAndRequiredMembers) {
  const std::string base = std::string(R"({"project":"https://p.example/","device_id":")") + kDevice +
                           R"(","account_id":")" + kAccount +
                           R"(","access_token":"at","refresh_token":"rt","expires_at":5)";
  // profile_missing_confirmed and lease may be absent and default to false and none. A lease
  // object lacking its other members is refused.
  auto without_confirmed = parse_session(base + R"(,"needs_reconciliation":false})");
  ASSERT_TRUE(without_confirmed);
  EXPECT_FALSE(without_confirmed->profile_missing_confirmed);
  EXPECT_FALSE(without_confirmed->lease);
  EXPECT_FALSE(parse_session(base + "}"));  // needs_reconciliation is required
  EXPECT_FALSE(parse_session(base + R"(,"needs_reconciliation":false,"lease":{"leaseId":"x"}})"));

  Session session = *without_confirmed;
  session.profile = CloudProfile{"00042", "alice"};
  session.lease = Lease{};
  session.lease->lease_id = *parse_uuid(kAccount);
  session.lease->lease_proof = "proof";
  session.lease->content_mode = ContentMode::E2ee;
  // Writing the parsed text again gives the same text, so profile, lease id, proof and content
  // mode all survive the round trip.
  auto again = parse_session(session_text(session));
  ASSERT_TRUE(again);
  EXPECT_EQ(session_text(*again), session_text(session));
}

TEST(CloudFiles, ReadLimitWriteAndDelete) {
  TempDir dir;
  const auto file = dir / "settings.json";
  // A file of exactly kCloudFileLimit bytes is accepted on both writing and reading; the limit is
  // inclusive.
  const std::string exact(kCloudFileLimit, 'x');
  ASSERT_TRUE(write_private_file(file, bytes_of(exact)));
  auto read = read_cloud_file(file);
  // The result is an expected holding an optional: the outer part reports errors, and the inner
  // part is empty when the file does not exist (see the "missing" check below).
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size(), kCloudFileLimit);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One byte more is refused on writing (the old file stays) and on reading.
  EXPECT_EQ(write_private_file(file, bytes_of(exact + "y")).error().code, CloudErrorCode::Io);
  EXPECT_EQ(read_text(file), exact);
  // The extra byte is appended outside write_private_file, so the reader's own limit is what
  // refuses it.
  std::ofstream(file, std::ios::app) << "y";
  EXPECT_EQ(read_cloud_file(file).error().code, CloudErrorCode::Io);

  EXPECT_TRUE(read_cloud_file(dir / "missing") && !*read_cloud_file(dir / "missing"));
  EXPECT_EQ(write_private_file(dir / "no-folder" / "f", bytes_of("x")).error().code, CloudErrorCode::Io);
  // After the refused writes, no entry whose name starts with ".tmp" is left in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
  SessionProtector protector(dir / "keys");
  // A null session asks for the session file to be deleted, and deleting a file that is not there
  // still succeeds.
  EXPECT_TRUE(save_session_file(dir.path(), protector, nullptr));  // nothing to delete is fine
}

// Each secret carries a distinctive marker so the raw session file can be searched for it.
Session secret_session() {
  Session session;
  session.project = "https://p.example/";
  session.device_id = *parse_uuid(kDevice);
  session.account_id = *parse_uuid(kAccount);
  session.access_token = "access-token-SECRET-1";
  session.refresh_token = "refresh-token-SECRET-2";
  session.expires_at = 99;
  session.lease = Lease{};
  session.lease->lease_proof = "lease-proof-SECRET-3";
  return session;
}

TEST(CloudFiles, SessionFileIsProtected) {
  TempDir dir;
  SessionProtector protector(dir / "keys");
  const Session session = secret_session();
  ASSERT_TRUE(save_session_file(dir.path(), protector, &session));

  // The raw bytes must contain none of the tokens, the lease proof or even the project host.
  const std::string raw = read_text(dir / "session.bin");
  for (const char* secret : {"access-token-SECRET-1", "refresh-token-SECRET-2", "lease-proof-SECRET-3", "p.example"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  struct stat st{};
  // The key is created inside the folder given to the protector, readable and writable by its
  // owner only.
  ASSERT_EQ(::stat((dir / "keys" / "session.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read = read_session_file(dir.path(), protector);
  ASSERT_TRUE(read.session);
  EXPECT_EQ(read.session->refresh_token, "refresh-token-SECRET-2");

  // A flipped byte fails authentication; another key (another user) cannot read it.
  std::string tampered = raw;
  // Flipping one bit in the middle of the file is enough to make authentication fail.
  tampered[tampered.size() / 2] ^= 1;
  ASSERT_TRUE(write_private_file(dir / "session.bin", bytes_of(tampered)));
  EXPECT_TRUE(read_session_file(dir.path(), protector).unreadable);
  // The intact file is restored first, so the next failure comes only from the other key folder,
  // and the check after it shows the right key still reads it.
  ASSERT_TRUE(write_private_file(dir / "session.bin", bytes_of(raw)));
  EXPECT_TRUE(read_session_file(dir.path(), SessionProtector(dir / "other-keys")).unreadable);
  EXPECT_FALSE(read_session_file(dir.path(), protector).unreadable);

  // A key that others may read or write protects nothing: the session cannot be read, and no save replaces the
  // key, until the key is private again.
  const auto key = dir / "keys" / "session.key";
  // Each mode grants group or others read or write access; with any of them both reading and
  // saving are refused.
  for (const mode_t mode : {0640, 0604, 0620, 0602, 0660}) {
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    EXPECT_TRUE(read_session_file(dir.path(), protector).unreadable) << std::oct << mode;
    EXPECT_FALSE(save_session_file(dir.path(), protector, &session)) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_FALSE(read_session_file(dir.path(), protector).unreadable);
  // A key that is a link is not read through, even to a private key of ours elsewhere.
  const auto moved = dir / "moved.key";
  // The key is moved aside and replaced by a link to it; then the link is removed and the key put
  // back.
  std::filesystem::rename(key, moved);
  std::filesystem::create_symlink(moved, key);
  EXPECT_TRUE(read_session_file(dir.path(), protector).unreadable);
  EXPECT_FALSE(save_session_file(dir.path(), protector, &session));
  std::filesystem::remove(key);
  std::filesystem::rename(moved, key);
  EXPECT_FALSE(read_session_file(dir.path(), protector).unreadable);

  // Saving a null session removes session.bin.
  ASSERT_TRUE(save_session_file(dir.path(), protector, nullptr));
  EXPECT_FALSE(std::filesystem::exists(dir / "session.bin"));
}

TEST(CloudFiles, SessionKeyOfAnotherUserIsRefused) {
  // Handing the key to another owner needs chown, which only root may do.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the key file to another user";
  TempDir dir;
  SessionProtector protector(dir / "keys");
  const Session session = secret_session();
  ASSERT_TRUE(save_session_file(dir.path(), protector, &session));
  // The key is given to another uid and gid, so it no longer belongs to the running user.
  ASSERT_EQ(::chown((dir / "keys" / "session.key").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(read_session_file(dir.path(), protector).unreadable);
  EXPECT_FALSE(save_session_file(dir.path(), protector, &session));
}

TEST(CloudFiles, RevocationList) {
  TempDir dir;
  // The state holds an exclusive lock on cloud.lock, taken without waiting, and starts with no
  // settings and no session.
  LocalCloudState local{dir.path(), *lock_file(dir / "cloud.lock", LockMode::Exclusive, LockWait::NoWait), {}, {},
                        false, false};
  // Without a session there is no account to record, so the call answers SignInRequired.
  EXPECT_EQ(set_account_revoked(local, true).error().code, CloudErrorCode::SignInRequired);
  local.session = Session{};
  local.session->project = "https://p.example/";
  local.session->account_id = *parse_uuid(kAccount);

  // Clearing an account that was never recorded succeeds without creating settings.json.
  EXPECT_TRUE(set_account_revoked(local, false));  // nothing recorded: no write
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  ASSERT_TRUE(set_account_revoked(local, true));
  EXPECT_TRUE(is_account_revoked(local.settings, *local.session));
  EXPECT_NE(read_text(dir / "settings.json").find(kAccount), std::string::npos);
  ASSERT_TRUE(set_account_revoked(local, false));
  EXPECT_TRUE(local.settings.revoked.empty());  // the project key goes with its last account
  EXPECT_NE(read_text(dir / "settings.json").find(R"("revoked":{})"), std::string::npos);

  // A read-only folder: recording fails with IO but holds in memory; clearing fails and changes nothing.
  Session other = *local.session;
  other.project = "https://q.example/";
  EXPECT_FALSE(is_account_revoked(local.settings, other));
  ::chmod(dir.path().c_str(), 0500);
  if (::access((dir / "probe").parent_path().c_str(), W_OK) != 0) {  // root ignores modes
    EXPECT_EQ(set_account_revoked(local, true).error().code, CloudErrorCode::Io);
    EXPECT_TRUE(is_account_revoked(local.settings, *local.session));
    EXPECT_EQ(set_account_revoked(local, false).error().code, CloudErrorCode::Io);
    EXPECT_TRUE(is_account_revoked(local.settings, *local.session));
  }
  ::chmod(dir.path().c_str(), 0700);
}

TEST(CloudProfileReader, Table) {
  struct Case {
    Json value;
    std::optional<std::string> uid;
  };
  // A uid comes as a number or a decimal string and is zero-padded to five digits, so 7 and "0007"
  // both give "00007" while 123456 stays as it is. The largest signed 64-bit value is accepted,
  // but one more, zero, a negative, a fraction, a sign or a letter is refused. An empty username,
  // a missing uid or a non-object is refused too.
  const Case cases[] = {
      {{{"uid", 7}, {"username", "a"}}, "00007"},
      {{{"uid", "0007"}, {"username", "a"}}, "00007"},
      {{{"uid", 123456}, {"username", "a"}}, "123456"},
      {{{"uid", "9223372036854775807"}, {"username", "a"}}, "9223372036854775807"},
      {{{"uid", "9223372036854775808"}, {"username", "a"}}, std::nullopt},
      {{{"uid", "00000"}, {"username", "a"}}, std::nullopt},
      {{{"uid", "12a"}, {"username", "a"}}, std::nullopt},
      {{{"uid", "+5"}, {"username", "a"}}, std::nullopt},
      {{{"uid", 0}, {"username", "a"}}, std::nullopt},
      {{{"uid", -3}, {"username", "a"}}, std::nullopt},
      {{{"uid", 1.5}, {"username", "a"}}, std::nullopt},
      {{{"uid", 5}, {"username", ""}}, std::nullopt},
      {{{"username", "a"}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto profile = parse_cloud_profile(c.value);
    if (c.uid) {
      ASSERT_TRUE(profile) << c.value.dump();
      EXPECT_EQ(profile->uid, *c.uid);
    } else {
      ASSERT_FALSE(profile) << c.value.dump();
      // Every refused profile gives the same error, CloudReplyUnreadable.
      EXPECT_EQ(profile.error(), cloud_error(CloudErrorCode::CloudReplyUnreadable));
    }
  }
}

}  // namespace
}  // namespace tw
