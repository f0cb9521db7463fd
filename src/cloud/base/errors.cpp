/*
 * Keeps the name and fixed message of each cloud error code, maps journal errors to cloud codes,
 * and turns a reply the service refused into a code. `kCodes` is indexed by the enumeration's
 * underlying value, so its entries must follow the enumeration's order, and `error_code_from_name`
 * relies on the same order to turn an index back into a code. `map_service_error` works in stages:
 * status ranges that decide at once, then cases tied to particular procedures, then error tokens
 * read from members of the body, and last a fallback by request kind and status.
 * `check_reply_status` wraps that for callers that want the body on success.
 */
#include "cloud/base/errors.hpp"

#include <array>
#include <utility>

namespace tw {

namespace {

// One row of `kCodes`: the JSON name and the fixed user-facing message.
struct CodeInfo {
  std::string_view name;
  std::string_view message;
};

// In the order of the enumeration; the dash in INVALID_USERNAME's message is U+2013.
constexpr std::array<CodeInfo, kCloudErrorCodeCount> kCodes{{
    {"CLOUD_UNAVAILABLE", "此版本未配置云端服务。"},
    {"CLOUD_PAUSED", "云同步已暂停，请先启用。"},
    {"SIGN_IN_REQUIRED", "请先登录云同步账号。"},
    {"PROFILE_REQUIRED", "请先完成账号资料。"},
    {"OTP_INVALID_OR_EXPIRED", "验证码无效或已过期，请重新获取。"},
    {"INVALID_CREDENTIALS", "账号或密码不正确，请检查后重试。"},
    {"TOO_MANY_ATTEMPTS", "尝试次数过多，请稍后重试。"},
    {"INVALID_USERNAME", "用户名须为 3–20 位英文字母、数字或下划线，并至少含一个字母或下划线。"},
    {"USERNAME_TAKEN", "这个用户名已被使用，请换一个。"},
    {"WEAK_PASSWORD", "密码强度不足，请修改后重试。"},
    {"NETWORK", "无法连接云端，请检查网络后重试。"},
    {"CLOUD_REPLY", "无法读取云端响应，请稍后重试。"},
    {"CLOUD_REQUEST_FAILED", "云端请求失败，请稍后重试。"},
    {"SERVER_TOO_OLD", "云同步服务端版本过旧，请在服务升级后重试。"},
    {"LEASE_INVALID", "设备授权无效，请重新接入。"},
    {"LEASE_EXPIRED", "设备授权已过期，请重新接入。"},
    {"DEVICE_REVOKED", "此设备的授权已撤销，请手动重新接入。"},
    {"E2EE_REQUIRED", "当前账号要求端到端加密，此版本暂不支持。"},
    {"ACCOUNT_MISMATCH", "此日记库已绑定其他云同步账号。"},
    {"LIBRARY_CHANGED", "日记库已更换，请重新同步。"},
    {"PULL_SESSION_EXPIRED", "云端分页已过期，请重新同步。"},
    {"PULL_SESSION_INVALIDATED", "云端分页已失效，请重新同步。"},
    {"INVALID_INPUT", "输入格式有误，请检查后重试。"},
    {"IMPORT_BACKUP_FAILED", "首次云同步的自动备份失败。请检查本机存储后重试。"},
    {"IMPORT_VALIDATION_FAILED", "部分历史记录无法上传，请检查待同步记录后重试。"},
    {"UPLOAD_LEASE_EXPIRED", "附件上传授权已过期，将重新申请。"},
    {"ATTACHMENT_SERVER_UPGRADE", "附件上传需要云端存储更新。本机文件已保留，更新后会继续同步。"},
    {"ATTACHMENT_STORAGE_POLICY", "云端存储拒绝了附件上传。云端授权更新后可手动重试。"},
    {"OBJECT_RECLAIM_PENDING", "云端正在回收这个附件，将稍后继续。"},
    {"STORAGE_DIGEST_MISMATCH", "云端附件校验失败，需要重新上传。"},
    {"BLOB_UNAVAILABLE", "云端附件暂不可用，将稍后重试。"},
    {"BLOB_INTEGRITY_FAILED", "附件内容未通过校验，请检查文件。"},
    {"IDEMPOTENCY_KEY_REUSED", "云端批次回执与本机请求不一致，请检查同步状态。"},
    {"CONFLICT", "账号资料已存在，请检查后重试。"},
    {"NOT_FOUND", "找不到这条同步冲突，请刷新列表。"},
    {"SEALED", "该信件受封存保护，无法执行此操作。"},
    {"TRASHED", "该条目在回收站，无法执行此操作。"},
    {"IO", "无法读取或保存本机的云同步数据。"},
}};

using enum CloudErrorCode;

// The service's error tokens; "same_password" is handled apart (success for update_user only).
struct TokenCode {
  std::string_view token;
  CloudErrorCode code;
};
// Both the service's lower-case tokens and upper-case code names appear, several mapping to one
// code; `token_code` returns the first exact match.
constexpr std::array<TokenCode, 35> kTokens{{
    {"otp_expired", OtpInvalidOrExpired},
    {"OTP_INVALID_OR_EXPIRED", OtpInvalidOrExpired},
    {"invalid_credentials", InvalidCredentials},
    {"INVALID_CREDENTIALS", InvalidCredentials},
    {"over_request_rate_limit", TooManyAttempts},
    {"over_email_send_rate_limit", TooManyAttempts},
    {"TOO_MANY_ATTEMPTS", TooManyAttempts},
    {"INVALID_USERNAME", InvalidUsername},
    {"USERNAME_TAKEN", UsernameTaken},
    {"weak_password", WeakPassword},
    {"WEAK_PASSWORD", WeakPassword},
    {"session_not_found", SignInRequired},
    {"refresh_token_not_found", SignInRequired},
    {"refresh_token_already_used", SignInRequired},
    {"validation_failed", InvalidInput},
    {"INVALID_INPUT", InvalidInput},
    {"LEASE_INVALID", LeaseInvalid},
    {"LEASE_MISMATCH", LeaseInvalid},
    {"LEASE_PROOF_INVALID", LeaseInvalid},
    {"DEVICE_NOT_FOUND", LeaseInvalid},
    {"LEASE_EXPIRED", LeaseExpired},
    {"DEVICE_REVOKED", DeviceRevoked},
    {"E2EE_REQUIRED", E2eeRequired},
    {"PULL_SESSION_EXPIRED", PullSessionExpired},
    {"PULL_SESSION_INVALIDATED", PullSessionInvalidated},
    {"UPLOAD_LEASE_EXPIRED", UploadLeaseExpired},
    {"UPLOAD_LEASE_NOT_FOUND", UploadLeaseExpired},
    {"OBJECT_RECLAIM_PENDING", ObjectReclaimPending},
    {"STORAGE_DIGEST_MISMATCH", StorageDigestMismatch},
    {"BLOB_UNAVAILABLE", BlobUnavailable},
    {"STORAGE_OBJECT_NOT_FOUND", BlobUnavailable},
    {"SIZE_MISMATCH", BlobIntegrityFailed},
    {"SHA256_MISMATCH", BlobIntegrityFailed},
    {"STORAGE_SIZE_MISMATCH", BlobIntegrityFailed},
    {"PROFILE_ALREADY_EXISTS", Conflict},
}};

// The match is exact and case-sensitive; an unknown token gives none, so the caller goes on to the
// next body member.
std::optional<CloudErrorCode> token_code(std::string_view token) {
  for (const auto& entry : kTokens) {
    if (entry.token == token) return entry.code;
  }
  return std::nullopt;
}

// The member `code` of an object body when it is a string, else the empty text.
std::string body_code(const Json& body) {
  // A null body (empty, unreadable or too large) gives the empty text, which equals no procedure
  // code compared below.
  if (!body.is_object()) return {};
  auto it = body.find("code");
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// `at` throws `std::out_of_range` for a value beyond the table, so the table and the enumeration
// must keep the same length.
std::string_view cloud_error_code_name(CloudErrorCode code) { return kCodes.at(std::to_underlying(code)).name; }

std::string_view cloud_error_message(CloudErrorCode code) { return kCodes.at(std::to_underlying(code)).message; }

CloudError cloud_error(CloudErrorCode code) { return CloudError{code, cloud_error_message(code)}; }

OrderedJson serialize_cloud_error(const CloudError& error) {
  OrderedJson object = OrderedJson::object();
  object["code"] = std::string(cloud_error_code_name(error.code));
  object["message"] = std::string(error.message);
  return object;
}

std::optional<CloudErrorCode> error_code_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    // The index maps straight back to the enumerator, correct only while the table keeps the
    // enumeration's order.
    if (kCodes[i].name == name) return static_cast<CloudErrorCode>(i);
  }
  return std::nullopt;
}

std::optional<CloudErrorCode> attachment_error_code(std::string_view stored) { return error_code_from_name(stored); }

CloudError cloud_error_from_app(const AppError& error) {
  // Only CONFLICT is kept apart, as LIBRARY_CHANGED; every other journal error becomes IO.
  return cloud_error(error.kind() == ErrorKind::Conflict ? LibraryChanged : Io);
}

CloudError cloud_error_from_app_error(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::NotFound: return cloud_error(NotFound);
    case ErrorKind::InvalidInput: return cloud_error(InvalidInput);
    case ErrorKind::Sealed: return cloud_error(Sealed);
    case ErrorKind::Trashed: return cloud_error(Trashed);
    case ErrorKind::Conflict: return cloud_error(Conflict);
    default: return cloud_error(Io);
  }
}

