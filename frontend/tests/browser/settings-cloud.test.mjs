// The settings page's cloud section in Debian's Chromium, on the desktop build under a fake shell global that
// answers the journal commands plainly and scripts the cloud commands and the "cloud-status-changed" event:
// every row of the status table, the texts of the cloud error codes, the status feed and its races, sync now,
// and sign-in in its steps. Screenshots in the light and the dark theme.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, readPolicy, requiredEnv, servePage, watchedPage } from "./harness.mjs";

const dist = requiredEnv("TW_FRONTEND_DESKTOP_DIST");
const policy = readPolicy();
const shots = process.env.TW_SCREENSHOT_DIR ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "build", "screenshots");
mkdirSync(shots, { recursive: true });

let browser;
// Servers still open when a test failed before closing its own; a listening one would keep the process alive.
const servers = new Set();
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await Promise.all([...servers].map((server) => server.close()));
});

const DEVICE = { deviceId: "018f0000-0000-7000-8000-000000000001", label: "Linux", leaseUntil: null };
const BASE = {
  enabled: false, availability: "available", session: "signedOut", phase: "idle", profile: null, device: DEVICE,
  lastSyncedAt: null, pendingCount: 0, conflictCount: 0,
};
const status = (patch = {}) => ({ ...BASE, ...patch });
const PROFILE = { uid: "42", username: "river_1" };
const signedIn = (patch = {}) => status({ session: "signedIn", profile: PROFILE, enabled: true, ...patch });

/**
 * The fake shell global. `window.__script(command, outcomes)` sets the answers of a cloud command in order (the
 * last one stays): {ok: value}, {fail: error object} or {hold: true}, which waits for `window.__release(command,
 * outcome)`. `window.__emit(event, payload)` delivers an event; `window.__calls` lists every call.
 */
