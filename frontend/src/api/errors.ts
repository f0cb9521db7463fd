// The error object every failed call rejects with, its code lists and the normalisation of anything thrown.

export interface CommandError {
  code: string;
  message: string;
}

export const LOCAL_ERROR_CODES = [
  "NOT_FOUND",
  "INVALID_INPUT",
  "SEALED",
  "TRASHED",
  "CONFLICT",
  "IO",
  "DATABASE",
  "NOT_IMPLEMENTED",
  "INTERNAL",
] as const;
export type LocalErrorCode = (typeof LOCAL_ERROR_CODES)[number];

export const CLOUD_ERROR_CODES = [
  "CONFLICT",
  "NOT_FOUND",
  "SEALED",
  "TRASHED",
  "IO",
  "INVALID_INPUT",
  "CLOUD_UNAVAILABLE",
  "CLOUD_PAUSED",
  "SIGN_IN_REQUIRED",
  "PROFILE_REQUIRED",
  "ACCOUNT_MISMATCH",
  "OTP_INVALID_OR_EXPIRED",
  "INVALID_CREDENTIALS",
  "TOO_MANY_ATTEMPTS",
  "INVALID_USERNAME",
  "USERNAME_TAKEN",
  "WEAK_PASSWORD",
  "NETWORK",
  "CLOUD_REPLY",
  "CLOUD_REQUEST_FAILED",
  "SERVER_TOO_OLD",
  "LEASE_INVALID",
  "LEASE_EXPIRED",
  "DEVICE_REVOKED",
  "PULL_SESSION_EXPIRED",
  "PULL_SESSION_INVALIDATED",
  "LIBRARY_CHANGED",
  "JOURNAL_DATE_CONFLICT",
  "TOMBSTONED",
  "TOMBSTONE_VS_LIVE_ENTRY",
  "HEAD_CURSOR_MISMATCH",
  "ALREADY_EXISTS",
  "DUPLICATE_REQUEST_ID",
  "LETTER_UNLOCK_IN_PAST",
  "PARENT_DEPENDENCY",
  "IDEMPOTENCY_KEY_REUSED",
  "E2EE_REQUIRED",
  "IMPORT_BACKUP_FAILED",
  "IMPORT_VALIDATION_FAILED",
  "UPLOAD_LEASE_EXPIRED",
  "BLOB_UNAVAILABLE",
  "BLOB_INTEGRITY_FAILED",
  "ATTACHMENT_SERVER_UPGRADE",
  "ATTACHMENT_STORAGE_POLICY",
  "OBJECT_RECLAIM_PENDING",
  "STORAGE_DIGEST_MISMATCH",
] as const;
export type CloudErrorCode = (typeof CLOUD_ERROR_CODES)[number];

/** The one code outside both lists: only the data-location change keeps it. */
export const UNSUPPORTED = "UNSUPPORTED";

export const USER_ERROR_TEXTS: Readonly<Record<LocalErrorCode, string>> = {
  NOT_FOUND: "找不到这条记录。",
  INVALID_INPUT: "填写的内容有误，请检查后重试。",
  CONFLICT: "记录已发生变化，请重新读取后再试。",
  SEALED: "这封信仍受封存保护。",
  TRASHED: "这条记录在回收站中。",
  IO: "暂时无法访问本地日记库，请稍后重试。",
  DATABASE: "暂时无法访问本地日记库，请稍后重试。",
  NOT_IMPLEMENTED: "此操作目前不可用。",
  INTERNAL: "操作未能完成，请稍后重试。",
};

export const CLOUD_REQUEST_FAILED_TEXT = "云端请求失败，请稍后重试。";

const localCodes: ReadonlySet<string> = new Set(LOCAL_ERROR_CODES);
const cloudCodes: ReadonlySet<string> = new Set(CLOUD_ERROR_CODES);

function hasCodeIn(value: unknown, codes: ReadonlySet<string>): value is CommandError {
  if (typeof value !== "object" || value === null) return false;
  const { code, message } = value as { code?: unknown; message?: unknown };
  return typeof code === "string" && codes.has(code) && typeof message === "string";
}

export function isLocalError(value: unknown): value is CommandError & { code: LocalErrorCode } {
  return hasCodeIn(value, localCodes);
}

export function isCloudError(value: unknown): value is CommandError & { code: CloudErrorCode } {
  return hasCodeIn(value, cloudCodes);
}

export function isDirectoryError(value: unknown): value is CommandError {
  if (isLocalError(value)) return true;
  if (typeof value !== "object" || value === null) return false;
  const { code, message } = value as { code?: unknown; message?: unknown };
  return code === UNSUPPORTED && typeof message === "string";
}

/** The cloud group: every "cloud_" command plus the status and the switch. */
export function isCloudCommand(command: string): boolean {
  return command.startsWith("cloud_") || command === "get_cloud_status" || command === "set_cloud_enabled";
}

function textOf(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return String(value);
  } catch {
    // An object whose conversion throws (no prototype, a hostile toString) still yields an error object.
    return Object.prototype.toString.call(value);
  }
}

/** Turns whatever a failed call threw into the error object its command's group allows. */
export function normalizeCommandError(command: string, thrown: unknown): CommandError {
  if (command === "set_data_directory" && isDirectoryError(thrown)) return thrown;
  if (command === "cloud_sync_now" && isLocalError(thrown) && thrown.code === "NOT_IMPLEMENTED") return thrown;
  if (isCloudCommand(command)) {
    return isCloudError(thrown) ? thrown : { code: "CLOUD_REQUEST_FAILED", message: CLOUD_REQUEST_FAILED_TEXT };
  }
  return isLocalError(thrown) ? thrown : { code: "INTERNAL", message: textOf(thrown) };
}
