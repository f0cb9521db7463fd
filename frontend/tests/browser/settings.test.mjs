// The settings page in Debian's Chromium against the browser imitation: export through the path prompt, the
// overwrite and unsaved-draft confirmations, inspection and restore with their summary and the reload after it,
// every row of the error descriptions, tag removal. Screenshots in light, dark and with Chinese text.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, readPolicy, requiredEnv, servePage, skipOnboarding, watchedPage } from "./harness.mjs";

const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
const policy = readPolicy();
const shots = process.env.TW_SCREENSHOT_DIR ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "build", "screenshots");
mkdirSync(shots, { recursive: true });

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/** `window.__fail(command, args)` answering an error object fails that call with it. */
function hookCalls() {
  window.__fail = null;
  let mock;
  Object.defineProperty(window, "__TW_MOCK__", {
    configurable: true,
    get: () => mock,
    set(value) {
      mock = value;
      value.hook((command, args) => {
        const failure = window.__fail?.(command, args);
        if (failure) throw failure;
      });
    },
  });
}

async function openSettings(path = "/index.html#/settings") {
  const server = await servePage(dist, policy.policy);
  const watched = await watchedPage(browser.context);
  const { page } = watched;
  await page.addInitScript(hookCalls);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(server.origin + path);
  await skipOnboarding(page);
  if (path.includes("#/settings")) await page.getByRole("region", { name: "数据与备份" }).waitFor();
  const call = (command, args = {}) => page.evaluate(([c, a]) => window.__TW_MOCK__.call(c, a), [command, args]);
  const done = async () => {
    assert.deepEqual(await watched.violations(), [], "no policy violation");
    assert.deepEqual(watched.problems, [], "no console error");
    await page.close();
    await server.close();
  };
  return { ...watched, server, call, done };
}

const backups = (page) => page.getByRole("region", { name: "数据与备份" });

async function exportTo(page, path) {
  await backups(page).getByRole("button", { name: "导出备份" }).click();
  const prompt = page.getByRole("dialog", { name: "导出备份文件" });
  await prompt.waitFor();
  if (path !== undefined) await prompt.getByLabel("备份文件路径").fill(path);
  await prompt.getByRole("button", { name: "开始导出" }).click();
  return prompt;
}

async function restoreFrom(page, path) {
  await backups(page).getByRole("button", { name: "从备份恢复" }).click();
  const prompt = page.getByRole("dialog", { name: "选择要恢复的备份文件" });
  await prompt.waitFor();
  if (path !== undefined) await prompt.getByLabel("备份文件路径").fill(path);
  await prompt.getByRole("button", { name: "检查备份" }).click();
  return prompt;
}

test("export through the prompt, then again to the same path asks before overwriting", async () => {
  const { page, call, done } = await openSettings();
  await call("create_entry", { input: { kind: "memory", title: "外婆的院子", clientRequestId: "0190f3e2-7b7a-7000-8000-000000000001" } });
  await page.screenshot({ path: join(shots, "settings-light.png"), fullPage: true });

  // a path that breaks the rule stays in the prompt with its message
  const prompt = await exportTo(page, "exports/journal.tarnwick");
  await prompt.getByText("请输入完整的 .tarnwick 文件路径，例如 /exports/journal.tarnwick").waitFor();
  await prompt.getByLabel("备份文件路径").fill("/exports/a.tarnwick");
  await prompt.getByLabel("备份文件路径").press("Enter");
  await backups(page).getByText("备份导出成功").waitFor();
  await backups(page).getByText("已导出 1 条记录（含回收站）与 0 个附件。").waitFor();
  await backups(page).getByText("保存位置：/exports/a.tarnwick").waitFor();
  await page.getByText("共 1 条记录、0 个附件。").waitFor();

  // the prompt offers the last export's path; the file is there now
  await backups(page).getByRole("button", { name: "导出备份" }).click();
  assert.equal(await page.getByLabel("备份文件路径").inputValue(), "/exports/a.tarnwick");
  await page.getByRole("button", { name: "开始导出" }).click();
  const confirm = page.getByRole("dialog", { name: "确认导出备份" });
  await confirm.getByText("此路径已有备份。继续导出会替换该文件。").waitFor();
  await confirm.getByRole("button", { name: "取消" }).click();
  await confirm.waitFor({ state: "detached" });
  await backups(page).getByRole("button", { name: "导出备份" }).click();
  await page.getByRole("button", { name: "开始导出" }).click();
  await confirm.getByRole("button", { name: "确认覆盖并导出" }).click();
  await confirm.waitFor({ state: "detached" });
  await backups(page).getByText("备份导出成功").waitFor();
  await done();
});

