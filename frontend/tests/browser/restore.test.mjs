// The shell and the settings page while a restore runs, in Debian's Chromium against the browser imitation: the
// imitation holds restore_backup until the test lets it go, and meanwhile navigation (address, history, shortcut),
// reload and typing are refused; once the restore is over, all of them work again.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, readPolicy, requiredEnv, servePage, skipOnboarding, watchedPage } from "./harness.mjs";

const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
const policy = readPolicy();

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/**
 * While `window.__hold` is a promise, restore_backup (and every call queued after it) waits for it. `__pops`
 * counts history steps.
 */
function holdRestores() {
  window.__hold = null;
  // Counts history steps before anything else of the page sees them.
  window.__pops = 0;
  addEventListener("popstate", () => (window.__pops += 1));
  let mock;
  Object.defineProperty(window, "__TW_MOCK__", {
    configurable: true,
    get: () => mock,
    set(value) {
      mock = value;
      value.hook((command) => (command === "restore_backup" ? window.__hold ?? undefined : undefined));
    },
  });
}

test("while a restore runs, navigation, reload and typing are refused; afterwards they work again", async () => {
  const server = await servePage(dist, policy.policy);
  const watched = await watchedPage(browser.context);
  const { page } = watched;
  try {
    await run(page, server);
    assert.deepEqual(await watched.violations(), [], "no policy violation");
    assert.deepEqual(watched.problems, [], "no console error");
  } finally {
    await page.close();
    await server.close();
  }
});

const heading = (page) => page.evaluate(() => document.querySelector("h1")?.textContent ?? null);

async function run(page, server) {
  await page.addInitScript(holdRestores);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${server.origin}/index.html#/present`);
  await skipOnboarding(page);
  await page.evaluate(() =>
    window.__TW_MOCK__.call("create_entry", { input: { kind: "memory", title: "第一条", clientRequestId: "0190f3e2-7b7a-7000-8000-0000000000a1" } }),
  );
  // Reached through the sidebar, so the history holds the router's own entries to go back through.
  await page.getByRole("link", { name: "设置" }).click();
  const backups = page.getByRole("region", { name: "数据与备份" });
  await backups.getByRole("button", { name: "导出备份" }).click();
  await page.getByLabel("备份文件路径").fill("/exports/guards.tarnwick");
  await page.getByRole("button", { name: "开始导出" }).click();
  await backups.getByText("备份导出成功").waitFor();
  await page.evaluate(() =>
    window.__TW_MOCK__.call("create_entry", { input: { kind: "memory", title: "第二条", clientRequestId: "0190f3e2-7b7a-7000-8000-0000000000a2" } }),
  );

  await page.evaluate(() => {
    window.__hold = new Promise((release) => (window.__release = release));
    window.__keys = [];
    document.addEventListener("keydown", (event) => window.__keys.push(event.key));
  });
  await backups.getByRole("button", { name: "从备份恢复" }).click();
  await page.getByLabel("备份文件路径").fill("/exports/guards.tarnwick");
  await page.getByRole("button", { name: "检查备份" }).click();
  await page.getByRole("dialog", { name: "确认从备份恢复" }).getByRole("button", { name: "确认替换并恢复" }).click();
  const running = page.getByRole("dialog", { name: "正在恢复备份" });
  await running.waitFor();
  assert.equal(await page.locator(".tw-shell__frame").getAttribute("aria-busy"), "true");

  // Every dialog of the browser is recorded and answered "stay".
  const dialogs = [];
  let dialogSeen = () => undefined;
  page.on("dialog", async (dialog) => {
    dialogs.push(dialog.type());
    await dialog.dismiss();
    dialogSeen();
  });
  const pops = await page.evaluate(() => window.__pops);

  // A new address is put back at once, and the route stays.
  await page.evaluate(() => (location.hash = "#/past"));
  await page.waitForFunction(() => location.hash === "#/settings");
  assert.equal(await heading(page), "设置");
  // A step back to the entry the router is on already is dropped (the router's blocker would reload for it);
  // a step back to an earlier route is blocked and stepped forward again.
  await page.evaluate(() => history.back());
  await page.waitForFunction((n) => window.__pops === n + 2, pops);
  await page.evaluate(() => history.back());
  await page.waitForFunction((n) => window.__pops === n + 4, pops);
  assert.equal(await page.evaluate(() => location.hash), "#/settings");
  assert.equal(await heading(page), "设置");
  assert.deepEqual(dialogs, [], "no reload was asked for");
  // Shortcuts and typed keys never reach the page.
  await page.keyboard.press("Control+1");
  await page.keyboard.type("ab");
  assert.equal(await page.evaluate(() => location.hash), "#/settings");
  assert.deepEqual(await page.evaluate(() => window.__keys), []);
  // A reload asks the browser to stay; staying keeps this document.
  const asked = new Promise((resolve) => (dialogSeen = resolve));
  await page.evaluate(() => {
    window.__sameDocument = true;
    setTimeout(() => location.reload(), 0);
  });
  await asked;
  assert.deepEqual(dialogs, ["beforeunload"]);
  assert.equal(await page.evaluate(() => window.__sameDocument), true, "the reload was refused");
  assert.equal(await heading(page), "设置");
  await running.waitFor();

  await page.evaluate(() => window.__release());
  await backups.getByText("备份恢复成功，已重新载入数据").waitFor();
  assert.equal(await page.locator(".tw-shell__frame").getAttribute("aria-busy"), null);
  assert.deepEqual(
    (await page.evaluate(() => window.__TW_MOCK__.call("list_entries", { query: {} }))).items.filter((e) => e.kind !== "journal").map((e) => e.title),
    ["第一条"],
    "the journal is the exported one",
  );
  await page.keyboard.type("c");
  assert.deepEqual(await page.evaluate(() => window.__keys), ["c"], "typed keys reach the page again");
  await page.keyboard.press("Control+1");
  await page.waitForFunction(() => location.hash === "#/past");
  await page.reload(); // no question now: a pending question would hold the reload until the test's time limit
  await page.getByRole("heading", { level: 1, name: "过去" }).waitFor();
}
