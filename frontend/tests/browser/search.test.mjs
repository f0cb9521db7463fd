// The search page in Chromium against the imitation, with the browser's clock and time zone set here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { readPolicy, requiredEnv, servePageForSuite, openMockedPage } from "./harness.mjs";

const policy = readPolicy();
const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
const shots = process.env.TW_SCREENSHOT_DIR;
const DAY = 86400000;
const T0 = Date.UTC(2026, 5, 15, 4, 0, 0);

const server = servePageForSuite(dist, policy.policy, { shots });

async function open(timezoneId, now, colorScheme = "light") {
  return openMockedPage(server, {
    profile: "tw-search-", timezoneId, now, mockNow: true, colorScheme,
    viewport: { width: 1200, height: 860 }, path: "/index.html#/settings",
  });
}

async function shot(page, name) {
  if (shots) await page.screenshot({ path: join(shots, `search-${name}.png`) });
}

const go = (page, path) => page.evaluate((p) => (location.hash = p), path);
const params = (page) => page.evaluate(() => Object.fromEntries(new URLSearchParams(location.hash.split("?")[1] ?? "")));

/** One memory per [title, body], a day apart going back from T0, added in the page (one round trip in all). */
async function addMemories(page, items) {
  await page.evaluate(async ([items, t0, day]) => {
    for (const [i, [title, body]] of items.entries()) {
      await window.__TW_MOCK__.call("create_entry", { input: { kind: "memory", title, body, occurredAt: t0 - (i + 1) * day, occurredPrecision: "day" } });
    }
  }, [items, T0, DAY]);
}

async function fill(call) {
  const made = {};
  made.sea = await call("create_entry", { input: { kind: "memory", title: "海边的夏天", body: "那年我们在海边捡贝壳", occurredAt: T0 - 400 * DAY, occurredPrecision: "day" } });
  made.html = await call("create_entry", { input: { kind: "thought", body: "<b>海边</b> 的风 <img src=x onerror=alert(1)>", occurredAt: T0 - 3 * DAY } });
  made.tagged = await call("create_entry", { input: { kind: "moment", body: "日落", tags: ["海边"], occurredAt: T0 - 2 * DAY } });
  made.sealedTitle = await call("create_entry", { input: { kind: "letter", title: "写在海边的信", body: "信里的秘密", status: "sealed", unlockAt: T0 + 30 * DAY } });
  made.sealedBody = await call("create_entry", { input: { kind: "letter", title: "另一封信", body: "我们约好再去海边", status: "sealed", unlockAt: T0 + 40 * DAY } });
  return made;
}

