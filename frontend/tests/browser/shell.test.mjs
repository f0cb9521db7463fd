// The application shell in Debian's Chromium against the browser imitation: shortcuts, the focus rule and
// titles, onboarding shown once, the theme across a reload, the not-found page and the restore guards.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, readPolicy, requiredEnv, servePage, watchedPage } from "./harness.mjs";

const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
const policy = readPolicy();

let browser;
// Servers of tests that failed before closing theirs: an open server would keep the suite's process alive.
const openServers = new Set();
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await Promise.all([...openServers].map((server) => server.close()));
});

/** A fresh origin (fresh storage) with the shell open at `path`; onboarding skipped unless asked to stay. */
async function openShell(path = "/index.html#/", { keepOnboarding = false, context = browser.context } = {}) {
  const server = await servePage(dist, policy.policy);
  openServers.add(server);
  const watched = await watchedPage(context);
  const { page } = watched;
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(server.origin + path);
  await page.getByRole("navigation", { name: "主导航" }).waitFor();
  if (!keepOnboarding) {
    await page.getByRole("button", { name: "跳过引导" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
  }
  const done = async () => {
    assert.deepEqual(await watched.violations(), [], "no policy violation");
    assert.deepEqual(watched.problems, [], "no console error");
    await page.close();
    openServers.delete(server);
    await server.close();
  };
  return { ...watched, server, done };
}

const hashPath = (page) => page.evaluate(() => location.hash);
const focusedInfo = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return { tag: el?.tagName ?? "", text: el?.textContent?.trim() ?? "", focusKey: el?.getAttribute("data-shortcut-focus") ?? null };
  });
async function waitHeading(page, name) {
  await page.getByRole("heading", { level: 1, name }).waitFor();
  await page.waitForFunction((n) => document.title === `${n} · Tarnwick`, name);
}

test("every navigating shortcut opens its page, titles it and focuses its heading", async () => {
  const { page, done } = await openShell();
  await waitHeading(page, "现在");
  const history0 = await page.evaluate(() => history.length);
  const cases = [
    ["Control+1", "#/past", "过去"],
    ["Control+2", "#/present", "现在"],
    ["Control+3", "#/future", "未来"],
    ["Control+4", "#/timeline", "人生时间线"],
    ["Control+5", "#/search", "搜索"],
    ["Control+6", "#/review", "定期回顾"],
    ["Control+7", "#/settings", "设置"],
    ["Control+2", "#/present", "现在"],
    ["Control+,", "#/settings", "设置"],
  ];
  for (const [keys, hash, title] of cases) {
    await page.keyboard.press(keys);
    await page.waitForFunction((h) => location.hash === h, hash);
    await waitHeading(page, title);
    await page.waitForFunction((t) => document.activeElement?.tagName === "H1" && document.activeElement.textContent.includes(t), title);
  }
  // The page already shown: focus moves to the heading again, no new history entry.
  const before = await page.evaluate(() => history.length);
  await page.getByRole("button", { name: "键盘快捷键" }).focus();
  await page.keyboard.press("Control+7");
  await page.waitForFunction(() => document.activeElement?.tagName === "H1");
  assert.equal(await page.evaluate(() => history.length), before);
  assert.ok(before > history0);
  await done();
});

test("focus targets: Ctrl+K and / reach the search field with its text selected, Ctrl+N the journal", async () => {
  const { page, done } = await openShell();
  await waitHeading(page, "现在");
  // The pages mark their targets; a stand-in target shows the shell's part of the rule.
  const plant = (key, html) =>
    page.evaluate(
      ([k, h]) => {
        const main = document.getElementById("main-content");
        const holder = document.createElement("div");
        holder.innerHTML = h;
        holder.dataset.planted = k;
        main.appendChild(holder);
      },
      [key, html],
    );
  // The search page marks its own input.
  await page.keyboard.press("Control+k");
  await page.waitForFunction(() => location.hash === "#/search");
  await waitHeading(page, "搜索");
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-shortcut-focus") === "search");
  await page.keyboard.type("上次的搜索");
  await page.getByRole("heading", { level: 1, name: "搜索" }).focus();
  await page.keyboard.press("Control+k");
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-shortcut-focus") === "search");
  assert.equal(await page.evaluate(() => window.getSelection().toString() || document.activeElement.value.slice(document.activeElement.selectionStart, document.activeElement.selectionEnd)), "上次的搜索");

  await page.keyboard.press("Control+1");
  await waitHeading(page, "过去");
  await page.keyboard.press("/");
  await page.waitForFunction(() => location.hash === "#/search");
  await waitHeading(page, "搜索");
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-shortcut-focus") === "search");
  // typed into a field, "/" is text, not a shortcut
  await page.keyboard.press("/");
  assert.equal(await page.evaluate(() => document.activeElement.value), "/");

  await page.keyboard.press("Control+n");
  await page.waitForFunction(() => location.hash === "#/present");
  await waitHeading(page, "现在");
  await plant("journal", '<div contenteditable="true" data-shortcut-focus="journal">今天</div>');
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-shortcut-focus") === "journal");
  await done();
});

