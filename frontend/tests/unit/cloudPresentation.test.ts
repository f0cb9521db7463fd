import { describe, expect, it } from "vitest";
import {
  CLOUD_ERROR_TEXTS,
  cloudErrorText,
  formatUid,
  isValidUsername,
  presentCloudStatus,
} from "../../src/features/settings/cloud/presentation";
import { CLOUD_ERROR_CODES } from "../../src/api/contract";
import type { CloudStatus } from "../../src/api/types";

const FALLBACK = "云端请求失败，请稍后重试。";

describe("cloudErrorText", () => {
  const texts: [string, string][] = [
    ["SEALED", "这封信已封存，无法执行此操作。"],
    ["TRASHED", "这条记录已在回收站，无法执行此操作。"],
    ["NOT_FOUND", "找不到这项冲突。请返回列表并重新读取。"],
    ["CONFLICT", "冲突状态已变化，请重新读取详情后再试。"],
    ["CLOUD_UNAVAILABLE", "此版本未配置云端服务。你仍可在本机使用日记和备份。"],
    ["CLOUD_PAUSED", "云同步已暂停。请先启用云同步。"],
    ["INVALID_CREDENTIALS", "用户名、UID 或密码有误，请检查后重试。"],
    ["TOO_MANY_ATTEMPTS", "尝试次数过多，请稍后再试。"],
    ["OTP_INVALID_OR_EXPIRED", "验证码无效或已过期，请检查验证码或重新发送。"],
    ["INVALID_INPUT", "请检查输入的内容后重试。"],
    ["INVALID_USERNAME", "使用 3–20 位英文字母、数字或下划线，至少包含一个字母或下划线。"],
    ["USERNAME_TAKEN", "这个用户名不可用，请换一个。"],
    ["WEAK_PASSWORD", "密码强度不足，请使用更强的密码。"],
    ["NETWORK", "无法连接云端，请检查网络连接后重试。"],
    ["SIGN_IN_REQUIRED", "云端会话已过期，请重新登录。"],
    ["PROFILE_REQUIRED", "请先创建账号档案。"],
    ["DEVICE_REVOKED", "本机的云端授权已被撤销。你可以重新接入本设备。"],
    ["SERVER_TOO_OLD", "云端服务版本过旧，请等待服务端更新后再试。"],
    ["LEASE_EXPIRED", "本机的云端授权已过期，请重试以续接授权。"],
    ["LEASE_INVALID", "本机的云端授权已失效，请重试以续接授权。"],
    ["ACCOUNT_MISMATCH", "此日记库已绑定其他账号，请使用原账号登录。"],
    ["E2EE_REQUIRED", "此账号要求端到端加密，当前版本暂不支持同步写入。"],
    ["IMPORT_BACKUP_FAILED", "首次云同步的自动备份失败。请检查本机存储后重试。"],
    ["IMPORT_VALIDATION_FAILED", "部分历史记录无法上传，请检查待同步记录后重试。"],
    ["IDEMPOTENCY_KEY_REUSED", "云端批次回执与本机请求不一致，请检查同步状态。"],
    ["ATTACHMENT_SERVER_UPGRADE", "云端存储需要更新。本机附件已保留，更新后会自动继续同步。"],
    ["ATTACHMENT_STORAGE_POLICY", "云端存储拒绝了附件上传。本机附件已保留，授权更新后可重试。"],
    ["OBJECT_RECLAIM_PENDING", "云端正在回收同内容的文件，附件会稍后继续同步。"],
    ["STORAGE_DIGEST_MISMATCH", "云端文件校验失败。可以重试上传本机附件。"],
    ["UPLOAD_LEASE_EXPIRED", "附件上传授权已过期，可以重试以重新申请。"],
    ["BLOB_UNAVAILABLE", "暂时无法读取云端附件，可以重试同步。"],
    ["BLOB_INTEGRITY_FAILED", "附件内容未通过校验，本机文件已保留。"],
  ];

  it("gives each listed code its text, whatever the message", () => {
    for (const [code, text] of texts) expect(cloudErrorText({ code, message: "from the back end" }), code).toBe(text);
    expect(Object.keys(CLOUD_ERROR_TEXTS).sort()).toEqual(texts.map(([code]) => code).sort());
  });

  it("gives the fallback for every other cloud code and for anything that is not a cloud error", () => {
    const listed = new Set(texts.map(([code]) => code));
    for (const code of CLOUD_ERROR_CODES.filter((c) => !listed.has(c))) {
      expect(cloudErrorText({ code, message: "x" }), code).toBe(FALLBACK);
    }
    for (const value of [null, undefined, "NETWORK", 7, { code: "NETWORK" }, { code: "NETWORK", message: 1 }, { code: "DATABASE", message: "x" }, new Error("NETWORK")]) {
      expect(cloudErrorText(value)).toBe(FALLBACK);
    }
  });
});

describe("presentCloudStatus", () => {
  const base: CloudStatus = {
    enabled: true, availability: "available", session: "signedIn", phase: "idle", profile: { uid: "7", username: "u_1" },
    device: null, lastSyncedAt: null, pendingCount: 0, conflictCount: 0,
  };
  it("lets the first matching rule win where two could apply", () => {
    // Unavailable beats a signed-out session; a pending profile beats the offline row; revocation beats offline.
    expect(presentCloudStatus({ ...base, availability: "unavailable", session: "signedOut" }).label).toBe("不可用");
    // Without a cloud service the text says so; a local cloud state that failed says its own code's text.
    expect(presentCloudStatus({ ...base, availability: "unavailable", blockedReason: "CLOUD_UNAVAILABLE" }).description)
      .toBe("此版本未配置云端服务。你仍可在本机使用日记和备份。");
    expect(presentCloudStatus({ ...base, availability: "unavailable", blockedReason: "IO" }).description).toBe(FALLBACK);
    expect(presentCloudStatus({ ...base, session: "profileRequired", profile: null, phase: "offline", blockedReason: "NETWORK" }))
      .toEqual({ label: "待读取档案", description: "无法连接云端，请检查网络连接后重试。", action: "profilePending" });
    expect(presentCloudStatus({ ...base, session: "signedOut", blockedReason: "SIGN_IN_REQUIRED" }).label).toBe("未登录");
    expect(presentCloudStatus({ ...base, phase: "needsAttention", blockedReason: "LEASE_EXPIRED", conflictCount: 3 }).label).toBe("授权需续接");
    expect(presentCloudStatus({ ...base, phase: "needsAttention", blockedReason: "CLOUD_REPLY", conflictCount: 3 }))
      .toEqual({ label: "需要处理", description: FALLBACK, action: "syncRetry" });
    expect(presentCloudStatus({ ...base, phase: "needsAttention", blockedReason: "IDEMPOTENCY_KEY_REUSED" }))
      .toEqual({ label: "需要处理", description: "云端批次回执与本机请求不一致，请检查同步状态。" });
  });
});

describe("user names and uids", () => {
  it("follows the rule: 3 to 20 of letters, digits and _, at least one letter or _", () => {
    const cases: [string, boolean][] = [
      ["ab", false], ["abc", true], ["123", false], ["1_2", true], ["a".repeat(20), true], ["a".repeat(21), false],
      ["ab-c", false], ["名字abc", false], ["___", true], ["A1b", true], ["abc ", false],
    ];
    for (const [name, ok] of cases) expect(isValidUsername(name), name).toBe(ok);
  });
  it("pads the uid to five digits", () => {
    expect(formatUid("42")).toBe("00042");
    expect(formatUid("123456")).toBe("123456");
  });
});