test("Enter before the debounce writes q at once and a second Enter opens the first hit; hits are text with marks; sealed letters by title only", async () => {
  const b = await open("Asia/Shanghai", T0);
  try {
    const { page, call } = b;
    const made = await fill(call);
    await go(page, "#/search");
    const input = page.getByRole("combobox", { name: "搜索所有记录" });
    await input.waitFor();
    await page.getByText("想找点什么？").waitFor();
    await page.getByText("输入一个词就能开始，一两个字也可以，比如「海」或「旅行」。按 Ctrl+K 或 / 回到搜索框。").waitFor();
    assert.equal(await input.getAttribute("data-shortcut-focus"), "search");
    assert.equal(await input.getAttribute("aria-keyshortcuts"), "Control+K /");

    // With the clock stopped the debounce cannot fire: only Enter can write "q".
    await page.clock.pauseAt(T0 + 60000);
    await input.click();
    await page.keyboard.type("海边");
    assert.equal((await params(page)).q, undefined);
    await page.keyboard.press("Enter");
    assert.equal((await params(page)).q, "海边");
    await page.clock.resume();

    const list = page.getByRole("listbox", { name: "搜索结果" });
    await list.waitFor();
    const options = list.getByRole("option");
    await page.getByRole("status").filter({ hasText: "找到" }).waitFor();
    const count = await options.count();
    assert.equal(count, 4, "the sealed letter found by its body is not shown");
    await page.getByText(`${count} 条记录`, { exact: true }).waitFor();
    assert.equal(await input.getAttribute("aria-activedescendant"), "search-hit-0");
    assert.equal(await page.locator("#search-hit-0").getAttribute("aria-selected"), "true");

    // Snippets are text parts: markup in a body stays text, the hit is marked.
    const html = page.locator(`li[data-entry-id="${made.html.id}"]`);
    assert.match(await html.innerText(), /<b>海边<\/b> 的风 <img src=x onerror=alert\(1\)>/);
    assert.equal(await html.locator("mark").first().innerText(), "海边");
    assert.equal(await html.locator("b, img").count(), 0);
    // A tag hit says so; a sealed letter hit by its title shows the title, the lock and the countdown only.
    await page.locator(`li[data-entry-id="${made.tagged.id}"]`).getByText("命中标签或补充信息").waitFor();
    const letter = page.locator(`li[data-entry-id="${made.sealedTitle.id}"]`);
    assert.match(await letter.innerText(), /写在海边的信/);
    assert.match(await letter.innerText(), /封存中 · 还有 30 天启封/);
    assert.doesNotMatch(await letter.innerText(), /秘密/);
    assert.equal(await page.locator(`li[data-entry-id="${made.sealedBody.id}"]`).count(), 0);
    await shot(page, "hits-light");

    // Arrows move the active option with wrap-around.
    await page.keyboard.press("ArrowUp");
    assert.equal(await input.getAttribute("aria-activedescendant"), `search-hit-${count - 1}`);
    await page.keyboard.press("ArrowDown");
    assert.equal(await input.getAttribute("aria-activedescendant"), "search-hit-0");
    const first = await page.locator("#search-hit-0").getAttribute("data-entry-id");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !location.hash.startsWith("#/search"));
    const entry = await call("get_entry", { id: first });
    const expected = entry.dimension === "past" ? `#/past/${first}` : entry.kind === "letter" ? `#/future/letters/${first}` : entry.dimension === "present" ? "#/present" : "#/future";
    assert.equal(await page.evaluate(() => location.hash), expected);

    // History brings the search back with its text.
    await page.goBack();
    await list.waitFor();
    assert.equal(await input.inputValue(), "海边");
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("filters in the address: the dimension keeps only its kinds; no hits; Escape; dark theme", async () => {
  const b = await open("America/Bogota", T0, "dark");
  try {
    const { page, call } = b;
    await fill(call);
    await go(page, "#/search?q=%E6%B5%B7%E8%BE%B9&k=memory,journal,bogus");
    const input = page.getByRole("combobox", { name: "搜索所有记录" });
    await page.getByRole("listbox", { name: "搜索结果" }).getByRole("option").first().waitFor();
    assert.equal(await page.getByRole("listbox").getByRole("option").count(), 1, "memory only");
    assert.equal(await page.getByRole("button", { name: "回忆" }).getAttribute("aria-pressed"), "true");
    await shot(page, "filtered-dark");

    await page.getByRole("radio", { name: "现在" }).click();
    await page.waitForFunction(() => location.hash.includes("d=present"));
    const p = await params(page);
    assert.equal(p.d, "present");
    assert.equal(p.k, "journal");
    assert.equal(await page.getByRole("group", { name: "按种类筛选" }).getByRole("button").count(), 4);
    await page.getByText("没有找到「海边」").waitFor();
    await page.getByText("换个说法试试，或者放宽上面的筛选。").waitFor();
    await page.getByRole("status").filter({ hasText: "没有找到记录" }).waitFor();
    await page.getByRole("button", { name: "清除筛选" }).click();
    await page.getByRole("listbox", { name: "搜索结果" }).waitFor();
    const cleared = await params(page);
    assert.equal(cleared.d, undefined);
    assert.equal(cleared.k, undefined);

    // Escape with text clears it and "q"; in an empty input the page leaves the key alone.
    await page.evaluate(() => {
      window.__twEsc = [];
      document.addEventListener("keydown", (e) => e.key === "Escape" && window.__twEsc.push(e.defaultPrevented));
    });
    await input.focus();
    await page.keyboard.press("Escape");
    assert.equal(await input.inputValue(), "");
    await page.waitForFunction(() => !location.hash.includes("q="));
    await page.keyboard.press("Escape");
    assert.deepEqual(await page.evaluate(() => window.__twEsc), [true, false]);

    // A search that fails shows its error with a retry.
    await input.fill("zzz");
    await page.getByText("没有找到「zzz」").waitFor();
    await page.getByText("换个说法试试，也许它藏在另一个词里。").waitFor();
    await page.evaluate(() => window.__TW_MOCK__.hook((c) => {
      if (c === "search" && !window.__twHealed) throw { code: "DATABASE", message: "database: locked" };
    }));
    await input.fill("海");
    await page.getByText("搜索暂时出了点问题").waitFor();
    await page.getByText("你的记录都还在，稍后再试一次就好。").waitFor();
    await page.evaluate(() => (window.__twHealed = true));
    await page.getByRole("button", { name: "重试" }).click();
    await page.getByRole("listbox", { name: "搜索结果" }).waitFor();
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("a full answer says it shows the first 50; a quoted phrase keeps the hits where its words stand together, marked as one; the window never scrolls", async () => {
  const b = await open("UTC", T0);
  try {
    const { page, call } = b;
    await addMemories(page, Array.from({ length: 60 }, (_, i) => [`灯塔 ${i}`, "远处的灯塔亮了"]));
    await call("create_entry", { input: { kind: "memory", title: "海边", body: "The old lighthouse was lit again.", occurredAt: T0 - 100 * DAY, occurredPrecision: "day" } });
    await call("create_entry", { input: { kind: "memory", title: "小镇", body: "An old house stood by the lighthouse.", occurredAt: T0 - 101 * DAY, occurredPrecision: "day" } });
    await go(page, "#/search?q=灯塔");
    await page.getByRole("status").filter({ hasText: "找到前 50 条记录" }).waitFor();
    await page.getByText("前 50 条记录", { exact: true }).waitFor();
    const whole = await page.evaluate(async () => {
      const box = document.querySelector(".tw-page__scroll");
      box.focus();
      box.scrollTop = box.scrollHeight;
      return { top: document.scrollingElement.scrollTop, height: document.documentElement.scrollHeight, window: innerHeight };
    });
    for (let i = 0; i < 6; i += 1) await page.keyboard.press("PageDown");
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0, "the window did not scroll");
    assert.ok(whole.height <= whole.window, `the document is no taller than the window: ${JSON.stringify(whole)}`);

    const input = page.getByRole("combobox", { name: "搜索所有记录" });
    await input.fill("\"Old Lighthouse\"");
    await page.getByRole("status").filter({ hasText: "找到 1 条记录" }).waitFor();
    const hit = page.getByRole("option");
    assert.equal(await hit.count(), 1);
    assert.deepEqual(await hit.locator("mark").allInnerTexts(), ["old lighthouse"]);
    assert.equal((await params(page)).q, "\"Old Lighthouse\"", "the address keeps the quotes");
    await input.fill("old lighthouse");
    await page.getByRole("status").filter({ hasText: "找到 2 条记录" }).waitFor();
    await shot(page, "phrase");
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("nothing loops while a query runs: still loading cards for the first, the last answer's hits kept dimmed for the next (run once); every hit of a long answer is drawn", async () => {
  const b = await open("UTC", T0);
  try {
    const { page, call } = b;
    await addMemories(page, Array.from({ length: 40 }, (_, i) => [`海港 ${i}`, i % 2 ? "海边的灯塔" : "山里的灯塔"]));
    // Every search is counted; while window.__hold is a promise, a search waits for it.
    await page.evaluate(() => {
      window.__searches = [];
      window.__hold = null;
      window.__TW_MOCK__.hook((command, args) => {
        if (command !== "search") return undefined;
        window.__searches.push(args.query.text);
        return window.__hold ?? undefined;
      });
    });
    // An endless animation draws the window at every frame; in the desktop program those frames hold up the answer.
    const looping = () => page.evaluate(() => document.getAnimations()
      .filter((a) => a.effect?.getComputedTiming().iterations === Infinity).map((a) => a.animationName ?? String(a.id)));
    await go(page, "#/search");
    const input = page.getByRole("combobox", { name: "搜索所有记录" });
    await page.evaluate(() => {
      window.__hold = new Promise((release) => (window.__release = release));
    });
    await input.fill("灯塔");
    await page.waitForFunction(() => window.__searches.includes("灯塔"));
    assert.equal(await page.locator(".tw-search-skeleton").count(), 1, "loading cards before the first answer");
    assert.deepEqual(await looping(), []);
    await page.evaluate(() => window.__release());
    await page.getByRole("status").filter({ hasText: "找到 40 条记录" }).waitFor();
    // More hits than a window holds are all drawn, the first of them at once.
    await page.waitForFunction(() => document.querySelectorAll("[role=listbox] [role=option]").length === 40);

    await page.evaluate(() => {
      window.__hold = new Promise((release) => (window.__release = release));
    });
    await input.fill("海边 灯塔");
    await page.waitForFunction(() => window.__searches.includes("海边 灯塔"));
    assert.equal(await page.locator(".tw-search-results[aria-busy=true] [role=option]").count(), 40, "the last answer's hits stay, dimmed");
    assert.equal(await page.locator(".tw-search-skeleton").count(), 0, "no loading cards in their place");
    assert.deepEqual(await looping(), []);
    await page.evaluate(() => window.__release());
    await page.getByRole("status").filter({ hasText: "找到 20 条记录" }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll("[role=listbox] [role=option]").length === 20);
    assert.deepEqual(await page.evaluate(() => window.__searches), ["灯塔", "海边 灯塔"], "one command per query");
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("a journal hit opens that day's page: read, written on and saved, with its moods", async () => {
  const b = await open("Asia/Shanghai", T0);
  try {
    const { page, call } = b;
    const doc = (text) => JSON.stringify({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] });
    const day = await call("get_or_create_journal", { input: { localDate: "2026-03-02", tzOffsetMinutes: 480 } });
    await call("update_entry", { id: day.id, expectedRevision: day.revision, patch: { body: doc("那天去了植物园，樱花开了。"), bodyFormat: "prosemirror" } });
    await call("create_entry", { input: { kind: "mood", mood: 5, parentId: day.id, occurredAt: day.occurredAt + 3600000, meta: { emotions: [] } } });
    await go(page, "#/search?q=植物园");
    await page.getByRole("option").first().click();
    await page.waitForFunction(() => location.hash === "#/present/2026-03-02");
    await page.getByRole("heading", { level: 1, name: "2026年3月2日星期一的日记" }).waitFor();
    const editor = page.locator("[aria-label='日记正文'][contenteditable=true]");
    await editor.getByText("那天去了植物园，樱花开了。").waitFor();
    await page.getByText("已记下的此时心情").waitFor();
    await editor.click();
    await page.keyboard.press("End");
    await page.keyboard.type("晚上补记一句。");
    await page.getByRole("status").filter({ hasText: "已保存" }).waitFor();
    await page.waitForFunction(async (id) => (await window.__TW_MOCK__.call("get_entry", { id })).body.includes("晚上补记一句。"), day.id);
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});
