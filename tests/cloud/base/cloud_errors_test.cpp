/*
 * Checks the cloud error vocabulary: each code's upper-case name, its fixed message, exact name
 * lookup, JSON serialisation and the mapping of app errors onto cloud codes. It also checks that
 * error_code_token cuts the leading token out of a reply message. The table test passes status,
 * body and request kind to map_service_error, where an empty optional means no error.
 */
#include "cloud/base/errors.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

using enum CloudErrorCode;

TEST(CloudErrors, NamesMessagesAndLookup) {
  EXPECT_EQ(cloud_error_code_name(CloudUnavailable), "CLOUD_UNAVAILABLE");
  EXPECT_EQ(cloud_error_code_name(Io), "IO");
  // The numeric value of Io is pinned here, so inserting or reordering enum members before it
  // breaks this check.
  EXPECT_EQ(static_cast<int>(Io), 37);
  EXPECT_EQ(cloud_error_message(InvalidUsername),
            "用户名须为 3–20 位英文字母、数字或下划线，并至少含一个字母或下划线。");
  // The round trip casts every integer below kCloudErrorCodeCount to a code, so it relies on the
  // codes running without gaps from zero.
  for (std::size_t i = 0; i < kCloudErrorCodeCount; ++i) {
    const auto code = static_cast<CloudErrorCode>(i);
    EXPECT_EQ(error_code_from_name(cloud_error_code_name(code)), code);
  }
  // Lookup by name is exact: a lower-case name or a leading space finds nothing, and the same
  // holds for attachment_error_code.
  EXPECT_FALSE(error_code_from_name("io"));
  EXPECT_FALSE(error_code_from_name(" IO"));
  EXPECT_EQ(attachment_error_code("BLOB_INTEGRITY_FAILED"), BlobIntegrityFailed);
  EXPECT_FALSE(attachment_error_code("blob_integrity_failed"));
  EXPECT_EQ(json_text(serialize_cloud_error(cloud_error(Network))),
            R"({"code":"NETWORK","message":"无法连接云端，请检查网络后重试。"})");
  // A conflict app error becomes LibraryChanged with its own message, while a database error falls
  // back to Io.
  EXPECT_EQ(cloud_error_from_app(AppError::conflict("moving")),
            (CloudError{LibraryChanged, "日记库已更换，请重新同步。"}));
  EXPECT_EQ(cloud_error_from_app(AppError::database("x")).code, Io);
}

TEST(CloudErrors, ErrorCodeToken) {
  // The token ends at a colon, tab or space. The third case shows that a vertical tab does not end
  // it, and a non-string value gives an empty token.
  EXPECT_EQ(error_code_token(Json("LEASE_EXPIRED: lease ran out")), "LEASE_EXPIRED");
  EXPECT_EQ(error_code_token(Json("INVALID_USERNAME\tmore")), "INVALID_USERNAME");
  EXPECT_EQ(error_code_token(Json("A\vB C")), "A\vB");
  EXPECT_EQ(error_code_token(Json(42)), "");
  EXPECT_EQ(error_code_token(Json::object()), "");
}

TEST(CloudErrors, MapServiceErrorTable) {
  const auto rpc = [](const char* name) { return CloudRequest::rpc(name); };
  const CloudRequest verify{RequestKind::Verify, {}};
  const CloudRequest login{RequestKind::LoginIdentifier, {}};
  const CloudRequest refresh{RequestKind::RefreshToken, {}};
  const CloudRequest update{RequestKind::UpdateUser, {}};
  struct Case {
    int status;
    Json body;
    CloudRequest request;
    std::optional<CloudErrorCode> expected;
  };
  const Json revoked_lease = {{"code", "LEASE_INVALID"}, {"message", "DEVICE_REVOKED: withdrawn"}};
  // The same body can map differently by request. LEASE_INVALID with a DEVICE_REVOKED message is
  // DeviceRevoked for renew_lease but LeaseInvalid for sync_pull. A 404 with PGRST202 is
  // ServerTooOld, UploadLeaseExpired or AttachmentServerUpgrade depending on the procedure. A 200
  // status never maps to an error.
  const Case cases[] = {
      {200, {{"error", "DEVICE_REVOKED"}}, rpc("renew_lease"), std::nullopt},
      {503, {{"message", "DEVICE_REVOKED"}}, rpc("renew_lease"), CloudRequestFailed},
      {429, {{"code", "LEASE_EXPIRED"}}, rpc("sync_pull"), TooManyAttempts},
      {403, revoked_lease, rpc("renew_lease"), DeviceRevoked},
      {403, revoked_lease, rpc("sync_pull"), LeaseInvalid},
      {404, {{"code", "PGRST202"}}, rpc("register_device"), ServerTooOld},
      {404, {{"code", "OTHER"}}, rpc("register_device"), CloudRequestFailed},
      {404, {{"code", "PGRST202"}}, rpc("blob_promote"), UploadLeaseExpired},
      {409, {{"code", "23505"}}, rpc("blob_promote"), AttachmentServerUpgrade},
      {404, {{"code", "23505"}}, rpc("blob_promote"), UploadLeaseExpired},
      {404, nullptr, rpc("blob_promote"), UploadLeaseExpired},
      {404, {{"code", "PGRST202"}}, rpc("request_upload_lease"), AttachmentServerUpgrade},
      {422, {{"code", 422}, {"error_code", "same_password"}}, update, std::nullopt},
      {422, {{"code", 422}, {"error_code", "same_password"}}, rpc("register_profile"), InvalidInput},
      {409, {{"code", "23505"}}, rpc("register_profile"), UsernameTaken},
      {409, nullptr, rpc("profile_me"), Conflict},
      {400, {{"error_code", "PROFILE_ALREADY_EXISTS"}}, verify, Conflict},
      {400, nullptr, refresh, SignInRequired},
      {400, nullptr, login, InvalidInput},
      {401, nullptr, login, InvalidCredentials},
      {400, nullptr, verify, OtpInvalidOrExpired},
      {403, {{"code", 403}, {"error_code", "otp_expired"}}, verify, OtpInvalidOrExpired},
      {400, {{"message", "lease_expired"}}, rpc("sync_pull"), InvalidInput},
      {400, {{"error", "invalid_credentials"}}, login, InvalidCredentials},
      {401, nullptr, rpc("profile_me"), SignInRequired},
      {302, nullptr, rpc("profile_me"), CloudRequestFailed},
      {403, nullptr, update, CloudRequestFailed},
  };
  for (const auto& c : cases) {
    // On failure the message prints status, body and procedure, because the table rows carry no
    // names of their own.
    const auto got = map_service_error(CloudReply{c.status, std::nullopt, c.body}, c.request);
    EXPECT_EQ(got, c.expected) << c.status << " " << c.body.dump() << " " << c.request.procedure;
  }
}

}  // namespace
}  // namespace tw