function installFakeShell(initial) {
  const listeners = new Map();
  let eventId = 0;
  const scripts = new Map();
  const held = new Map();
  window.__calls = [];
  window.__listenFails = false;
  window.__toasts = [];
  new MutationObserver(() => {
    for (const title of document.querySelectorAll(".tw-toast__title:not([data-seen])")) {
      title.setAttribute("data-seen", "");
      window.__toasts.push(title.textContent);
    }
  }).observe(document, { childList: true, subtree: true });
  const settings = { onboardingDone: true };
  const plain = {
    get_settings: () => ({ ...settings }),
    set_setting: ({ key, value }) => ((settings[key] = value), null),
    get_app_info: () => ({
      appVersion: "0.2.0", contractVersion: "1.6.0", schemaVersion: 14, dataDir: "/home/u/.local/share/app.tarnwick.desktop",
      runtime: "webkitgtk", persistent: true, osVersion: "Linux", deviceId: "018f0000-0000-7000-8000-000000000001",
    }),
    get_appearance: () => ({ material: "none", transparencyEnabled: true, batterySaver: false, reduceTransparency: false, systemTheme: "light" }),
    list_tags: () => [],
    list_entries: () => ({ items: [], nextCursor: null }),
    get_cloud_status: () => window.__status,
  };
  window.__status = initial;
  window.__script = (command, outcomes) => scripts.set(command, [...outcomes]);
  window.__release = (command, outcome) => {
    const waiting = held.get(command) ?? [];
    held.delete(command);
    for (const { resolve, reject } of waiting) ("fail" in outcome ? reject(outcome.fail) : resolve(outcome.ok));
  };
  window.__held = (command) => (held.get(command) ?? []).length;
  window.__emit = (event, payload) => {
    for (const handler of listeners.get(event) ?? []) handler({ event, id: ++eventId, payload });
  };
  window.tarnwick = {
    async invoke(command, args) {
      window.__calls.push([command, args ?? {}]);
      const queue = scripts.get(command);
      if (queue && queue.length > 0) {
        const outcome = queue.length > 1 ? queue.shift() : queue[0];
        if ("hold" in outcome) {
          return new Promise((resolve, reject) => held.set(command, [...(held.get(command) ?? []), { resolve, reject }]));
        }
        if ("fail" in outcome) throw outcome.fail;
        return structuredClone(outcome.ok);
      }
      const body = plain[command];
      if (body) return structuredClone(body(args ?? {}));
      return null;
    },
    async listen(event, handler) {
      if (window.__listenFails) throw "listen refused";
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
    attachmentUrl: (id) => `tw-attachment://localhost/${encodeURIComponent(id)}`,
    shell: async () => null,
  };
}

async function openSettings({ initial = status(), before: prepare } = {}) {
  const server = await servePage(dist, policy.policy);
  servers.add(server);
  const watched = await watchedPage(browser.context);
  const { page } = watched;
  await page.addInitScript(installFakeShell, initial);
  if (prepare) await page.addInitScript(prepare);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(server.origin + "/index.html#/settings");
  const section = page.getByRole("region", { name: "云同步" });
  await section.waitFor();
  const script = (command, ...outcomes) => page.evaluate(([c, o]) => window.__script(c, o), [command, outcomes]);
  const release = (command, outcome) => page.evaluate(([c, o]) => window.__release(c, o), [command, outcome]);
  const emit = (payload) => page.evaluate((p) => window.__emit("cloud-status-changed", p), payload);
  const calls = (command) => page.evaluate((c) => window.__calls.filter(([name]) => name === c).map(([, a]) => a), command);
  const heldCount = (command) => page.evaluate((c) => window.__held(c), command);
  const done = async () => {
    assert.deepEqual(await watched.violations(), [], "no policy violation");
    assert.deepEqual(watched.problems, [], "no console error");
    await page.close();
    servers.delete(server);
    await server.close();
  };
  return { ...watched, server, section, script, release, emit, calls, heldCount, done };
}

const cloudError = (code) => ({ code, message: `back end text of ${code}` });

async function waitLabel(section, label) {
  await section.locator(".tw-tag-chip, .tw-chip, [class*='chip']").filter({ hasText: new RegExp(`^${label}$`) }).first().waitFor();
}

const ACTION_BUTTONS = ["登录 / 注册", "创建档案", "重新登录", "重读账号档案", "立即同步", "重新接入本设备", "重试", "退出登录"];

test("every row of the status table: its label, description and actions", async () => {
  const { page, section, emit, done } = await openSettings();
  await waitLabel(section, "未登录");
  // [status, label, description, buttons (enabled ones marked "+"), switch shown]
  const rows = [
    [status({ availability: "unavailable", blockedReason: "CLOUD_UNAVAILABLE" }), "不可用", "此版本未配置云端服务。你仍可在本机使用日记和备份。", [], false],
    [status(), "未登录", "正在使用本机日记。登录或注册后可配置云同步。", ["+登录 / 注册"], true],
    [signedIn({ blockedReason: "SIGN_IN_REQUIRED", phase: "needsAttention" }), "会话已过期", "云端会话已过期，请重新登录。", ["+重新登录", "+退出登录"], true],
    [status({ session: "profilePending", enabled: true }), "待读取档案", "邮箱已验证，账号档案有待读取。", ["+重读账号档案", "+退出登录"], true],
    [status({ session: "profilePending", blockedReason: "TOO_MANY_ATTEMPTS", phase: "needsAttention" }), "待读取档案", "尝试次数过多，请稍后再试。", ["+重读账号档案", "+退出登录"], true],
    [status({ session: "profileRequired", phase: "offline" }), "待读取档案", "无法连接云端，请检查网络连接后重试。", ["+重读账号档案", "+退出登录"], true],
    [status({ session: "profileRequired", enabled: true, blockedReason: "NETWORK", phase: "offline" }), "待读取档案", "无法连接云端，请检查网络连接后重试。", ["+重读账号档案", "+退出登录"], true],
    [status({ session: "profileRequired" }), "待建档", "邮箱已验证。请创建用户名和密码，完成账号档案。", ["+创建档案", "+退出登录"], true],
    [signedIn({ blockedReason: "DEVICE_REVOKED", phase: "needsAttention" }), "设备已撤销", "本机的云端授权已被撤销。你可以重新接入本设备。", ["+重新接入本设备", "+退出登录"], true],
    [signedIn({ blockedReason: "DEVICE_REVOKED", phase: "needsAttention", enabled: false }), "设备已撤销", "本机的云端授权已被撤销。你可以重新接入本设备。", ["重新接入本设备", "+退出登录"], true],
    [signedIn({ blockedReason: "SERVER_TOO_OLD", phase: "needsAttention" }), "等待服务端更新", "云端服务版本过旧，请等待服务端更新后再试。", ["+退出登录"], true],
    [signedIn({ blockedReason: "ATTACHMENT_SERVER_UPGRADE", phase: "needsAttention" }), "等待云端存储更新", "云端存储需要更新。本机附件已保留，更新后会自动继续同步。", ["+退出登录"], true],
    [signedIn({ blockedReason: "ATTACHMENT_STORAGE_POLICY", phase: "needsAttention" }), "附件上传需授权", "云端存储拒绝了附件上传。本机附件已保留，授权更新后可重试。", ["+重试", "+退出登录"], true],
    [signedIn({ blockedReason: "NETWORK", phase: "offline" }), "离线", "无法连接云端，请检查网络连接后重试。", ["+重试", "+退出登录"], true],
    [signedIn({ phase: "offline" }), "离线", "无法连接云端，请检查网络连接后重试。", ["+重试", "+退出登录"], true],
    [signedIn({ blockedReason: "LEASE_EXPIRED", phase: "needsAttention" }), "授权需续接", "本机的云端授权已过期，请重试以续接授权。", ["+重试", "+退出登录"], true],
    [signedIn({ blockedReason: "LEASE_INVALID", phase: "needsAttention" }), "授权需续接", "本机的云端授权已失效，请重试以续接授权。", ["+重试", "+退出登录"], true],
    [signedIn({ phase: "needsAttention", conflictCount: 2 }), "有待处理冲突", "查看本机与云端版本，并选择如何处理。", ["+查看冲突（2）", "+退出登录"], true],
    [signedIn({ phase: "needsAttention", blockedReason: "PULL_SESSION_EXPIRED" }), "需要处理", "云端请求失败，请稍后重试。", ["+重试", "+退出登录"], true],
    [signedIn({ phase: "needsAttention", blockedReason: "BLOB_INTEGRITY_FAILED" }), "需要处理", "附件内容未通过校验，本机文件已保留。", ["+重试", "+退出登录"], true],
    [signedIn({ phase: "needsAttention", blockedReason: "ACCOUNT_MISMATCH" }), "需要处理", "此日记库已绑定其他账号，请使用原账号登录。", ["+退出登录"], true],
    [signedIn({ phase: "needsAttention", blockedReason: "E2EE_REQUIRED" }), "需要处理", "此账号要求端到端加密，当前版本暂不支持同步写入。", ["+退出登录"], true],
    [signedIn(), "已启用", "云同步已在本机启用。", ["+立即同步", "+退出登录"], true],
    [signedIn({ enabled: false }), "已暂停", "云同步已暂停。启用后可尝试同步。", ["立即同步", "+退出登录"], true],
    [signedIn({ phase: "backingUp" }), "同步处理中", "正在备份本机日记", ["+退出登录"], true],
    [signedIn({ phase: "reconciling" }), "同步处理中", "正在核对云端记录", ["+退出登录"], true],
    [signedIn({ phase: "importing" }), "同步处理中", "正在上传本机记录", ["+退出登录"], true],
    [signedIn({ phase: "syncing" }), "同步处理中", "正在同步", ["+退出登录"], true],
  ];
  for (const [payload, label, description, buttons, withSwitch] of rows) {
    await emit(payload);
    await waitLabel(section, label);
    const what = `${label} / ${JSON.stringify(payload)}`;
    assert.equal(await section.locator(".tw-cloud__description").textContent(), description, what);
    const shown = await section.locator(".tw-cloud__actions button").evaluateAll((list) =>
      list.map((b) => `${b.disabled ? "" : "+"}${b.textContent.trim()}`),
    );
    assert.deepEqual(shown, buttons, what);
    assert.equal(await section.getByRole("switch").count(), withSwitch ? 1 : 0, what);
    if (withSwitch) {
      assert.equal(await section.getByRole("switch").textContent(), payload.enabled ? "已启用" : "已关闭", what);
    }
  }
  // With a profile: user name, the uid padded to five digits, the device and the last sync.
  await emit(signedIn({ device: null, lastSyncedAt: null }));
  await waitLabel(section, "已启用");
  const grid = async () => section.locator(".tw-cloud__grid-cell").evaluateAll((cells) => cells.map((c) => c.textContent));
  assert.deepEqual(await grid(), ["用户名river_1", "UID00042", "本机设备尚未接入", "上次成功同步尚未同步"]);
  await emit(signedIn({ lastSyncedAt: Date.UTC(2026, 0, 2, 3, 4) }));
  await page.waitForFunction(() => document.querySelector(".tw-cloud__grid")?.textContent.includes("Linux"));
  const cells = await grid();
  assert.equal(cells[2], "本机设备Linux");
  assert.match(cells[3], /^上次成功同步2026年1月2日 \d\d:\d\d$/);
  await done();
});

test("a failed action shows the text of its cloud code, never the back end's message", async () => {
  const { section, script, done } = await openSettings({ initial: signedIn() });
  await waitLabel(section, "已启用");
  // The whole table of texts is a unit test of the presentation; here the road from a failure to the line.
  const fallback = "云端请求失败，请稍后重试。";
  const cases = [
    [cloudError("LEASE_EXPIRED"), "本机的云端授权已过期，请重试以续接授权。"],
    [cloudError("CLOUD_REPLY"), fallback],
    ["plain refusal text", fallback],
    [{ code: "NETWORK", message: 5 }, fallback],
  ];
  const alert = section.locator(".tw-cloud__error");
  for (const [failure, text] of cases) {
    await script("set_cloud_enabled", { fail: failure });
    await section.getByRole("switch").click();
    await alert.filter({ hasText: text }).waitFor();
    assert.equal(await alert.textContent(), text, JSON.stringify(failure));
    await section.locator("button[role=switch]:not([disabled])").waitFor();
  }
  await done();
});

test("offline and back: the alert never repeats the status, and a sync that succeeds takes it away", async () => {
  const network = "无法连接云端，请检查网络连接后重试。";
  const offline = signedIn({ blockedReason: "NETWORK", phase: "offline", lastSyncedAt: Date.UTC(2026, 0, 2, 3, 4) });
  const { page, section, script, emit, done } = await openSettings({ initial: offline });
  await waitLabel(section, "离线");
  const alert = section.locator(".tw-cloud__error");
  // "重试" while the service is still down: the status says it already, once.
  await script("set_cloud_enabled", { fail: cloudError("NETWORK") });
  await section.getByRole("button", { name: "重试" }).click();
  await section.getByRole("button", { name: "重试", disabled: false }).waitFor();
  await page.waitForFunction(() => window.__calls.some(([c]) => c === "set_cloud_enabled"));
  assert.equal(await section.getByText(network).count(), 1);
  // A failure of another kind is said in the alert, and stays while no sync succeeds.
  await script("set_cloud_enabled", { fail: cloudError("LEASE_EXPIRED") });
  await section.getByRole("button", { name: "重试" }).click();
  await alert.filter({ hasText: "本机的云端授权已过期，请重试以续接授权。" }).waitFor();
  await emit({ ...offline, phase: "syncing", blockedReason: undefined });
  await waitLabel(section, "同步处理中");
  assert.equal(await alert.count(), 1);
  // The service is back: the automatic sync finishes by itself, and nothing red is left.
  await emit(signedIn({ lastSyncedAt: Date.UTC(2026, 0, 2, 3, 9) }));
  await waitLabel(section, "已启用");
  assert.equal(await alert.count(), 0);
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.evaluate(() => document.fonts.ready);
    await section.scrollIntoViewIfNeeded();
    await section.screenshot({ path: join(shots, `settings-cloud-recovered-${theme}.png`) });
  }
  await done();
});