test("a search typed just before Ctrl+N does not take the address back from the page Ctrl+N opened", async () => {
  // The present page's module is held back, so the next page comes late, and the search field's pause ends first
  // (as on a busy machine, where drawing the next page takes longer than the pause). The clock is the context's:
  // a browser of its own.
  const own = await launch();
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const holdPresent = async (route) => {
    const response = await route.fetch();
    const body = await response.text();
    if (body.includes("今日日记正文")) await held;
    await route.fulfill({ response, body });
  };
  await own.context.route("**/assets/Page-*.js", holdPresent);
  try {
    const { page, done } = await openShell("/index.html#/search", { context: own.context });
    await waitHeading(page, "搜索");
    await page.clock.install();
    await page.locator("input[data-shortcut-focus=search]").fill("海边");
    await page.keyboard.press("Control+n");
    await page.clock.runFor(1000);
    assert.equal(await hashPath(page), "#/present", "the search page's pause ended without taking the address back");
    release();
    await waitHeading(page, "现在");
    assert.equal(await hashPath(page), "#/present");
    await done();
  } finally {
    release();
    await own.close();
  }
});

test("Ctrl+N waits for the journal editor that cannot take focus yet, then focuses it", async () => {
  const { page, done } = await openShell();
  await waitHeading(page, "现在");
  const editor = page.locator('[data-shortcut-focus="journal"][contenteditable="true"]');
  await editor.waitFor();
  // Hidden as a part of the page is while it loads: the editor is there, but focus cannot land on it.
  await editor.evaluate((el) => (el.style.display = "none"));
  await page.getByRole("heading", { level: 1, name: "现在" }).focus();
  await page.keyboard.press("Control+n");
  await page.waitForFunction(() => document.activeElement === document.body || document.activeElement?.tagName === "H1");
  await editor.evaluate((el) => (el.style.display = ""));
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-shortcut-focus") === "journal");
  await done();
});

test("what the program focuses shows focus: the heading after a page chosen by mouse, the main region of the skip link", async () => {
  const { page, done } = await openShell();
  await waitHeading(page, "现在");
  const ring = () => page.evaluate(() => {
    const style = getComputedStyle(document.activeElement);
    return { tag: document.activeElement.tagName, outline: style.outlineStyle, width: style.outlineWidth };
  });
  await page.getByRole("link", { name: "过去" }).click();
  await waitHeading(page, "过去");
  await page.waitForFunction(() => document.activeElement?.tagName === "H1");
  assert.deepEqual(await ring(), { tag: "H1", outline: "solid", width: "2px" });
  await page.evaluate(() => document.querySelector(".tw-skip-link").click());
  await page.waitForFunction(() => document.activeElement?.id === "main-content");
  assert.deepEqual(await ring(), { tag: "MAIN", outline: "solid", width: "2px" });
  await done();
});

