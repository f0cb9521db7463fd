// The review page in Debian's Chromium against the browser imitation, with the browser's clock and time zone set
// here: weeks run from Monday in local time (across a month and a year, where the local day and the UTC day
// differ), the statistics of a week, the picks, saving with one request id per unchanged text, the history, and the
// review dialog with delete and undo.
import { test } from "node:test";
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, readPolicy, requiredEnv, servePageForSuite, skipOnboarding, watchedPage, recordCalls } from "./harness.mjs";

const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
const policy = readPolicy();
const shots = process.env.TW_SCREENSHOT_DIR ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "build", "screenshots");

const server = servePageForSuite(dist, policy.policy, { shots });

/** A fresh browser in `timezoneId` with its clock at `now`, on an empty journal in memory. */
async function open(timezoneId, now) {
  const browser = await launch({ contextOptions: { timezoneId, locale: "zh-CN" } });
  const watched = await watchedPage(browser.context);
  const { page } = watched;
  await page.addInitScript(recordCalls);
  await page.clock.install({ time: now });
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${server.origin}/index.html?mock=memory#/timeline`);
  await skipOnboarding(page);
  const call = (command, args) => page.evaluate(([c, a]) => window.__TW_MOCK__.call(c, a), [command, args]);
  return {
    ...watched,
    call,
    close: async () => {
      assert.deepEqual(await watched.violations(), [], "no policy violation");
      assert.deepEqual(watched.problems, [], "no console error");
      await browser.close();
    },
  };
}

const go = (page, path) => page.evaluate((p) => (location.hash = p), path);
const subtitle = (page) => page.locator(".tw-toolbar__subtitle").innerText();
const calls = (page, command) => page.evaluate((c) => window.__calls.filter(([name]) => name === c).map(([, a]) => a), command);

/** Opens the review page and waits until the period's statistics or its empty state show. */
async function openReview(page) {
  await go(page, "#/review");
  await page.getByRole("heading", { level: 1, name: "定期回顾" }).waitFor();
  await settled(page);
}

async function settled(page) {
  await page.waitForFunction(() => !document.querySelector('[aria-label="正在整理这段时间的记录"]')
    && (document.querySelector("[data-review-total]") || document.querySelector(".tw-empty")));
}

async function expectRange(page, label) {
  await page.waitForFunction((l) => document.querySelector(".tw-toolbar__subtitle")?.textContent === l, label);
  await settled(page);
}

const total = (page) => page.locator("[data-review-total]").innerText();
const meter = async (page, name) => Number(await page.getByRole("meter", { name }).getAttribute("aria-valuenow"));

/** Closes the error notice (it stays until closed), as a person would before pressing on. */
async function dismissError(page) {
  await page.locator(".tw-toast--error").getByRole("button", { name: "关闭通知" }).click();
  await page.locator(".tw-toast--error").waitFor({ state: "detached" });
}