test("the feed: loading, an unavailable feed and reconnecting, answers that lose to newer events", async () => {
  const { page, section, script, release, emit, heldCount, done } = await openSettings({
    before: () => {
      window.__listenFails = true;
    },
  });
  await section.getByText("云同步状态更新暂不可用。请重新连接状态更新。").waitFor();
  await page.evaluate(() => (window.__listenFails = false));
  await script("get_cloud_status", { hold: true });
  await section.getByRole("button", { name: "重新连接状态更新" }).click();
  await section.getByText("正在读取云同步状态…").waitFor();
  await page.waitForFunction(() => window.__held("get_cloud_status") === 1);
  // An event that arrives while the status is being read wins over the older answer.
  await emit(signedIn());
  await waitLabel(section, "已启用");
  await release("get_cloud_status", { ok: status() });
  assert.equal(await heldCount("get_cloud_status"), 0);
  await script("get_cloud_status", { ok: signedIn() });
  // While the feed is not ready the buttons wait; once ready they work.
  await section.getByRole("button", { name: "立即同步", disabled: false }).waitFor();
  assert.equal(await section.locator(".tw-cloud__description").textContent(), "云同步已在本机启用。");

  // An action's answer is dropped when an event came first; a later event applies as usual.
  await script("set_cloud_enabled", { hold: true });
  await section.getByRole("switch").click();
  await page.waitForFunction(() => window.__held("set_cloud_enabled") === 1);
  assert.equal(await section.getByRole("switch").isDisabled(), true, "one action at a time");
  await emit(signedIn({ enabled: false }));
  await waitLabel(section, "已暂停");
  await release("set_cloud_enabled", { ok: signedIn({ blockedReason: "NETWORK", phase: "offline" }) });
  await section.locator("button[role=switch]:not([disabled])").waitFor();
  await waitLabel(section, "已暂停");
  await done();
});