// A switch draws every frame of its motion; each frame the page's thread has to make is one the page waits for.
const SWITCH_MOTION = async (label) => {
  const route = () => document.querySelector(".tw-shell__route");
  const indicator = () => document.querySelector(".tw-sidebar__indicator");
  const from = indicator().getBoundingClientRect();
  const styled = [];
  // The route and the sidebar: what a page draws of its own is the page's business.
  const watch = new MutationObserver((records) => styled.push(...records.map((r) => r.target)
    .filter((el) => el.matches(".tw-shell__route") || el.closest("nav")).map((el) => el.className)));
  watch.observe(document.querySelector(".tw-shell"), { subtree: true, attributes: true, attributeFilter: ["style"] });
  const link = [...document.querySelectorAll("nav a")].find((a) => a.textContent.includes(label));
  const frame = () => new Promise((done) => requestAnimationFrame(done));
  link.click();
  // The address changes, then the sidebar marks its item: on a busy machine a frame or more after the click.
  for (let waited = 0; link.getAttribute("aria-current") !== "page" && waited < 300; waited += 1) await frame();
  const to = indicator().parentElement.getBoundingClientRect(); // the new item: the indicator itself is still moved
  const moving = (el) => el.getAnimations().map((a) => ({
    name: a.animationName ?? "script",
    properties: [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)))]
      .filter((key) => !["offset", "easing", "composite", "computedOffset"].includes(key)).sort(),
    first: a.effect.getKeyframes()[0].transform ?? null,
    duration: a.effect.getTiming().duration,
  }));
  const slide = moving(indicator());
  // The new page's module may still be on its way (it is fetched after the first page painted): the page enters
  // when it renders, frames after the click.
  const shown = () => route().hasAttribute("data-entering") || document.querySelector(".tw-shell__route h1")?.textContent.includes(label);
  for (let waited = 0; !shown() && waited < 300; waited += 1) await frame();
  const during = { entering: route().hasAttribute("data-entering"), route: moving(route()), indicator: slide,
    offset: [from.left - to.left, from.top - to.top] };
  await Promise.all(document.getAnimations().filter((a) => a.playState === "running" && a.effect.iterations !== Infinity)
    .map((a) => a.finished.catch(() => undefined)));
  await new Promise((done) => requestAnimationFrame(done));
  watch.disconnect();
  const rest = getComputedStyle(route());
  return { ...during, styled, settled: { entering: route().hasAttribute("data-entering"), transform: rest.transform, opacity: rest.opacity } };
};

test("a page switch moves only the route's transform and opacity and slides the indicator, all in the engine; under reduced motion the page only fades", async () => {
  const { page, done } = await openShell("/index.html#/present");
  await waitHeading(page, "现在");
  const moved = await page.evaluate(SWITCH_MOTION, "过去");
  await waitHeading(page, "过去");
  assert.equal(moved.entering, true);
  assert.deepEqual(moved.route.map((a) => [a.name, a.properties]), [["tw-route-rise", ["transform"]], ["tw-route-fade", ["opacity"]]]);
  assert.equal(moved.indicator.length, 1, "the indicator slides");
  assert.deepEqual(moved.indicator[0].properties, ["transform"]);
  const [dx, dy] = moved.offset;
  assert.ok(dy > 0, "from the item below");
  const start = moved.indicator[0].first.match(/^translate\((-?[\d.]+)px, (-?[\d.]+)px\)/);
  assert.ok(start && Math.abs(start[1] - dx) < 1 && Math.abs(start[2] - dy) < 1, `starts on the old item: ${moved.indicator[0].first}`);
  assert.deepEqual(moved.styled, [], "no frame of the switch is written by script");
  assert.deepEqual(moved.settled, { entering: false, transform: "none", opacity: "1" });

  await page.emulateMedia({ reducedMotion: "reduce" });
  const still = await page.evaluate(SWITCH_MOTION, "未来");
  await waitHeading(page, "未来");
  assert.deepEqual([still.entering, still.route.map((a) => [a.name, a.properties, a.duration]), still.indicator],
    [true, [["tw-route-fade", ["opacity"], 200]], []]);
  assert.deepEqual(still.settled, { entering: false, transform: "none", opacity: "1" });
  await done();
});