std::string error_code_token(const Json& value) {
  if (!value.is_string()) return {};
  const auto& text = value.get_ref<const std::string&>();
  // The stop characters are all ASCII, so a byte walk stops exactly where a walk by scalar values would.
  const std::size_t end = text.find_first_of("\t\n\f\r :");
  return end == std::string::npos ? text : text.substr(0, end);
}

bool is_blob_promote(const CloudRequest& request) {
  return request.kind == RequestKind::Rpc && request.procedure == "blob_promote";
}

std::optional<CloudErrorCode> map_service_error(const CloudReply& reply, const CloudRequest& request) {
  const int status = reply.status;
  // Any 2xx status is success whatever the body holds; 429 and 5xx are decided before the body is
  // read, so no body token can change them.
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 429) return TooManyAttempts;
  if (status >= 500 && status <= 599) return CloudRequestFailed;

  const Json& body = reply.body;
  if (request.kind == RequestKind::Rpc) {
    const std::string& name = request.procedure;
    const std::string code = body_code(body);
    // For these two procedures DEVICE_REVOKED is read from "message" before the generic scan,
    // which would look at "code" first.
    if (name == "register_device" || name == "renew_lease") {
      if (name == "register_device" && status == 404 && code == "PGRST202") return ServerTooOld;
      if (body.is_object() && body.contains("message") && error_code_token(body["message"]) == "DEVICE_REVOKED") {
        return DeviceRevoked;
      }
    } else if (name == "request_upload_lease" || name == "blob_promote") {
      const bool promote = name == "blob_promote";
      // Worked cases: request_upload_lease with 404 and PGRST202 is ATTACHMENT_SERVER_UPGRADE;
      // blob_promote with 404 and either code is UPLOAD_LEASE_EXPIRED; blob_promote with 23505 at
      // another status is ATTACHMENT_SERVER_UPGRADE.
      if ((status == 404 && code == "PGRST202") || (promote && code == "23505")) {
        return promote && status == 404 ? UploadLeaseExpired : AttachmentServerUpgrade;
      }
    }
  }

  if (body.is_object()) {
    // The member order sets priority: with {"code":"X","message":"LEASE_EXPIRED"} and X unknown,
    // "code" gives nothing and "message" yields LEASE_EXPIRED.
    for (const char* member : {"code", "error_code", "error", "message"}) {
      auto it = body.find(member);
      if (it == body.end()) continue;
      const std::string token = error_code_token(*it);
      // "same_password" makes the reply a success only for update_user; for other kinds that
      // member is skipped and the scan goes on.
      if (token == "same_password") {
        if (request.kind == RequestKind::UpdateUser) return std::nullopt;
        continue;
      }
      if (auto code = token_code(token)) return code;
    }
  }

  // Reached when no earlier stage decided; the code now depends only on the request kind and the
  // status.
  switch (request.kind) {
    case RequestKind::Verify:
      if (status == 400 || status == 401 || status == 403 || status == 422) return OtpInvalidOrExpired;
      if (status == 409) return Conflict;
      return CloudRequestFailed;
    case RequestKind::LoginIdentifier:
      if (status == 400 || status == 422) return InvalidInput;
      if (status == 401) return InvalidCredentials;
      if (status == 409) return Conflict;
      return CloudRequestFailed;
    case RequestKind::RefreshToken:
      if (status == 400 || status == 401 || status == 403) return SignInRequired;
      if (status == 409) return Conflict;
      if (status == 422) return InvalidInput;
      return CloudRequestFailed;
    case RequestKind::Otp:
    case RequestKind::UpdateUser:
    case RequestKind::Logout:
    case RequestKind::Rpc:
      if (status == 400 || status == 422) return InvalidInput;
      if (status == 401) return SignInRequired;
      // A 404 from blob_promote that carried no known token still reads as an expired upload
      // lease, unlike any other procedure's 404.
      if (status == 404) return is_blob_promote(request) ? UploadLeaseExpired : CloudRequestFailed;
      if (status == 409) {
        // Only the register_profile procedure turns 409 into USERNAME_TAKEN; every other request
        // kind here gets CONFLICT.
        return request.kind == RequestKind::Rpc && request.procedure == "register_profile" ? UsernameTaken : Conflict;
      }
      return CloudRequestFailed;
  }
  return CloudRequestFailed;
}

// The reply is taken by value so its body can be moved out on success and not copied.
CloudResult<Json> check_reply_status(CloudReply reply, const CloudRequest& request) {
  if (auto code = map_service_error(reply, request)) return cloud_fail(*code);
  return std::move(reply.body);
}

}  // namespace tw
