#pragma once
// The one error of the cloud client, the cloud commands and the sync: a code out of a fixed list and the
// Chinese sentence the user reads. Messages are fixed texts of the program; they never carry user data,
// tokens or the service's own words. `map_service_error` turns a refused service reply into a code; every
// caller of the request layer branches on the codes it yields.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/json.hpp"

namespace tw {

enum class CloudErrorCode : std::uint8_t {
  CloudUnavailable,
  CloudPaused,
  SignInRequired,
  ProfileRequired,
  OtpInvalidOrExpired,
  InvalidCredentials,
  TooManyAttempts,
  InvalidUsername,
  UsernameTaken,
  WeakPassword,
  Network,
  CloudReplyUnreadable,  // CLOUD_REPLY
  CloudRequestFailed,
  ServerTooOld,
  LeaseInvalid,
  LeaseExpired,
  DeviceRevoked,
  E2eeRequired,
  AccountMismatch,
  LibraryChanged,
  PullSessionExpired,
  PullSessionInvalidated,
  InvalidInput,
  ImportBackupFailed,
  ImportValidationFailed,
  UploadLeaseExpired,
  AttachmentServerUpgrade,
  AttachmentStoragePolicy,
  ObjectReclaimPending,
  StorageDigestMismatch,
  BlobUnavailable,
  BlobIntegrityFailed,
  IdempotencyKeyReused,
  Conflict,
  NotFound,
  Sealed,
  Trashed,
  Io,
};

inline constexpr std::size_t kCloudErrorCodeCount = 38;

// The specific texts some steps use in place of the code's fixed message.
inline constexpr std::string_view kNotConfiguredMessage =
    "云端服务未配置。请设置 TARNWICK_SUPABASE_URL 和 TARNWICK_SUPABASE_ANON_KEY。";
inline constexpr std::string_view kInvalidConfigMessage = "云端配置无效，请检查 HTTPS 项目地址和公开 anon key。";
inline constexpr std::string_view kClientInitMessage = "无法初始化云端 HTTPS 客户端。";
inline constexpr std::string_view kCloudLockHeldMessage = "另一个 Tarnwick 窗口正在使用此安装的云凭据。";
// A CONFLICT that ends a sync run: the cloud or the journal changed under it (the code's own text speaks of a
// profile and belongs to registration).
inline constexpr std::string_view kSyncConflictMessage = "云端或本机的记录在同步时发生了变化，请重新同步。";
inline constexpr std::string_view kConflictChangedMessage =
    "此同步冲突的状态已变化，或当前动作不可用。请刷新后重试。";

struct CloudError {
  CloudErrorCode code;
  std::string_view message;  // always one of the program's fixed texts

  bool operator==(const CloudError&) const = default;
};

template <class T>
using CloudResult = std::expected<T, CloudError>;
using CloudStatusResult = std::expected<void, CloudError>;

// The name that travels in JSON ("CLOUD_UNAVAILABLE" … "IO").
std::string_view cloud_error_code_name(CloudErrorCode code);
// The code's fixed message.
std::string_view cloud_error_message(CloudErrorCode code);
// The error of that code with its fixed message.
CloudError cloud_error(CloudErrorCode code);
inline std::unexpected<CloudError> cloud_fail(CloudErrorCode code) { return std::unexpected(cloud_error(code)); }
inline std::unexpected<CloudError> cloud_fail(CloudError error) { return std::unexpected(error); }

// The error object {"code", "message"}.
OrderedJson serialize_cloud_error(const CloudError& error);
// The code whose name is exactly `name` (case-sensitive, no trimming).
std::optional<CloudErrorCode> error_code_from_name(std::string_view name);
// The code named by an attachment error stored in the sync tables; none for an unknown or future name.
std::optional<CloudErrorCode> attachment_error_code(std::string_view stored);
// A journal failure met by a cloud step: CONFLICT (the journal is moving or changed) is LIBRARY_CHANGED, every
// other code IO. The journal's text is dropped.
CloudError cloud_error_from_app(const AppError& error);
// A journal refusal met while settling a sync conflict, where the person acts on one entry: NOT_FOUND,
// INVALID_INPUT, SEALED, TRASHED and CONFLICT become the cloud error of the same code with its fixed message; any
// other journal error is IO.
CloudError cloud_error_from_app_error(const AppError& error);

// The kinds of service request (their methods, paths and headers live with the request layer).
enum class RequestKind { Otp, Verify, LoginIdentifier, RefreshToken, UpdateUser, Logout, Rpc };

struct CloudRequest {
  RequestKind kind;
  std::string procedure;  // rpc only: the remote procedure's name
  static CloudRequest rpc(std::string name) { return {RequestKind::Rpc, std::move(name)}; }
};

struct CloudReply {
  int status = 0;
  std::optional<std::uint64_t> retry_after;  // whole seconds
  Json body;                                 // null when empty, unreadable or too large
};

// A JSON string's prefix up to the first tab, line feed, form feed, carriage return, space or ':'; the empty
// text for any other value.
std::string error_code_token(const Json& value);
bool is_blob_promote(const CloudRequest& request);
// The code of a refused reply, or none when the reply counts as success.
std::optional<CloudErrorCode> map_service_error(const CloudReply& reply, const CloudRequest& request);
// The reply's body when it counts as success, else the error of the mapped code.
CloudResult<Json> check_reply_status(CloudReply reply, const CloudRequest& request);

}  // namespace tw