test("help: Ctrl+/ and ? open the list; single-key shortcuts off leave / and ? alone; Escape is the dialog's", async () => {
  const { page, done } = await openShell();
  await waitHeading(page, "现在");
  const help = page.getByRole("dialog", { name: "键盘快捷键" });
  await page.keyboard.press("Control+/");
  await help.waitFor();
  assert.match(await help.textContent(), /Ctrl\+K 或 \//);
  await page.keyboard.press("Escape");
  await help.waitFor({ state: "detached" });
  await page.keyboard.press("Shift+?");
  await help.waitFor();
  await page.keyboard.press("Escape");
  await help.waitFor({ state: "detached" });

  await page.evaluate(() => localStorage.setItem("tw.keyboard.singleKeyShortcuts", "off"));
  await page.reload();
  await waitHeading(page, "现在");
  await page.keyboard.press("Shift+?");
  await page.keyboard.press("/");
  assert.equal(await help.count(), 0);
  assert.equal(await hashPath(page), "#/present");
  await page.keyboard.press("Control+k");
  await page.waitForFunction(() => location.hash === "#/search");
  await page.keyboard.press("Control+/");
  await help.waitFor();
  assert.doesNotMatch(await help.textContent(), /Ctrl\+K 或 \//);
  // Escape closes the dialog; the shell never navigates on it.
  await page.keyboard.press("Escape");
  await help.waitFor({ state: "detached" });
  await page.keyboard.press("Escape");
  assert.equal(await hashPath(page), "#/search");
  await done();
});

test("skip link, first route unfocused, sidebar navigation focuses the heading, unknown address, index redirect", async () => {
  const { page, done } = await openShell("/index.html#/past");
  await waitHeading(page, "过去");
  assert.notEqual((await focusedInfo(page)).tag, "H1", "nothing is focused on the very first route");
  await page.keyboard.press("Tab");
  assert.equal((await focusedInfo(page)).text, "跳到主要内容");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "main-content");

  await page.getByRole("link", { name: "未来" }).click();
  await waitHeading(page, "未来");
  await page.waitForFunction(() => document.activeElement?.tagName === "H1");
  assert.equal(await page.getByRole("link", { name: "未来" }).getAttribute("aria-current"), "page");
  assert.equal(await page.getByRole("link", { name: "设置" }).getAttribute("aria-keyshortcuts"), "Control+7 Control+,");

  await page.evaluate(() => (location.hash = "#/nowhere/at-all"));
  await waitHeading(page, "找不到页面");
  await page.getByText("这个地址不存在，从左侧导航回到你的记录吧。").waitFor();

  await page.evaluate(() => (location.hash = "#/"));
  await page.waitForFunction(() => location.hash === "#/present");
  await done();
});

test("onboarding shows on the first start only, and finishing it lands on the present", async () => {
  const { page, done } = await openShell("/index.html#/past", { keepOnboarding: true });
  const dialog = page.getByRole("dialog", { name: "欢迎来到 Tarnwick" });
  await dialog.waitFor();
  assert.equal(await page.locator(".tw-shell__frame").getAttribute("inert"), "", "the shell is inert under the dialog");
  await page.waitForFunction(() => document.activeElement?.textContent === "下一步");
  await dialog.getByText("过去 · 沉淀走过的路").waitFor();
  await dialog.getByRole("button", { name: "下一步" }).click();
  await dialog.getByText("现在 · 记录当下的温度").waitFor();
  await dialog.getByRole("button", { name: "上一步" }).click();
  await dialog.getByRole("radio", { name: "3. 未来" }).click();
  await dialog.getByText("未来 · 寄望远方的自己").waitFor();
  await dialog.getByRole("button", { name: "进入「现在」" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.waitForFunction(() => location.hash === "#/present");
  await page.reload();
  await waitHeading(page, "现在");
  await page.getByRole("link", { name: "过去" }).click();
  await waitHeading(page, "过去");
  assert.equal(await dialog.count(), 0, "not shown again");
  await done();
});

test("the chosen theme is kept across a reload and sets the first paint", async () => {
  const { page, done } = await openShell("/index.html#/settings");
  await waitHeading(page, "设置");
  await page.getByRole("radiogroup", { name: "主题" }).getByRole("radio", { name: "深色" }).click();
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
  await page.waitForFunction(() => localStorage.getItem("tw.appearance") === JSON.stringify({ theme: "dark" }));
  const settings = await page.evaluate(() => window.__TW_MOCK__.dump());
  assert.match(JSON.stringify(settings), /"theme":"dark"/);
  await page.reload();
  await waitHeading(page, "设置");
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
  assert.equal(await page.getByRole("radio", { name: "深色" }).getAttribute("aria-checked"), "true");
  await page.getByRole("radio", { name: "自动" }).click();
  await page.waitForFunction(() => !document.documentElement.hasAttribute("data-theme"));
  await done();
});