test("an unsaved moment asks before the export and is listed; a second draft asks again", async () => {
  const { page, done } = await openSettings("/index.html#/present");
  await page.getByRole("textbox", { name: "写下这个瞬间" }).fill("雨后的操场");
  await page.getByRole("link", { name: "设置" }).click();
  await exportTo(page, "/exports/drafts.tarnwick");
  const confirm = page.getByRole("dialog", { name: "确认导出备份" });
  await confirm.getByText("以下内容尚未写入日记库，会从备份中排除。可以取消并检查编辑页。").waitFor();
  assert.deepEqual(await confirm.getByRole("listitem").allTextContents(), ["瞬间草稿"]);
  assert.equal(await confirm.getByText("此路径已有备份。").count(), 0);
  await confirm.getByRole("button", { name: "仍然导出" }).click();
  await backups(page).getByText("备份导出成功").waitFor();

  // Leaving a draft out once does not leave out the next one: a second draft asks again, listing both.
  await page.getByRole("link", { name: "现在" }).click();
  await page.getByRole("textbox", { name: "记下一个想法" }).fill("晚上去跑步");
  await page.getByRole("link", { name: "设置" }).click();
  await exportTo(page, "/exports/drafts-2.tarnwick");
  await confirm.waitFor();
  assert.deepEqual(await confirm.getByRole("listitem").allTextContents(), ["想法草稿", "瞬间草稿"]);
  await confirm.getByRole("button", { name: "仍然导出" }).click();
  await confirm.waitFor({ state: "detached" });
  await backups(page).getByText("保存位置：/exports/drafts-2.tarnwick").waitFor();
  await done();
});

test("inspect and restore: the summary, the safety backup, the journal as it was, stores reloaded", async () => {
  const { page, call, done } = await openSettings();
  const id = (n) => `0190f3e2-7b7a-7000-8000-00000000000${n}`;
  await call("create_entry", { input: { kind: "memory", title: "第一条", tags: ["旅行"], clientRequestId: id(1) } });
  await page.reload();
  await page.getByRole("region", { name: "全局标签" }).getByText("旅行 (1)").waitFor();
  await exportTo(page, "/exports/before.tarnwick");
  await backups(page).getByText("备份导出成功").waitFor();
  await call("create_entry", { input: { kind: "memory", title: "第二条", tags: ["家人"], clientRequestId: id(2) } });

  const prompt = await restoreFrom(page);
  const confirm = page.getByRole("dialog", { name: "确认从备份恢复" });
  await confirm.waitFor();
  await prompt.waitFor({ state: "detached" });
  const summary = confirm.getByRole("region", { name: "备份内容摘要" });
  const text = await summary.textContent();
  for (const part of ["备份路径/exports/before.tarnwick", "条目数量1 条", "附件数量0 个", "备份 Schema 版本v", "应用版本v", "契约版本v", "封存信与回收站包含全部日记"]) {
    assert.ok(text.includes(part), `${part} in ${text}`);
  }
  await page.screenshot({ path: join(shots, "settings-restore-confirm.png") });
  await confirm.getByRole("button", { name: "确认替换并恢复" }).click();
  await backups(page).getByText("备份恢复成功，已重新载入数据").waitFor();
  await backups(page).getByText(/^已恢复 1 条记录与 0 个附件（当前日记库 Schema v\d+）。$/).waitFor();
  // The journal's schema and the backup's own number are named apart; without a cloud service About says so.
  const about = page.getByRole("region", { name: "关于 Tarnwick" });
  await about.getByText(/^日记库 Schema v\d+$/).waitFor();
  await about.getByText("日记和附件保存在本机。此版本未配置云端服务。").waitFor();
  await page.getByRole("region", { name: "云同步" }).getByText("此版本未配置云端服务。你仍可在本机使用日记和备份。").waitFor();
  await backups(page).getByText(/^恢复前的安全副本：.*before-restore-.*\.tarnwick$/).waitFor();
  const tags = page.getByRole("region", { name: "全局标签" });
  await tags.getByText("旅行 (1)").waitFor();
  assert.equal(await tags.getByText("家人").count(), 0, "the tag overview was reloaded");
  const titles = (await call("list_entries", { query: {} })).items.map((e) => e.title);
  assert.deepEqual(titles, ["第一条"]);

  // the safety backup holds the journal of before the restore
  await backups(page).getByRole("button", { name: "检查安全副本" }).click();
  await confirm.waitFor();
  assert.ok((await confirm.getByRole("region", { name: "备份内容摘要" }).textContent()).includes("条目数量2 条"));
  await confirm.getByRole("button", { name: "取消" }).click();
  await done();
});

