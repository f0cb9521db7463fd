// How the cloud section words the back end's cloud status and cloud errors. The code decides the text: the
// back end's own message never reaches the user here.
import { isCloudError } from "../../../api/contract";
import type { CloudStatus } from "../../../api/types";

/** This build was made without a cloud service: nothing here can turn sync on. */
export const NO_CLOUD_TEXT = "此版本未配置云端服务。你仍可在本机使用日记和备份。";

/** True when the status says this build has no cloud service set up (not a passing failure). */
export const noCloudConfigured = (s: CloudStatus | null | undefined): boolean =>
  s?.availability === "unavailable" && (s.blockedReason === undefined || s.blockedReason === "CLOUD_UNAVAILABLE");

export const CLOUD_ERROR_TEXTS: Readonly<Record<string, string>> = {
  SEALED: "这封信已封存，无法执行此操作。",
  TRASHED: "这条记录已在回收站，无法执行此操作。",
  NOT_FOUND: "找不到这项冲突。请返回列表并重新读取。",
  CONFLICT: "冲突状态已变化，请重新读取详情后再试。",
  CLOUD_UNAVAILABLE: NO_CLOUD_TEXT,
  CLOUD_PAUSED: "云同步已暂停。请先启用云同步。",
  INVALID_CREDENTIALS: "用户名、UID 或密码有误，请检查后重试。",
  TOO_MANY_ATTEMPTS: "尝试次数过多，请稍后再试。",
  OTP_INVALID_OR_EXPIRED: "验证码无效或已过期，请检查验证码或重新发送。",
  INVALID_INPUT: "请检查输入的内容后重试。",
  INVALID_USERNAME: "使用 3–20 位英文字母、数字或下划线，至少包含一个字母或下划线。",
  USERNAME_TAKEN: "这个用户名不可用，请换一个。",
  WEAK_PASSWORD: "密码强度不足，请使用更强的密码。",
  NETWORK: "无法连接云端，请检查网络连接后重试。",
  SIGN_IN_REQUIRED: "云端会话已过期，请重新登录。",
  PROFILE_REQUIRED: "请先创建账号档案。",
  DEVICE_REVOKED: "本机的云端授权已被撤销。你可以重新接入本设备。",
  SERVER_TOO_OLD: "云端服务版本过旧，请等待服务端更新后再试。",
  LEASE_EXPIRED: "本机的云端授权已过期，请重试以续接授权。",
  LEASE_INVALID: "本机的云端授权已失效，请重试以续接授权。",
  ACCOUNT_MISMATCH: "此日记库已绑定其他账号，请使用原账号登录。",
  E2EE_REQUIRED: "此账号要求端到端加密，当前版本暂不支持同步写入。",
  IMPORT_BACKUP_FAILED: "首次云同步的自动备份失败。请检查本机存储后重试。",
  IMPORT_VALIDATION_FAILED: "部分历史记录无法上传，请检查待同步记录后重试。",
  IDEMPOTENCY_KEY_REUSED: "云端批次回执与本机请求不一致，请检查同步状态。",
  ATTACHMENT_SERVER_UPGRADE: "云端存储需要更新。本机附件已保留，更新后会自动继续同步。",
  ATTACHMENT_STORAGE_POLICY: "云端存储拒绝了附件上传。本机附件已保留，授权更新后可重试。",
  OBJECT_RECLAIM_PENDING: "云端正在回收同内容的文件，附件会稍后继续同步。",
  STORAGE_DIGEST_MISMATCH: "云端文件校验失败。可以重试上传本机附件。",
  UPLOAD_LEASE_EXPIRED: "附件上传授权已过期，可以重试以重新申请。",
  BLOB_UNAVAILABLE: "暂时无法读取云端附件，可以重试同步。",
  BLOB_INTEGRITY_FAILED: "附件内容未通过校验，本机文件已保留。",
};

export const CLOUD_FALLBACK_TEXT = "云端请求失败，请稍后重试。";

/** The text of a cloud error object; anything else, and any code without a text, gives the fallback. */
export function cloudErrorText(error: unknown): string {
  if (!isCloudError(error)) return CLOUD_FALLBACK_TEXT;
  return codeText(error.code);
}

const codeText = (code: string | undefined): string => (code !== undefined && CLOUD_ERROR_TEXTS[code]) || CLOUD_FALLBACK_TEXT;

export type CloudAction = "auth" | "signInAgain" | "profilePending" | "profile" | "reconnect" | "retry" | "syncRetry" | "sync";

export interface CloudPresentation {
  label: string;
  description: string;
  action?: CloudAction;
}

