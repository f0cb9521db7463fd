// The past page and its trash in Chromium against the imitation, with the browser's clock and time zone set here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { readPolicy, requiredEnv, servePageForSuite, openMockedPage } from "./harness.mjs";

const policy = readPolicy();
const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
const shots = process.env.TW_SCREENSHOT_DIR;
const DAY = 86400000;
const T0 = Date.UTC(2026, 5, 15, 4, 0, 0); // noon in UTC+8, late evening the day before in UTC−5

const server = servePageForSuite(dist, policy.policy, { shots });

/** A fresh browser in `timezoneId` whose clock stands at `now`, the imitation's journal preset to `stored`. */
async function open(timezoneId, now, stored = null) {
  const preset = (text) => localStorage.getItem("tw.mock.v1") || localStorage.setItem("tw.mock.v1", text);
  return openMockedPage(server, {
    profile: "tw-past-", timezoneId, now, mockNow: true, path: "/index.html#/timeline",
    initScripts: stored ? [[preset, stored]] : [],
  });
}

async function shot(page, name) {
  if (shots) await page.screenshot({ path: join(shots, `past-${name}.png`), fullPage: true });
}

const go = (page, path) => page.evaluate((p) => (location.hash = p), path);

test("a month-precision memory typed in UTC+8 shows the same month read in UTC−5; the create checks", async () => {
  const east = await open("Asia/Shanghai", T0);
  let stored;
  try {
    const { page } = east;
    await go(page, "#/past");
    await page.getByRole("heading", { level: 1, name: "过去" }).waitFor();
    await page.getByText("过去的篇章还是一片空白").waitFor();
    await page.getByRole("button", { name: "记录过去" }).click();
    const sheet = page.getByRole("dialog");
    await sheet.getByRole("heading", { name: "记录经历" }).waitFor();

    // An experience that ends before it starts is refused and nothing is sent.
    await sheet.getByLabel("标题", { exact: true }).fill("大学四年");
    await sheet.getByRole("group", { name: "开始时间" }).getByLabel("年份").fill("2012");
    await sheet.getByRole("group", { name: "结束时间" }).getByLabel("年份").fill("2010");
    await sheet.getByRole("button", { name: "保存记录" }).click();
    await sheet.getByText("结束时间不能早于开始时间。").waitFor();
    assert.equal((await east.call("list_entries", { query: {} })).items.length, 0);

    // A reflection with a two-line body takes its first line as the title.
    await sheet.getByRole("radio", { name: "反思" }).click();
    await sheet.getByLabel("标题（可选）").fill("");
    await sheet.getByLabel("反思内容").fill("第一行的领悟\n第二行补充");
    await sheet.getByRole("button", { name: "保存记录" }).click();
    await page.getByRole("button", { name: "第一行的领悟", exact: true }).waitFor();

    // July 2009 at month precision.
    await page.getByRole("button", { name: "记录过去" }).click();
    await sheet.getByRole("radio", { name: "回忆" }).click();
    await sheet.getByLabel("标题", { exact: true }).fill("第一次看海");
    const when = sheet.getByRole("group", { name: "发生时间" });
    await when.getByLabel("年份").fill("2009");
    await when.getByLabel("月份").fill("07");
    await sheet.getByRole("button", { name: "保存记录" }).click();
    const card = page.locator("article", { hasText: "第一次看海" });
    await card.getByText("2009年7月").waitFor();
    stored = await page.evaluate(() => localStorage.getItem("tw.mock.v1"));
    const memory = (await east.call("list_entries", { query: { kinds: ["memory"] } })).items[0];
    assert.equal(memory.occurredAt, Date.UTC(2009, 5, 30, 16), "local midnight of 1 July 2009 in UTC+8");
    assert.deepEqual(memory.meta["past.occurredDay"], [memory.occurredAt, Date.UTC(2009, 6, 1)]);
    assert.deepEqual(east.problems, []);
  } finally {
    await east.close();
  }

  const west = await open("America/Bogota", T0, stored);
  try {
    const { page } = west;
    await go(page, "#/past");
    const card = page.locator("article", { hasText: "第一次看海" });
    await card.waitFor();
    assert.match(await card.innerText(), /2009年7月/);
    assert.doesNotMatch(await card.innerText(), /2009年6月/);
    await shot(page, "list-utc-5");
    assert.deepEqual(west.problems, []);
  } finally {
    await west.close();
  }
});