async function shot(page, name) {
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(shots, `review-${name}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.removeAttribute("data-theme"));
}

test("a week runs from Monday to Sunday in local time: statistics, moods and picks of the week", async () => {
  // Sunday evening in Los Angeles is already Monday in UTC.
  const at = (text) => new Date(`${text}-07:00`).getTime();
  const b = await open("America/Los_Angeles", at("2026-07-12T20:00:00"));
  try {
    const { page, call } = b;
    const entry = (input) => call("create_entry", { input });
    await entry({ kind: "memory", title: "海边的一天", body: "风很大。", starred: true, occurredAt: at("2026-07-06T00:30:00") });
    await entry({ kind: "experience", title: "搬家", body: "把旧书一箱一箱搬上楼，楼梯间里全是纸箱和灰尘的味道，傍晚才收拾完。", occurredAt: at("2026-07-08T12:00:00") });
    for (const [mood, time] of [[4, "2026-07-07T09:00:00"], [4, "2026-07-09T09:00:00"], [2, "2026-07-10T21:00:00"], [2, "2026-07-12T19:00:00"]]) {
      await entry({ kind: "mood", mood, occurredAt: at(time) });
    }
    await entry({ kind: "thought", body: "早点睡。", occurredAt: at("2026-07-11T22:00:00") });
    await entry({ kind: "dream", title: "去冰岛看极光", occurredAt: at("2026-07-10T08:00:00") });
    await entry({ kind: "review", title: "上一篇回顾", body: "不算在统计里。", occurredAt: at("2026-07-12T18:00:00"), meta: { period: "week", periodStart: "2026-07-06" } });
    await entry({ kind: "experience", title: "上周日的散步", occurredAt: at("2026-07-05T23:30:00") });
    await entry({ kind: "thought", body: "新的一周。", occurredAt: at("2026-07-13T00:10:00") });

    // On a Sunday the week began six days earlier, on Monday; the review itself is not counted.
    await openReview(page);
    assert.equal(await subtitle(page), "2026年7月6日 – 7月12日");
    assert.equal(await total(page), "8 条");
    assert.deepEqual([await meter(page, "过去的记录"), await meter(page, "现在的记录"), await meter(page, "未来的记录")], [2, 5, 1]);
    // Moods 4, 4, 2, 2: the average 3.0 with the label of 3, the dominant mood the lower of the two tied ones.
    assert.equal(await page.locator("[data-review-average]").innerText(), "平均 3.0 · 平静");
    await page.locator("[data-review-average]").getByRole("img", { name: "心情：平静" }).waitFor();
    assert.equal(await page.locator("[data-dominant=true]").getAttribute("data-mood"), "2");
    assert.equal(await meter(page, "心情不错"), 2);
    assert.equal(await meter(page, "心情很差"), 0);

    // Picks: the starred memory, the newest present and future entries, then the longest text; newest first.
    const picks = page.locator(".tw-review-pick__title");
    assert.deepEqual(await picks.allInnerTexts(), ["心情：低落", "去冰岛看极光", "搬家", "海边的一天"]);
    await page.locator(".tw-review-pick", { hasText: "海边的一天" }).getByRole("img", { name: "已加星标" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "下一周" }).isDisabled(), true);
    await page.getByRole("heading", { name: "写下这一周" }).waitFor();
    assert.equal(await page.getByLabel("回顾标题").getAttribute("placeholder"), "2026年7月6日 – 7月12日 周回顾");
    await shot(page, "week");

    // The week before crosses into June and holds the Sunday walk that UTC would put into this week.
    await page.getByRole("button", { name: "上一周" }).click();
    await expectRange(page, "2026年6月29日 – 7月5日");
    assert.equal(await total(page), "1 条");
    await page.getByText("这段时间还没有记过心情。").waitFor();
    await page.getByRole("button", { name: "下一周" }).click();
    await expectRange(page, "2026年7月6日 – 7月12日");

    // Past midnight, on Monday, the week starts that day.
    await page.clock.setSystemTime(at("2026-07-13T00:05:00"));
    await page.getByRole("radio", { name: "月" }).click();
    await expectRange(page, "2026年7月");
    await page.getByRole("radio", { name: "周" }).click();
    await expectRange(page, "2026年7月13日 – 7月19日");
    assert.equal(await total(page), "1 条");
    await b.close();
  } catch (error) {
    await b.close().catch(() => undefined);
    throw error;
  }
});

test("a week across the new year, months by the local calendar, and the year's default title", async () => {
  // 00:30 on 1 January in Shanghai is still 31 December in UTC.
  const at = (text) => new Date(`${text}+08:00`).getTime();
  const b = await open("Asia/Shanghai", at("2027-01-02T10:00:00"));
  try {
    const { page, call } = b;
    await call("create_entry", { input: { kind: "experience", title: "跨年夜", occurredAt: at("2026-12-31T23:30:00") } });
    await call("create_entry", { input: { kind: "experience", title: "新年第一天", occurredAt: at("2027-01-01T00:30:00") } });
    await openReview(page);
    assert.equal(await subtitle(page), "2026年12月28日 – 2027年1月3日");
    assert.equal(await total(page), "2 条");
    const title = page.getByLabel("回顾标题");
    assert.equal(await title.getAttribute("placeholder"), "2026年12月28日 – 2027年1月3日 周回顾");

    await page.getByRole("radio", { name: "月" }).click();
    await expectRange(page, "2027年1月");
    assert.equal(await total(page), "1 条");
    assert.equal(await title.getAttribute("placeholder"), "2027年1月回顾");
    await page.getByRole("button", { name: "上一月" }).click();
    await expectRange(page, "2026年12月");
    assert.equal(await total(page), "1 条");

    await page.getByRole("radio", { name: "年" }).click();
    await expectRange(page, "2027年");
    await page.getByRole("heading", { name: "写下这一年" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "下一年" }).isDisabled(), true);
    await page.getByRole("button", { name: "上一年" }).click();
    await expectRange(page, "2026年");
    assert.equal(await title.getAttribute("placeholder"), "2026年度回顾");
    await page.getByRole("button", { name: "上一年" }).click();
    await expectRange(page, "2025年");
    await page.getByText("这一年还没有记录").waitFor();
    await page.getByText("安静的日子也值得记住。可以在下面写几句，给这段时间留个注脚。").waitFor();
    await shot(page, "empty-year");
    await b.close();
  } catch (error) {
    await b.close().catch(() => undefined);
    throw error;
  }
});

test("saving keeps one request id per unchanged text; the history opens a review that is deleted and restored", async () => {
  const at = (text) => new Date(`${text}+08:00`).getTime();
  const now = at("2026-06-17T21:00:00");
  const b = await open("Asia/Shanghai", now);
  try {
    const { page, call } = b;
    await call("create_entry", { input: { kind: "experience", title: "面试", body: "紧张但顺利。", occurredAt: at("2026-06-16T10:00:00") } });
    const memory = await call("create_entry", { input: { kind: "memory", title: "老照片", occurredAt: at("2026-05-01T10:00:00") } });
    await openReview(page);
    await page.getByText("还没有存过回顾").waitFor();
    const save = page.getByRole("button", { name: "保存回顾" });
    const body = page.getByRole("textbox", { name: "回顾正文" });
    assert.equal(await save.isDisabled(), true, "nothing to save without text");

    // The first save fails; the retry of the same text sends the same request id.
    await page.evaluate(() => (window.__fail = (c) => c === "create_entry"));
    await body.click();
    await page.keyboard.insertText("这一周面试顺利。");
    await save.click();
    await page.getByText("没能保存这篇回顾").waitFor();
    await page.getByText("文字还在，稍后再点一次保存就好。").waitFor();
    await dismissError(page);
    await page.evaluate(() => (window.__fail = null));
    await save.click();
    await page.getByText("回顾已保存").waitFor();
    await page.getByText("在右侧的历史回顾里可以随时翻看。").waitFor();
    let sent = await calls(page, "create_entry");
    const [failed, retried] = sent.slice(-2).map((a) => a.input);
    assert.equal(retried.clientRequestId, failed.clientRequestId);
    assert.equal(retried.title, "2026年6月15日 – 6月21日 周回顾");
    assert.equal(retried.bodyFormat, "prosemirror");
    assert.ok(retried.occurredAt >= now && retried.occurredAt < now + 600000, "a review of this week is dated now");
    assert.deepEqual(retried.meta, {
      period: "week", periodStart: "2026-06-15", "review.totalCount": 1,
      "review.dimensionCounts": { past: 1, present: 0, future: 0 },
    });
    // The saved draft starts over.
    await page.waitForFunction(() => document.querySelector('[aria-label="回顾正文"]')?.textContent === "");
    assert.equal(await save.isDisabled(), true);
    const history = page.locator(".tw-review-history");
    await history.getByText("2026年6月15日 – 6月21日 周回顾").waitFor();

    // An edit after a failed save makes a new request.
    await page.getByLabel("回顾标题").fill("  六月中旬  ");
    await body.click();
    await page.keyboard.insertText("第二篇");
    await page.evaluate(() => (window.__fail = (c) => c === "create_entry"));
    await save.click();
    await page.getByText("没能保存这篇回顾").first().waitFor();
    await dismissError(page);
    await page.evaluate(() => (window.__fail = null));
    await body.click();
    await page.keyboard.press("End");
    await page.keyboard.insertText("，补一句。");
    await save.click();
    await history.getByText("六月中旬").waitFor();
    sent = (await calls(page, "create_entry")).map((a) => a.input);
    const [failedSecond, savedSecond] = sent.slice(-2);
    assert.notEqual(savedSecond.clientRequestId, failedSecond.clientRequestId);
    assert.notEqual(failedSecond.clientRequestId, retried.clientRequestId);
    assert.equal(savedSecond.title, "六月中旬");
    const cards = history.locator(".tw-review-history__item");
    assert.equal(await cards.count(), 2);
    assert.match(await cards.first().innerText(), /六月中旬[\s\S]*周回顾[\s\S]*2026年6月17日/);
    await shot(page, "saved");

    // The dialog: opened from the history, its heading focused; delete asks once more, then undo brings it back.
    await cards.first().click();
    const dialog = page.getByRole("dialog", { name: "六月中旬" });
    await dialog.waitFor();
    await dialog.getByText("周回顾 · 2026年6月17日").waitFor();
    await dialog.getByRole("textbox", { name: "回顾正文" }).getByText("第二篇，补一句。").waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent === "六月中旬");
    const id = (await page.evaluate(() => location.hash)).replace("#/review/", "");
    await page.waitForFunction(() => document.title === "六月中旬 · Tarnwick");
    await shot(page, "dialog");
    await dialog.getByRole("button", { name: "删除" }).click();
    // The undo toast lasts 4 s of the page's clock, which runs with the wall clock here: only the journal's state
    // is checked before the undo; what the page showed meanwhile is recorded and checked after it.
    await page.evaluate(() => {
      window.__historyLostIt = false;
      new MutationObserver(() => {
        const titles = [...document.querySelectorAll(".tw-review-history__title")].map((t) => t.textContent);
        if (!titles.includes("六月中旬")) window.__historyLostIt = true;
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await dialog.getByRole("button", { name: "确认删除" }).click();
    await page.getByText("已移到回收站").waitFor();
    await page.getByText("30 天内可以在回收站里找回。").waitFor();
    assert.notEqual((await call("get_entry", { id })).deletedAt, null);
    await page.getByRole("button", { name: "撤销", exact: true }).click();
    await page.getByText("已恢复这篇回顾").waitFor();
    await page.waitForFunction(() => location.hash === "#/review");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => window.__historyLostIt), true);
    await history.getByText("六月中旬").waitFor();
    assert.equal((await call("get_entry", { id })).deletedAt, null);

    // The address of an entry that is not a review.
    await go(page, `#/review/${memory.id}`);
    const missing = page.getByRole("dialog", { name: "这里没有这篇回顾" });
    await missing.waitFor();
    await missing.getByText("它可能已经被删除，或者这个链接指向的不是一篇回顾。").waitFor();
    assert.equal(await missing.getByRole("button", { name: "删除" }).count(), 0);
    await missing.locator(".tw-sheet__footer").getByRole("button", { name: "关闭" }).click();
    await page.waitForFunction(() => location.hash === "#/review");

    // A review of an earlier week is dated at that week's last moment.
    await page.getByRole("button", { name: "上一周" }).click();
    await expectRange(page, "2026年6月8日 – 6月14日");
    await body.click();
    await page.keyboard.insertText("补写上周。");
    await save.click();
    await history.getByText("2026年6月8日 – 6月14日 周回顾").waitFor();
    const late = (await calls(page, "create_entry")).at(-1).input;
    assert.equal(late.occurredAt, at("2026-06-15T00:00:00") - 1);
    assert.equal(late.meta.periodStart, "2026-06-08");
    await b.close();
  } catch (error) {
    await b.close().catch(() => undefined);
    throw error;
  }
});