test("sync now: drafts first, an event during the run stays, the read afterwards, failures as errors without a toast", async () => {
  const { page, section, script, release, emit, calls, done } = await openSettings({ initial: signedIn() });
  await waitLabel(section, "已启用");
  await script("cloud_sync_now", { hold: true });
  await script("get_cloud_status", { hold: true });
  await section.getByRole("button", { name: "立即同步" }).click();
  await page.waitForFunction(() => window.__held("cloud_sync_now") === 1);
  await emit(signedIn({ phase: "syncing" }));
  await waitLabel(section, "同步处理中");
  await release("cloud_sync_now", { ok: { applied: 1, replayed: 0, pulled: 3, pendingCount: 0, conflictCount: 0, lastSyncedAt: 5 } });
  // The summary is not a status: the section keeps the event's status until it has read the status again.
  await page.waitForFunction(() => window.__held("get_cloud_status") === 1);
  await waitLabel(section, "同步处理中");
  await release("get_cloud_status", { ok: signedIn({ lastSyncedAt: Date.UTC(2026, 0, 2) }) });
  await waitLabel(section, "已启用");
  assert.deepEqual(await calls("cloud_sync_now"), [{}]);

  // A failed run is an action error under the button, and the status is read again; no toast.
  await script("get_cloud_status", { ok: signedIn() });
  await script("cloud_sync_now", { fail: cloudError("CLOUD_PAUSED") });
  const before = (await calls("get_cloud_status")).length;
  await section.getByRole("button", { name: "立即同步", disabled: false }).click();
  await section.getByText("云同步已暂停。请先启用云同步。").waitFor();
  await page.waitForFunction((n) => window.__calls.filter(([c]) => c === "get_cloud_status").length > n, before);
  await script("cloud_sync_now", { fail: cloudError("CLOUD_UNAVAILABLE") });
  await section.getByRole("button", { name: "立即同步", disabled: false }).click();
  await section.locator(".tw-cloud__error", { hasText: "此版本未配置云端服务" }).waitFor();
  assert.equal(await page.evaluate(() => window.__toasts.length), 0);

  // Signing out: the button goes away with the status, and the focus lands on the section's heading.
  await script("cloud_sign_out", { ok: status() });
  await section.getByRole("button", { name: "退出登录" }).focus();
  await page.keyboard.press("Enter");
  await waitLabel(section, "未登录");
  await page.waitForFunction(() => document.activeElement?.textContent === "云同步" && document.activeElement.tagName === "H2");
  await done();
});