test("two quick star clicks send two updates, the second on the revision the first returned; a letter's id leaves /past", async () => {
  const b = await open("Asia/Shanghai", T0);
  try {
    const { page, call } = b;
    const made = await call("create_entry", { input: { kind: "experience", title: "远行", occurredAt: T0 - 400 * DAY, occurredPrecision: "day" } });
    await go(page, "#/past");
    const star = page.getByRole("button", { name: "星标：远行" });
    await star.waitFor();
    await star.evaluate((button) => {
      button.click();
      button.click();
    });
    await page.waitForFunction(async (id) => (await window.__TW_MOCK__.call("get_entry", { id })).revision >= 3, made.id);
    await page.getByRole("button", { name: "星标：远行" }).waitFor();
    const after = await call("get_entry", { id: made.id });
    assert.equal(after.revision, made.revision + 2);
    assert.equal(after.starred, false);
    assert.equal(await page.getByText("星标操作失败").count(), 0);

    // A letter's id under /past lands on its own page, replacing the history entry.
    const letter = await call("create_entry", { input: { kind: "letter", title: "写给未来", body: "x", status: "sealed", unlockAt: T0 + 365 * DAY } });
    await go(page, `#/past/${letter.id}`);
    await page.waitForFunction((id) => location.hash === `#/future/letters/${id}`, letter.id);
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("trash: remaining days, journal restore refused, purge of one purged meanwhile", async () => {
  const deletedLong = T0 - 30 * DAY; // the journal's clock below stands just before its automatic purge
  const deletedRecent = T0 - (29 * DAY + 23 * 3600000);
  const b = await open("Asia/Shanghai", T0);
  try {
    const { page, call } = b;
    const mock = (t) => page.evaluate((x) => window.__TW_MOCK__.setNow(x), t);
    const oldOne = await call("create_entry", { input: { kind: "experience", title: "旧的经历", occurredAt: T0 - 500 * DAY } });
    const recent = await call("create_entry", { input: { kind: "memory", title: "快到期的回忆", occurredAt: T0 - 600 * DAY, occurredPrecision: "month" } });
    const gone = await call("create_entry", { input: { kind: "reflection", title: "将被清理", body: "x", occurredAt: T0 - 700 * DAY } });
    await mock(deletedLong);
    await call("delete_entry", { id: oldOne.id });
    const localDate = "2026-06-10";
    const journal = await call("get_or_create_journal", { input: { localDate, tzOffsetMinutes: 480 } });
    await call("delete_entry", { id: journal.id });
    await mock(deletedRecent);
    await call("delete_entry", { id: recent.id });
    await call("delete_entry", { id: gone.id });
    await call("get_or_create_journal", { input: { localDate, tzOffsetMinutes: 480 } });
    await mock(T0 - 1000);

    await go(page, "#/past");
    await page.getByRole("button", { name: "回收站（4）" }).click();
    await page.getByRole("heading", { level: 1, name: "回收站" }).waitFor();
    const row = (id) => page.locator(`li[data-entry-id="${id}"]`);
    await row(oldOne.id).waitFor();
    assert.equal(await row(recent.id).locator("[data-remaining]").innerText(), "剩余 1 天");
    assert.equal(await row(oldOne.id).locator("[data-remaining]").innerText(), "今日清理");
    await shot(page, "trash");

    // A journal page whose day has a live page again cannot come back; its record stays.
    await row(journal.id).getByRole("button", { name: "恢复" }).click();
    await page.getByText("恢复记录失败").waitFor();
    await page.getByText("这一天已经有一篇日记。请先移走现在的那篇，再恢复这篇。").waitFor();
    assert.equal(await row(journal.id).count(), 1);

    // The automatic purge took it while the sheet was open: it counts as missing.
    await row(gone.id).getByRole("button", { name: "彻底删除：将被清理" }).click();
    const sheet = page.getByRole("dialog", { name: "彻底删除这条记录？" });
    await sheet.waitFor();
    await call("purge_entry", { id: gone.id });
    await sheet.getByRole("button", { name: "确认彻底删除" }).click();
    await page.getByText("这条记录已找不到").waitFor();
    await page.getByText("记录可能已到期清理。").waitFor();
    await row(gone.id).waitFor({ state: "detached" });

    // Restoring an ordinary entry brings it back to the list.
    await row(recent.id).getByRole("button", { name: "恢复" }).click();
    await page.getByText("已恢复记录").waitFor();
    await row(recent.id).waitFor({ state: "detached" });
    assert.equal((await call("get_entry", { id: recent.id })).deletedAt, null);
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("starring and deleting keep the list's place; focus goes to the next card; each sheet focuses its first field", async () => {
  const b = await open("Asia/Shanghai", T0);
  try {
    const { page, call } = b;
    const ids = [];
    for (let i = 0; i < 40; i += 1) {
      const made = await call("create_entry", { input: { kind: "decision", title: `决定 ${i}`, body: "当时", occurredAt: T0 - (i + 1) * DAY, occurredPrecision: "day" } });
      ids.push(made.id);
    }
    await go(page, "#/past");
    const card = (i) => page.locator(`article[data-entry-id="${ids[i]}"]`);
    await card(0).waitFor();
    // The second page comes when the end of the list scrolls into view.
    await page.evaluate(() => document.querySelector("[data-past-sentinel]")?.scrollIntoView());
    await card(39).waitFor();
    await card(20).scrollIntoViewIfNeeded();
    const place = () => page.evaluate((id) => ({
      scroll: document.querySelector(".tw-page__scroll").scrollTop,
      top: Math.round(document.querySelector(`[data-entry-id="${id}"]`).getBoundingClientRect().top),
    }), ids[20]);
    await card(20).evaluate((el) => (el.__kept = true));
    const before = await place();
    assert.ok(before.scroll > 0, "the list is scrolled");

    // A star: the same card element stays where it was, with the focus on its button; the list never empties.
    await page.evaluate(() => {
      const grid = document.querySelector(".tw-past-grid");
      window.__emptied = false;
      new MutationObserver(() => (window.__emptied ||= !document.querySelector(".tw-past-grid article"))).observe(grid.parentNode, { childList: true, subtree: true });
    });
    await card(20).getByRole("button", { name: "星标：决定 20" }).click();
    await card(20).getByRole("button", { name: "取消星标：决定 20" }).waitFor();
    await page.waitForFunction(() => !document.querySelector(".tw-past-status")?.textContent.startsWith("正在"));
    assert.equal(await card(20).evaluate((el) => el.__kept === true), true, "the card was not drawn again");
    assert.deepEqual(await place(), before);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "取消星标：决定 20");

    // A delete: the card goes, the scroll stays, the focus moves to the next card's title.
    await card(20).getByRole("button", { name: "删除：决定 20" }).click();
    await card(20).waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement?.textContent === "决定 21");
    assert.equal(await page.evaluate(() => document.querySelector(".tw-page__scroll").scrollTop), before.scroll);
    assert.equal(await card(39).count(), 1, "every loaded card is still there");
    assert.equal(await page.evaluate(() => window.__emptied), false, "the list never emptied");

    // First focus of every sheet of the page: [how it opens, the sheet, the element that must hold focus].
    const focusedLabel = () => page.evaluate(() => {
      const el = document.activeElement;
      return el?.labels?.[0]?.textContent ?? el?.textContent ?? "";
    });
    const sheets = [
      [() => page.getByRole("button", { name: "记录过去" }).click(), "记录经历", "标题"],
      [() => card(21).getByRole("button", { name: "补写结果" }).click(), "补写后来的结果", "后来的结果与复盘"],
      [async () => { await go(page, `#/past/${ids[22]}`); await page.getByRole("button", { name: "编辑" }).click(); }, "编辑重要决定", "标题"],
      [async () => {
        await go(page, "#/past/trash");
        await page.getByRole("button", { name: "彻底删除：决定 20" }).click();
      }, "彻底删除这条记录？", "取消"],
    ];
    for (const [openSheet, title, field] of sheets) {
      await openSheet();
      const sheet = page.getByRole("dialog", { name: title });
      await sheet.waitFor();
      await page.waitForFunction(() => document.activeElement?.closest("[role=dialog]"));
      assert.equal(await focusedLabel(), field, `first focus of ${title}`);
      if (title === "记录经历") {
        // The kit's look: no engine frame around the date groups, the range toggle no wider than its words.
        const looks = await sheet.evaluate((el) => ({
          frame: getComputedStyle(el.querySelector("fieldset")).borderTopStyle,
          toggle: el.querySelector("button[aria-pressed]").getBoundingClientRect().width / el.querySelector(".tw-past-form").getBoundingClientRect().width,
        }));
        assert.equal(looks.frame, "none");
        assert.ok(looks.toggle < 0.5, `the toggle takes ${looks.toggle} of the width`);
        await shot(page, "create-sheet");
      }
      await page.keyboard.press("Escape");
      await sheet.waitFor({ state: "detached" });
    }
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});