test("the review's editor waits for the page's return with its draft, and what is typed after a return reaches the draft", async () => {
  const b = await open("Asia/Shanghai", new Date("2026-06-17T21:00:00+08:00").getTime());
  try {
    const { page } = b;
    const editor = () => page.evaluate(() => {
      const el = document.querySelector('[aria-label="回顾正文"]');
      return { same: el !== null && el === window.__twEditor, text: el?.textContent ?? null };
    });
    const away = async () => {
      await go(page, "#/past");
      await page.getByRole("heading", { level: 1, name: "过去" }).waitFor();
      await openReview(page);
      await page.getByRole("textbox", { name: "回顾正文" }).waitFor();
    };
    await openReview(page);
    const body = page.getByRole("textbox", { name: "回顾正文" });
    await body.click();
    await page.keyboard.insertText("甲");
    await page.evaluate(() => (window.__twEditor = document.querySelector('[aria-label="回顾正文"]')));
    await away();
    assert.deepEqual(await editor(), { same: true, text: "甲" }, "the kept editor, not a new one");
    await body.click();
    await page.keyboard.press("End");
    await page.keyboard.insertText("乙");
    await away();
    // Kept only while it holds the draft's text: a change that missed the draft would bring a new editor with "甲".
    assert.deepEqual(await editor(), { same: true, text: "甲乙" });
    assert.equal(await page.getByRole("button", { name: "保存回顾" }).isDisabled(), false);
    await b.close();
  } catch (error) {
    await b.close().catch(() => undefined);
    throw error;
  }
});