const ERROR_ROWS = [
  ["export", { code: "CONFLICT", message: "backup formatVersion 9 is newer" }, "备份版本比当前应用更新"],
  ["restore", { code: "CONFLICT", message: "backup changed since inspection" }, "备份文件在检查之后已被修改"],
  ["export", { code: "INVALID_INPUT", message: "backup paths must be outside the app data directory" }, "导出路径无效"],
  ["inspect", { code: "INVALID_INPUT", message: "backup path must be a regular file" }, "备份文件路径无效"],
  ["inspect", { code: "INVALID_INPUT", message: "invalid backup: manifest digest mismatch" }, "备份文件已损坏或格式无效"],
  ["export", { code: "IO", message: "disk full" }, "导出备份读写失败"],
  ["inspect", { code: "IO", message: "backup file not found" }, "备份文件读写失败"],
  ["export", { code: "DATABASE", message: "disk image is malformed" }, "导出备份未能完成", "导出过程中遇到问题（disk image is malformed），请稍后重试。"],
  ["inspect", { code: "INTERNAL", message: "" }, "检查备份未能完成", "操作未能完成。你现有的数据没有被改动。"],
  ["restore", { code: "DATABASE", message: "locked" }, "恢复备份未能完成", "操作未能完成（locked）。你现有的数据没有被改动。"],
];

test("each row of the error descriptions, as a banner and a toast; the banner closes", async () => {
  const { page, done } = await openSettings();
  await exportTo(page, "/exports/base.tarnwick");
  await backups(page).getByText("备份导出成功").waitFor();
  const command = { export: "export_backup", inspect: "inspect_backup", restore: "restore_backup" };
  for (const [operation, error, title, description] of ERROR_ROWS) {
    await page.evaluate(([c, e]) => (window.__fail = (name) => (name === c ? e : null)), [command[operation], error]);
    if (operation === "export") {
      await exportTo(page, "/exports/new.tarnwick");
    } else {
      if (operation === "restore") await page.evaluate(() => (window.__fail = ((f) => (name) => (name === "inspect_backup" ? null : f(name)))(window.__fail)));
      await restoreFrom(page, "/exports/base.tarnwick");
      if (operation === "restore") await page.getByRole("dialog", { name: "确认从备份恢复" }).getByRole("button", { name: "确认替换并恢复" }).click();
    }
    const banner = backups(page).getByRole("alert").filter({ hasText: title });
    await banner.waitFor();
    if (description) await banner.getByText(description).waitFor();
    await page.locator(".tw-toast").filter({ hasText: title }).first().waitFor();
    await banner.getByRole("button", { name: "关闭" }).click();
    await banner.waitFor({ state: "detached" });
    await page.evaluate(() => (window.__fail = null));
    for (const dismiss of await page.locator(".tw-toast").getByRole("button", { name: "关闭" }).all()) await dismiss.click().catch(() => undefined);
  }
  // the front end refuses a bad path before any command runs
  await restoreFrom(page, "/exports/../x.tarnwick");
  await page.getByText("请输入完整的 .tarnwick 文件路径，例如 /exports/journal.tarnwick").waitFor();
  await page.getByRole("button", { name: "取消" }).click();
  await done();
});

test("tag removal asks, removes from every entry and reloads the overview; dark and Chinese screenshots", async () => {
  const { page, call, done } = await openSettings("/index.html#/settings?theme=dark");
  const id = (n) => `0190f3e2-7b7a-7000-8000-00000000001${n}`;
  await call("create_entry", { input: { kind: "memory", title: "海边", tags: ["旅行", "夏天"], clientRequestId: id(1) } });
  await call("create_entry", { input: { kind: "decision", title: "换工作", tags: ["旅行"], clientRequestId: id(2) } });
  await page.reload();
  const tags = page.getByRole("region", { name: "全局标签" });
  await tags.getByText("旅行 (2)").waitFor();
  await page.screenshot({ path: join(shots, "settings-dark.png"), fullPage: true });
  await tags.getByRole("button", { name: "移除标签 旅行 (2)" }).click();
  const sheet = page.getByRole("dialog", { name: "确认移除标签" });
  await sheet.getByText("当前共有 2 条可见记录包含标签「旅行」。确认后将从这些记录中批量移除该标签，此操作无法一键撤销。").waitFor();
  await page.screenshot({ path: join(shots, "settings-chinese-sheet.png") });
  await sheet.getByRole("button", { name: "确认移除" }).click();
  await sheet.waitFor({ state: "detached" });
  await page.getByText("已从可见记录中移除标签。").waitFor();
  await tags.getByText("夏天 (1)").waitFor();
  assert.equal(await tags.getByText(/旅行/).count(), 0);
  const listed = (await call("list_tags")).map((t) => t.name);
  assert.deepEqual(listed, ["夏天"]);
  await done();
});
