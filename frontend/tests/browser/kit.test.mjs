// The component kit and the editor in Debian's Chromium, on the gallery page of
// the browser build ("#/dev/kit"): keyboard and focus rules, stacked sheets,
// toasts, input-method composition, and a stored body the editor cannot read.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, readPolicy, requiredEnv, servePageForSuite, watchedPage } from "./harness.mjs";

const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
const policy = readPolicy();
const shots = process.env.TW_SCREENSHOT_DIR ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "build", "screenshots");

let browser;
const server = servePageForSuite(dist, policy.policy, { shots });

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

async function openGallery(theme = "light") {
  const watched = await watchedPage(browser.context);
  await watched.page.setViewportSize({ width: 1280, height: 900 });
  await watched.page.goto(`${server.origin}/index.html#/dev/kit?theme=${theme}`);
  await watched.page.getByRole("heading", { level: 1, name: "组件库" }).waitFor();
  await watched.page.getByRole("textbox", { name: "今日日记正文" }).waitFor();
  return watched;
}

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return {
      name: el?.getAttribute("aria-label") ?? el?.textContent?.trim() ?? "",
      dialog: el?.closest("[role=dialog]")?.querySelector("h2")?.textContent ?? null,
      tag: el?.tagName ?? "",
    };
  });

async function done({ page, problems, violations }) {
  assert.deepEqual(await violations(), [], "no policy violation");
  assert.deepEqual(problems, [], "no console error");
  await page.close();
}

test("segmented control and mood picker: roving focus with wrapping, Home and End", async () => {
  const watched = await openGallery();
  const { page } = watched;
  const zoom = page.getByRole("radiogroup", { name: "缩放" });
  const checked = () => zoom.locator("[aria-checked=true]").textContent();
  assert.deepEqual(await zoom.locator("[tabindex='0']").allTextContents(), ["月"]);
  await zoom.getByRole("radio", { name: "月" }).focus();
  for (const [key, expected] of [["ArrowRight", "日"], ["ArrowDown", "年"], ["ArrowLeft", "日"], ["Home", "年"], ["ArrowUp", "日"], ["End", "日"]]) {
    await page.keyboard.press(key);
    assert.equal(await checked(), expected, key);
    assert.equal((await focused(page)).name, expected, `${key} moves focus`);
  }
  assert.deepEqual(await zoom.locator("[tabindex='0']").allTextContents(), ["日"]);

  const moods = page.getByRole("radiogroup", { name: "心情", exact: true });
  assert.deepEqual(await moods.locator("[tabindex='0']").allTextContents(), ["很差"], "no mood chosen: the first is the tab stop");
  await moods.getByRole("radio", { name: "很差" }).focus();
  await page.keyboard.press("ArrowLeft");
  assert.equal(await moods.locator("[aria-checked=true]").textContent(), "很好");
  const compact = page.getByRole("radiogroup", { name: "紧凑心情" });
  assert.equal(await compact.locator("[aria-checked=true]").getAttribute("aria-label"), "很好", "icon-only moods are named by their label");
  await done(watched);
});

test("stacked sheets: Tab stays inside, Escape closes only the top one, focus returns to the opener", async () => {
  const watched = await openGallery();
  const { page } = watched;
  await page.getByRole("button", { name: "打开弹窗" }).click();
  const outer = page.getByRole("dialog", { name: "写下一个梦想" });
  await outer.waitFor();
  assert.deepEqual(await focused(page), { name: "", dialog: "写下一个梦想", tag: "INPUT" }, "focus on the marked field");
  assert.equal(await outer.getAttribute("aria-modal"), "true");
  assert.equal(await page.getByRole("textbox", { name: "梦想" }).evaluate((el) => el === document.activeElement), true);

  const seen = [];
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press("Tab");
    const f = await focused(page);
    assert.equal(f.dialog, "写下一个梦想", "Tab never leaves the sheet");
    seen.push(f.name);
  }
  assert.ok(seen.includes("关闭") && seen.includes("再打开一层"), `Tab wraps around: ${seen.join(" / ")}`);
  await page.getByRole("button", { name: "关闭" }).focus();
  await page.keyboard.press("Shift+Tab");
  assert.equal((await focused(page)).name, "再打开一层", "Shift+Tab from the first wraps to the last");

  await page.keyboard.press("Enter");
  const inner = page.getByRole("dialog", { name: "确认移除标签" });
  await inner.waitFor();
  assert.deepEqual(await focused(page), { name: "取消", dialog: "确认移除标签", tag: "BUTTON" });
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal((await focused(page)).dialog, "确认移除标签", "only the top sheet traps Tab");
  await page.screenshot({ path: join(shots, "kit-sheets-light.png") });

  await page.keyboard.press("Escape");
  await inner.waitFor({ state: "detached" });
  assert.equal(await outer.isVisible(), true, "Escape closed only the upper sheet");
  await page.waitForFunction(() => document.activeElement?.textContent === "再打开一层");
  await page.keyboard.press("Escape");
  await outer.waitFor({ state: "detached" });
  await page.waitForFunction(() => document.activeElement?.textContent === "打开弹窗");
  await done(watched);
});

test("toasts: at most three, an older error toast is kept, errors are announced as alerts", async () => {
  const watched = await openGallery();
  const { page } = watched;
  await page.getByRole("button", { name: "错误提示" }).click();
  for (let i = 0; i < 3; i++) await page.getByRole("button", { name: "信息提示" }).click();
  const alerts = page.locator(".tw-toasts [role=alert] .tw-toast");
  const statuses = page.locator(".tw-toasts [role=status] .tw-toast");
  await page.waitForFunction(() => document.querySelectorAll(".tw-toasts .tw-toast").length === 3);
  assert.equal(await alerts.count(), 1);
  assert.equal(await statuses.count(), 2);
  assert.match(await alerts.first().textContent(), /没能保存/);
  await page.getByRole("button", { name: "关闭通知" }).first().click();
  await page.waitForFunction(() => document.querySelectorAll(".tw-toasts [role=alert] .tw-toast").length === 0);
  await done(watched);
});