async function openDialog(section, page, buttonName, title) {
  await section.getByRole("button", { name: buttonName }).click();
  const dialog = page.getByRole("dialog", { name: title });
  await dialog.waitFor();
  return dialog;
}

test("registering: e-mail code, a code typed with spaces, the user-name check and the profile", async () => {
  const { page, section, script, calls, done } = await openSettings();
  await waitLabel(section, "未登录");
  let dialog = await openDialog(section, page, "登录 / 注册", "欢迎使用云同步");
  await dialog.getByText("云同步可让你在登录同一账号的设备间同步日记。").waitFor();
  await dialog.getByRole("button", { name: "注册" }).click();
  dialog = page.getByRole("dialog", { name: "注册 · 邮箱" });
  await dialog.getByText("第 1 步，共 3 步").waitFor();
  await script("cloud_send_email_code", { ok: { resendAfterMs: 60000 } });
  await dialog.getByLabel("邮箱").fill("  River@Example.com ");
  await page.keyboard.press("Enter");
  dialog = page.getByRole("dialog", { name: "注册 · 验证邮箱" });
  await dialog.getByText("请输入发送到 River@Example.com 的 6 位验证码。").waitFor();
  assert.deepEqual(await calls("cloud_send_email_code"), [{ email: "River@Example.com", intent: "register" }]);
  await dialog.getByRole("button", { name: /^\d+ 秒后可重发$/ }).waitFor();
  assert.equal(await dialog.getByRole("button", { name: /秒后可重发$/ }).isDisabled(), true);
  await page.waitForFunction(() => document.activeElement?.getAttribute("autocomplete") === "one-time-code");

  // Not six digits: the dialog says so without asking the back end.
  await dialog.getByLabel("验证码").fill("12a3");
  assert.equal(await dialog.getByLabel("验证码").inputValue(), "123");
  await dialog.getByRole("button", { name: "验证邮箱" }).click();
  await dialog.getByRole("alert").filter({ hasText: "请输入 6 位数字验证码。" }).waitFor();
  assert.deepEqual(await calls("cloud_verify_email_code"), []);
  // Six digits typed in pairs with spaces are kept as the digits alone.
  await dialog.getByLabel("验证码").fill("");
  await dialog.getByLabel("验证码").pressSequentially("12 34 56 7");
  assert.equal(await dialog.getByLabel("验证码").inputValue(), "123456");
  await script("cloud_verify_email_code", { fail: cloudError("OTP_INVALID_OR_EXPIRED") }, { ok: status({ session: "profileRequired" }) });
  await dialog.getByRole("button", { name: "验证邮箱" }).click();
  await dialog.getByText("验证码无效或已过期，请检查验证码或重新发送。").waitFor();
  await dialog.getByRole("button", { name: "验证邮箱" }).click();
  dialog = page.getByRole("dialog", { name: "注册 · 创建档案" });
  await dialog.waitFor();
  assert.deepEqual((await calls("cloud_verify_email_code"))[1], { email: "River@Example.com", code: "123456" });
  await waitLabel(section, "待建档");

  // The user name: checked 350 ms after the last change of a valid name.
  await script("cloud_check_username", { ok: { available: false } });
  await dialog.getByLabel("用户名").fill("ab");
  await dialog.getByText("使用 3–20 位英文字母、数字或下划线，至少包含一个字母或下划线。").waitFor();
  await dialog.getByLabel("用户名").fill("taken_name");
  await dialog.getByText("这个用户名不可用，请换一个。").waitFor();
  assert.deepEqual(await calls("cloud_check_username"), [{ username: "taken_name" }]);
  await script("cloud_check_username", { ok: { available: true } });
  await dialog.getByLabel("用户名").fill("river_1");
  await dialog.getByText("用户名可用。").waitFor();
  await dialog.getByLabel("密码").fill("a long secret 1");
  await script("cloud_register_profile", { ok: signedIn({ enabled: false }) });
  await dialog.getByRole("button", { name: "创建档案" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(await calls("cloud_register_profile"), [{ username: "river_1", password: "a long secret 1" }]);
  await waitLabel(section, "已暂停");
  await section.getByText("river_1").waitFor();

  // Screenshots of the signed-in section in both themes.
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.evaluate(() => document.fonts.ready);
    await section.scrollIntoViewIfNeeded();
    await section.screenshot({ path: join(shots, `settings-cloud-signed-in-${theme}.png`) });
  }
  await done();
});

test("signing in: one countdown per address in any letter case, the identifier, and what each answer leads to", async () => {
  const { page, section, script, emit, calls, done } = await openSettings({ initial: signedIn({ blockedReason: "SIGN_IN_REQUIRED", phase: "needsAttention" }) });
  await waitLabel(section, "会话已过期");
  let dialog = await openDialog(section, page, "重新登录", "登录云同步");
  await dialog.getByRole("radiogroup", { name: "登录方式" }).waitFor();
  await script("cloud_send_email_code", { ok: { resendAfterMs: 30000 } });
  await dialog.getByLabel("邮箱").fill("Mia@Example.com");
  await dialog.getByRole("button", { name: "发送验证码" }).click();
  dialog = page.getByRole("dialog", { name: "登录 · 验证邮箱" });
  await dialog.getByRole("button", { name: "修改邮箱" }).click();
  dialog = page.getByRole("dialog", { name: "登录云同步" });
  await dialog.getByLabel("邮箱").fill("mia@example.COM");
  const wait = dialog.getByRole("button", { name: /^\d+ 秒后可发送$/ });
  await wait.waitFor();
  assert.equal(await wait.isDisabled(), true, "the same address in other letter case shares the countdown");
  await dialog.getByLabel("邮箱").fill("other@example.com");
  await dialog.getByRole("button", { name: "发送验证码" }).waitFor();
  assert.deepEqual(await calls("cloud_send_email_code"), [{ email: "Mia@Example.com", intent: "login" }]);

  // The identifier: a refusal, then a sign-in that closes the dialog.
  await dialog.getByRole("radio", { name: "账号密码" }).click();
  await dialog.getByLabel("用户名或 UID").fill("00042");
  await dialog.getByLabel("密码").fill("wrong password");
  await script("cloud_sign_in_with_identifier", { fail: cloudError("INVALID_CREDENTIALS") }, { ok: status() }, { ok: status({ availability: "unavailable" }) }, { ok: signedIn() });
  await dialog.getByRole("button", { name: "登录", exact: true }).click();
  const alert = dialog.locator(".tw-cloud__error");
  await alert.filter({ hasText: "用户名、UID 或密码有误，请检查后重试。" }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("tw-cloud__error")), true, "the error line takes the focus");
  // A signed-out answer leads back to the e-mail step with the expired-session text.
  await dialog.getByLabel("密码").fill("pw 2");
  await dialog.getByRole("button", { name: "登录", exact: true }).click();
  await alert.filter({ hasText: "云端会话已过期，请重新登录。" }).waitFor();
  await dialog.getByLabel("邮箱").waitFor();
  await dialog.getByRole("radio", { name: "账号密码" }).click();
  assert.equal(await dialog.getByLabel("密码").inputValue(), "", "a step change drops the password");
  assert.equal(await dialog.getByLabel("用户名或 UID").inputValue(), "00042");
  await dialog.getByLabel("密码").fill("pw 3");
  await dialog.getByRole("button", { name: "登录", exact: true }).click();
  await alert.filter({ hasText: "此版本未配置云端服务。你仍可在本机使用日记和备份。" }).waitFor();
  await dialog.getByLabel("密码").fill("pw 4");
  await dialog.getByRole("button", { name: "登录", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  await waitLabel(section, "已启用");
  assert.deepEqual((await calls("cloud_sign_in_with_identifier")).at(-1), { identifier: "00042", password: "pw 4" });

  // A pending profile: its step, with the status's text while a reason blocks it, and the re-read.
  await emit(status({ session: "profilePending", blockedReason: "NETWORK", phase: "offline" }));
  await waitLabel(section, "待读取档案");
  await script("cloud_refresh_profile", { ok: signedIn() });
  await section.getByRole("button", { name: "重读账号档案" }).click();
  await waitLabel(section, "已启用");
  await emit(status({ session: "signedOut" }));
  await waitLabel(section, "未登录");
  dialog = await openDialog(section, page, "登录 / 注册", "欢迎使用云同步");
  await dialog.getByRole("button", { name: "登录", exact: true }).click();
  dialog = page.getByRole("dialog", { name: "登录云同步" });
  await script("cloud_send_email_code", { ok: { resendAfterMs: 1000 } });
  await dialog.getByLabel("邮箱").fill("new@example.com");
  await dialog.getByRole("button", { name: "发送验证码" }).click();
  dialog = page.getByRole("dialog", { name: "登录 · 验证邮箱" });
  await dialog.getByLabel("验证码").fill("654321");
  await script("cloud_verify_email_code", { ok: status({ session: "profilePending", blockedReason: "NETWORK", phase: "offline" }) });
  await dialog.getByRole("button", { name: "验证邮箱" }).click();
  dialog = page.getByRole("dialog", { name: "读取账号档案" });
  await dialog.getByText("邮箱已验证。可用当前会话重新读取账号档案。").waitFor();
  await dialog.locator(".tw-cloud__error").filter({ hasText: "无法连接云端，请检查网络连接后重试。" }).waitFor();
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(shots, `settings-cloud-dialog-${theme}.png`) });
  }
  await script("cloud_refresh_profile", { ok: status({ session: "profileRequired" }) });
  await dialog.getByRole("button", { name: "重读账号档案" }).click();
  dialog = page.getByRole("dialog", { name: "注册 · 创建档案" });
  await dialog.getByRole("button", { name: "稍后完成" }).click();
  await dialog.waitFor({ state: "detached" });
  await waitLabel(section, "待建档");
  await done();
});