/** Codes under "需要处理" that a new sync may clear. */
export const SYNC_RETRY_CODES: ReadonlySet<string> = new Set([
  "CLOUD_REQUEST_FAILED", "CLOUD_REPLY", "TOO_MANY_ATTEMPTS", "PULL_SESSION_EXPIRED", "PULL_SESSION_INVALIDATED",
  "LIBRARY_CHANGED", "IO", "IMPORT_BACKUP_FAILED", "IMPORT_VALIDATION_FAILED", "OBJECT_RECLAIM_PENDING",
  "STORAGE_DIGEST_MISMATCH", "UPLOAD_LEASE_EXPIRED", "BLOB_UNAVAILABLE", "BLOB_INTEGRITY_FAILED",
]);

const offline = (s: CloudStatus) => s.blockedReason === "NETWORK" || s.phase === "offline";

/** The profile is known to exist or not only after a fetch that has not succeeded yet. */
export function isProfilePending(s: CloudStatus): boolean {
  return s.session === "profilePending" || (s.session === "profileRequired" && offline(s));
}

const PHASE_TEXTS: Readonly<Record<string, string>> = {
  backingUp: "正在备份本机日记",
  reconciling: "正在核对云端记录",
  importing: "正在上传本机记录",
  syncing: "正在同步",
};

/** The first rule that matches the status wins. */
export function presentCloudStatus(s: CloudStatus): CloudPresentation {
  const reason = s.blockedReason;
  // Unavailable without a cloud service in this build, or because the local cloud state could not be read.
  if (s.availability === "unavailable") return { label: "不可用", description: codeText(reason ?? "CLOUD_UNAVAILABLE") };
  if (s.session === "signedOut") {
    return { label: "未登录", description: "正在使用本机日记。登录或注册后可配置云同步。", action: "auth" };
  }
  if (reason === "SIGN_IN_REQUIRED") return { label: "会话已过期", description: codeText(reason), action: "signInAgain" };
  if (isProfilePending(s)) {
    const description = reason !== undefined || s.phase === "offline" ? codeText(reason ?? "NETWORK") : "邮箱已验证，账号档案有待读取。";
    return { label: "待读取档案", description, action: "profilePending" };
  }
  if (s.session === "profileRequired") {
    return { label: "待建档", description: "邮箱已验证。请创建用户名和密码，完成账号档案。", action: "profile" };
  }
  if (reason === "DEVICE_REVOKED") return { label: "设备已撤销", description: codeText(reason), action: "reconnect" };
  if (reason === "SERVER_TOO_OLD") return { label: "等待服务端更新", description: codeText(reason) };
  if (reason === "ATTACHMENT_SERVER_UPGRADE") return { label: "等待云端存储更新", description: codeText(reason) };
  if (reason === "ATTACHMENT_STORAGE_POLICY") return { label: "附件上传需授权", description: codeText(reason), action: "syncRetry" };
  if (offline(s)) return { label: "离线", description: codeText("NETWORK"), action: "retry" };
  if (reason === "LEASE_EXPIRED" || reason === "LEASE_INVALID") return { label: "授权需续接", description: codeText(reason), action: "retry" };
  if (s.phase === "needsAttention") {
    if (reason === undefined && s.conflictCount > 0) return { label: "有待处理冲突", description: "查看本机与云端版本，并选择如何处理。" };
    const action = reason !== undefined && SYNC_RETRY_CODES.has(reason) ? "syncRetry" : undefined;
    return { label: "需要处理", description: codeText(reason), ...(action ? { action } : {}) };
  }
  if (s.phase === "idle") {
    return s.enabled
      ? { label: "已启用", description: "云同步已在本机启用。", action: "sync" }
      : { label: "已暂停", description: "云同步已暂停。启用后可尝试同步。", action: "sync" };
  }
  return { label: "同步处理中", description: PHASE_TEXTS[s.phase] ?? "正在同步" };
}

export const USERNAME_RULE_TEXT = "使用 3–20 位英文字母、数字或下划线，至少包含一个字母或下划线。";

/** 3 to 20 of A-Z, a-z, 0-9 and "_", at least one of them a letter or "_". */
export function isValidUsername(name: string): boolean {
  return /^[A-Za-z0-9_]{3,20}$/.test(name) && /[A-Za-z_]/.test(name);
}

/** The uid as shown: padded with leading zeros to 5 digits. */
export const formatUid = (uid: string): string => uid.padStart(5, "0");

/** Whether any session is held (the sign-out button shows then). */
export const isSignedInAnyWay = (s: CloudStatus): boolean => s.session !== "signedOut";

const mediumFormat = new Intl.DateTimeFormat("zh-CN", { dateStyle: "medium", timeStyle: "short" });

/** zh-CN medium date with short time; "—" when absent. */
export function formatCloudTime(ms: number | null | undefined): string {
  return typeof ms === "number" && Number.isFinite(ms) ? mediumFormat.format(new Date(ms)) : "—";
}