test("editor: input rules, the toolbar's single tab stop and arrows, pressed formats keep focus in the text", async () => {
  const watched = await openGallery();
  const { page } = watched;
  const editor = page.getByRole("textbox", { name: "今日日记正文" });
  assert.equal(await editor.getAttribute("aria-multiline"), "true");
  assert.equal(await editor.getAttribute("data-shortcut-focus"), "journal");
  await editor.click();
  await page.keyboard.type("## 二级");
  await page.keyboard.press("Enter");
  await page.keyboard.type("# 不是标题");
  assert.equal(await editor.locator("h2").textContent(), "二级");
  assert.equal(await editor.locator("h1").count(), 0);
  assert.match(await editor.locator("p").first().textContent(), /^# 不是标题$/);

  const toolbar = page.getByRole("toolbar", { name: "格式" });
  const bold = toolbar.getByRole("button", { name: "粗体 (Ctrl+B)" });
  await bold.click();
  assert.equal(await editor.evaluate((el) => el === document.activeElement || el.contains(document.activeElement)), true, "the mouse press left focus in the text");
  assert.equal(await bold.getAttribute("aria-pressed"), "true");
  assert.equal(await toolbar.getByRole("button", { name: "重做 (Ctrl+Shift+Z)" }).isDisabled(), true);

  assert.equal(await toolbar.locator("button[tabindex='0']").count(), 1, "one tab stop");
  await bold.focus();
  const walk = [];
  for (const key of ["ArrowRight", "End", "ArrowRight", "ArrowLeft", "Home", "ArrowLeft"]) {
    await page.keyboard.press(key);
    walk.push((await focused(page)).name);
  }
  assert.deepEqual(walk, ["斜体 (Ctrl+I)", "撤销 (Ctrl+Z)", "粗体 (Ctrl+B)", "撤销 (Ctrl+Z)", "粗体 (Ctrl+B)", "撤销 (Ctrl+Z)"], "redo is disabled, so the arrows skip it");
  assert.equal(await toolbar.locator("button[tabindex='0']").getAttribute("aria-label"), "撤销 (Ctrl+Z)", "the last focused button keeps the tab stop");
  await done(watched);
});

test("editor: an input-method composition commits the composed text once", async () => {
  const watched = await openGallery();
  const { page } = watched;
  const editor = page.getByRole("textbox", { name: "今日日记正文" });
  await editor.click();
  await page.keyboard.type("早上");
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Input.imeSetComposition", { text: "n", selectionStart: 1, selectionEnd: 1 });
  await cdp.send("Input.imeSetComposition", { text: "ni", selectionStart: 2, selectionEnd: 2 });
  await cdp.send("Input.imeSetComposition", { text: "你好", selectionStart: 2, selectionEnd: 2 });
  await cdp.send("Input.insertText", { text: "你好" });
  await page.waitForFunction(() => document.querySelector("[data-testid=composition-log]")?.textContent === "changed");
  assert.equal(await editor.textContent(), "早上你好");
  const stored = JSON.parse(await page.getByTestId("editor-json").textContent());
  assert.deepEqual(stored.content, [{ type: "paragraph", content: [{ type: "text", text: "早上你好" }] }]);
  await page.keyboard.type("！");
  assert.equal(await editor.textContent(), "早上你好！");
  await done(watched);
});

test("a body the editor cannot read survives opening, closing and reopening unchanged", async () => {
  const watched = await openGallery();
  const { page } = watched;
  const stored = () => page.getByTestId("stored-body").textContent();
  const original = await stored();
  assert.match(original, /"callout"/);
  for (let round = 0; round < 2; round++) {
    await page.getByRole("button", { name: "打开未知格式" }).click();
    const dialog = page.getByRole("dialog", { name: "未知格式的正文" });
    await dialog.getByRole("textbox", { name: "记录正文" }).waitFor();
    assert.match(await dialog.getByRole("status").textContent(), /无法识别的格式/);
    assert.equal(await dialog.getByRole("textbox", { name: "记录正文" }).textContent(), "来自新版本的提示块带链接的文字");
    await dialog.getByRole("textbox", { name: "记录正文" }).click();
    await page.keyboard.press("End");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await stored(), original, `round ${round + 1}: the stored body is unchanged`);
  }
  await done(watched);
});

test("the gallery in light and dark", async () => {
  for (const theme of ["light", "dark"]) {
    const watched = await openGallery(theme);
    const { page } = watched;
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), theme);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, theme === "dark" ? "rgb(28, 28, 30)" : "rgb(245, 245, 247)");
    await page.getByRole("radiogroup", { name: "心情", exact: true }).getByRole("radio", { name: "不错" }).click();
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(shots, `kit-${theme}.png`) });
    await page.getByRole("button", { name: "错误提示" }).click();
    await page.getByRole("textbox", { name: "今日日记正文" }).click();
    await page.keyboard.type("## 今天\n去了海边。");
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(shots, `kit-editor-${theme}.png`) });
    await page.getByRole("button", { name: "打开弹窗" }).click();
    await page.getByRole("dialog", { name: "写下一个梦想" }).waitFor();
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(shots, `kit-sheet-${theme}.png`) });
    await done(watched);
  }
});