const T0 = Date.UTC(2026, 2, 4, 8, 0);
const entryOf = (patch) => ({
  id: "018f0000-0000-7000-8000-0000000000e1", dimension: "present", kind: "thought", revision: 3, title: "云端标题", excerpt: "",
  bodyFormat: "plain", occurredAt: T0, occurredPrecision: "minute", endedAt: null, localDate: null, mood: null, status: null,
  unlockAt: null, sealed: false, openedAt: null, starred: false, parentId: null, meta: {}, tags: [], coverImages: [],
  attachmentCount: 0, progress: null, createdAt: T0, updatedAt: T0, deletedAt: null, body: "云端正文", attachments: [],
  steps: [], children: [], ...patch,
});

test("the cloud-edit route: edits an entry on the cloud's version, sends its owners elsewhere, reports failures", async () => {
  const { page, script, calls, done } = await openSettings({ initial: signedIn() });
  const open = (id) => page.evaluate((i) => (location.hash = `#/settings/cloud-edit/${i}`), id);
  const entry = entryOf({});
  await script("get_entry", { fail: { code: "DATABASE", message: "locked" } }, { ok: entry });
  await open(entry.id);
  await page.getByText("无法打开记录").waitFor();
  await page.getByText("云端请求失败，请稍后重试。").waitFor();
  await page.getByRole("button", { name: "重试" }).click();
  await page.getByRole("heading", { level: 1, name: /^编辑/ }).waitFor();
  const save = page.getByRole("button", { name: "保存", exact: true });
  assert.equal(await save.isDisabled(), true, "nothing to save before a change");
  await page.getByLabel("标题").fill("本机重写的标题");
  await script("update_entry", { ok: entryOf({ revision: 4, title: "本机重写的标题" }) });
  await save.click();
  await page.waitForFunction(() => location.hash === "#/settings");
  await page.waitForFunction(() => window.__toasts.includes("修改已保存"));
  assert.deepEqual(await calls("update_entry"), [{ id: entry.id, expectedRevision: 3, patch: { title: "本机重写的标题" } }]);

  // A trashed entry cannot be edited; a goal opens on its own page.
  await script("get_entry", { ok: entryOf({ deletedAt: T0 }) });
  await open(entry.id);
  await page.getByText("这条记录已在回收站，无法执行此操作。").waitFor();
  await script("get_entry", { ok: entryOf({ dimension: "future", kind: "goal" }) });
  await open("goal-1");
  await page.waitForFunction((id) => location.hash === `#/future/goals/${id}`, entry.id);
  await done();
});

const ENTRY_ID = "018f0000-0000-7000-8000-0000000000e1";
const NEW_ID = "018f0000-0000-7000-8000-0000000000e9";
const summaryOf = (patch) => ({
  conflictId: "c1", entryId: ENTRY_ID, code: "CONFLICT", title: "本机标题", occurredAt: T0, localDate: null, createdAt: T0,
  allowedActions: ["useCloud", "editOnCloudBase", "saveAsNew"], ...patch,
});
const versionOf = (patch) => ({
  recordType: "entry", sealed: false, id: ENTRY_ID, kind: "thought", title: "本机标题", occurredAt: T0, localDate: null,
  status: null, unlockAt: null, starred: false, createdAt: T0, updatedAt: T0 + 60_000, deletedAt: null, revision: 3,
  syncVersion: null, occurredPrecision: "minute", endedAt: null, mood: null, openedAt: null, parentId: null,
  body: JSON.stringify({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "本机写的正文" }] }] }),
  bodyFormat: "prosemirror", meta: {}, tags: ["旅行"], planSteps: [], attachmentIds: ["a1", "a2"], ...patch,
});
const SEALED_LETTER = {
  recordType: "entry", sealed: true, id: "l1", kind: "letter", title: "给一年后的信", occurredAt: T0, localDate: null,
  status: "sealed", unlockAt: T0 + 86_400_000, starred: false, createdAt: T0, updatedAt: T0, deletedAt: null,
  body: "", bodyFormat: "plain", meta: {}, tags: [], planSteps: [], attachmentIds: [],
};

test("the conflicts dialog: both versions side by side, only the allowed actions, the editor of the saved copy", async () => {
  const detail = {
    conflict: summaryOf({}),
    local: versionOf({}),
    current: versionOf({ title: "云端标题", body: "云端的正文", bodyFormat: "plain", tags: [], attachmentIds: [], revision: 4, updatedAt: T0 + 120_000 }),
  };
  const sealed = {
    conflict: summaryOf({ conflictId: "c2", entryId: "l1", title: "给一年后的信", code: "SEALED", allowedActions: ["useCloud"] }),
    local: SEALED_LETTER,
    current: { deletedAt: T0, id: "l1", kind: "letter", purgedAt: T0 + 1000, recordType: "tombstone" },
  };
  const { page, section, script, calls, done } = await openSettings({
    initial: signedIn({ phase: "needsAttention", conflictCount: 2 }),
  });
  await script("cloud_list_conflicts", { ok: [detail.conflict, sealed.conflict] });
  await script("cloud_conflict_detail", { ok: detail }, { ok: sealed }, { ok: sealed }, { ok: detail });
  await section.getByRole("button", { name: "查看冲突（2）" }).click();
  const dialog = page.getByRole("dialog", { name: "同步冲突" });
  await dialog.getByRole("group", { name: "待处理冲突" }).waitFor();
  const rows = dialog.locator(".tw-conflict__row");
  await page.waitForFunction(() => !document.querySelector(".tw-conflict__list")?.textContent.includes("正在读取…"));
  assert.equal(await rows.count(), 2);
  assert.match(await rows.nth(1).textContent(), /给一年后的信.*SEALED.*已封存/);

  // A sealed letter shows no content and offers only what is allowed.
  await dialog.getByRole("button", { name: "查看详情：给一年后的信" }).click();
  const detailDialog = page.getByRole("dialog", { name: "冲突详情" });
  await detailDialog.getByText("云端已删除/清理").waitFor();
  const local = detailDialog.getByRole("region", { name: "本机版本" });
  assert.match(await local.textContent(), /给一年后的信已封存/);
  assert.equal(await local.locator(".tw-editor, .tw-conflict__plain-body, .tw-conflict__empty-body").count(), 0);
  assert.deepEqual(await detailDialog.locator("[data-action]").allTextContents(), ["使用云端版本"]);
  await detailDialog.getByRole("button", { name: "返回列表" }).click();
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "查看详情：给一年后的信");

  // The open conflict: both versions, body as rich text, tags and attachments; screenshots in both themes.
  await dialog.getByRole("button", { name: "查看详情：本机标题" }).click();
  await detailDialog.getByText("云端的正文").waitFor();
  await detailDialog.getByText("本机写的正文").waitFor();
  assert.match(await detailDialog.getByRole("region", { name: "本机版本" }).textContent(), /本机标题.*本机写的正文.*旅行.*2 个附件/);
  assert.match(await detailDialog.getByRole("region", { name: "云端版本" }).textContent(), /云端标题.*云端的正文/);
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.waitForTimeout(350);
    await page.screenshot({ path: join(shots, `settings-conflicts-dialog-${theme}.png`) });
  }

  // "使用云端版本" asks first; cancelling changes nothing.
  await detailDialog.getByRole("button", { name: "使用云端版本" }).click();
  await page.getByRole("dialog", { name: "使用云端版本？" }).getByText("这会放弃这项冲突中的本机改动。确认后将保留云端版本。").waitFor();
  await page.getByRole("button", { name: "取消" }).click();
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-action") === "useCloud");
  assert.deepEqual(await calls("cloud_resolve_conflict"), []);

  // A refusal keeps the detail open with its text; the next try saves a copy and opens its editor.
  await script(
    "cloud_resolve_conflict",
    { fail: cloudError("CONFLICT") },
    { ok: { status: signedIn({ conflictCount: 1 }), editorEntryId: NEW_ID } },
  );
  await script("get_entry", { ok: entryOf({ id: NEW_ID, title: "本机标题", body: "本机写的正文" }) });
  await detailDialog.getByRole("button", { name: "另存为新记录" }).click();
  await detailDialog.getByText("冲突状态已变化，请重新读取详情后再试。").waitFor();
  await detailDialog.getByRole("button", { name: "另存为新记录" }).click();
  await page.waitForFunction((id) => location.hash === `#/settings/cloud-edit/${id}`, NEW_ID);
  await page.waitForFunction(() => window.__toasts.includes("已另存为新记录"));
  await page.getByRole("heading", { level: 1, name: /^编辑/ }).waitFor();
  assert.deepEqual(await calls("cloud_resolve_conflict"), [
    { conflictId: "c1", action: "saveAsNew" },
    { conflictId: "c1", action: "saveAsNew" },
  ]);
  assert.equal(await page.getByRole("dialog").count(), 0, "the dialog closed for the editor");
  await done();
});

test("a journal page's conflict: the detail says what each action keeps of the day", async () => {
  const page_ = (title, text) =>
    versionOf({
      kind: "journal", title, localDate: "2026-03-04", tags: [], attachmentIds: [],
      body: JSON.stringify({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] }),
    });
  const detail = {
    conflict: summaryOf({ title: "", localDate: "2026-03-04", code: "JOURNAL_DATE_CONFLICT", allowedActions: ["useCloud", "editOnCloudBase"] }),
    local: page_("", "本机这一天写的"),
    current: page_("", "另一台设备这一天写的"),
  };
  const { page, section, script, done } = await openSettings({ initial: signedIn({ phase: "needsAttention", conflictCount: 1 }) });
  await script("cloud_list_conflicts", { ok: [detail.conflict] });
  await script("cloud_conflict_detail", { ok: detail });
  await section.getByRole("button", { name: "查看冲突（1）" }).click();
  await page.locator(".tw-conflict__row button").first().click();
  const detailDialog = page.getByRole("dialog", { name: "冲突详情" });
  await detailDialog.getByText("另一台设备这一天写的").waitFor();
  const keeps = detailDialog.getByRole("list", { name: "各个处理操作保留的内容" });
  assert.deepEqual(await keeps.locator("li").allTextContents(), [
    "使用云端版本：这一天只留下云端的日记，本机写下的内容会被放弃。",
    "基于云端版本重新编辑：打开这一天的日记，云端的内容在前、本机的内容在后，各有标题标明，由你保留、合并或删除。",
  ]);
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(shots, `settings-conflicts-journal-page-${theme}.png`) });
  }
  await done();
});
