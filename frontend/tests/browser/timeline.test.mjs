// The timeline page in Chromium against the imitation, with the browser's clock and time zone set here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { readPolicy, requiredEnv, servePageForSuite, openMockedPage } from "./harness.mjs";

const policy = readPolicy();
const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
const shots = process.env.TW_SCREENSHOT_DIR;
const DAY = 86400000;
const T0 = Date.UTC(2026, 2, 15, 4, 0, 0); // 15 March 2026

const server = servePageForSuite(dist, policy.policy, { shots });

/** A fresh browser in `timezoneId` whose clock stands at `now`, on an empty page of the shell. */
async function open(timezoneId, now, colorScheme = "light") {
  const opened = await openMockedPage(server, {
    profile: "tw-timeline-", timezoneId, now, mockNow: true, colorScheme,
    viewport: { width: 1280, height: 860 }, path: "/index.html#/settings",
  });
  const { page } = opened;
  const calls = [];
  await page.exposeFunction("__twSeen", (name, args) => calls.push([name, args]));
  const watchCalls = () => page.evaluate(() => window.__TW_MOCK__.hook((c, a) => window.__twSeen(c, a)));
  return { ...opened, calls, watchCalls };
}

async function shot(page, name) {
  if (shots) await page.screenshot({ path: join(shots, `timeline-${name}.png`) });
}

const go = (page, path) => page.evaluate((p) => (location.hash = p), path);

/** Creates the entries in one trip into the page. */
async function createMany(page, inputs) {
  await page.evaluate(async (list) => {
    for (const input of list) await window.__TW_MOCK__.call("create_entry", { input });
  }, inputs);
}

test("a day-pinned memory of 1 January 2010 made in UTC+8 is in 2010 seen in UTC; the rail offers it and a jump asks for the page at the year's end", async () => {
  const b = await open("UTC", T0);
  try {
    const { page, call, calls, watchCalls } = b;
    // 1 January 2010, local midnight in UTC+8, pinned to its calendar day.
    const at = Date.UTC(2009, 11, 31, 16);
    await call("create_entry", { input: { kind: "memory", title: "新年的第一场雪", occurredAt: at, occurredPrecision: "day", meta: { "past.occurredDay": [at, Date.UTC(2010, 0, 1)] } } });
    // 120 thoughts of 2020 to 2025, so the memory lies three pages down.
    await createMany(page, Array.from({ length: 120 }, (_, i) => ({ kind: "thought", body: `想法 ${i}`, occurredAt: Date.UTC(2020, 0, 10) + i * 15 * DAY })));
    const buckets = await call("get_timeline_buckets", { query: { granularity: "year", tzOffsetMinutes: 0 } });
    assert.ok(buckets.some((x) => x.key === "2009") && !buckets.some((x) => x.key === "2010"), "the offset bucket says 2009");

    await watchCalls();
    await go(page, "#/timeline");
    await page.getByRole("heading", { level: 1, name: "人生时间线" }).waitFor();
    const rail = page.getByRole("navigation", { name: "按年份跳转" });
    await rail.getByRole("button", { name: "跳到 2010 年" }).waitFor();
    assert.equal(await rail.getByRole("button", { name: "跳到 2009 年" }).count(), 0);
    assert.equal(await page.locator("#timeline-2010").count(), 0, "not loaded yet");
    // The oldest loaded group is partial: its counts may grow.
    const oldest = page.locator("section.tw-tl-group").last();
    assert.match(await oldest.locator(".tw-tl-group__caption").innerText(), /\+/);
    await oldest.getByRole("img", { name: /^现在 至少 \d+ 条$/ }).waitFor();
    const pagesBefore = calls.filter(([c, a]) => c === "list_entries" && a.query.cursor).length;
    await shot(page, "rail");

    await rail.getByRole("button", { name: "跳到 2010 年" }).click();
    const heading = page.locator("#timeline-2010 h2");
    await heading.waitFor();
    await page.waitForFunction(() => document.activeElement?.id === "timeline-2010-heading");
    await rail.locator('[aria-current="true"]', { hasText: "2010" }).waitFor();
    const jumpPages = calls.filter(([c, a]) => c === "list_entries" && a.query.cursor).slice(pagesBefore);
    assert.equal(jumpPages[0][1].query.cursor, `d.${Date.UTC(2011, 0, 1)}.0`, "the jump starts at the end of 2010");
    assert.ok(jumpPages.filter(([, a]) => a.query.order === "desc").length === 1, `one page down was read: ${JSON.stringify(jumpPages.map(([, a]) => a.query.cursor))}`);
    await page.locator("#timeline-2010").getByText("新年的第一场雪").waitFor();
    // Only the line scrolled: the page's toolbar stays where it was.
    const title = await page.getByRole("heading", { level: 1, name: "人生时间线" }).boundingBox();
    assert.ok(title && title.y >= 0 && title.y < 60, `the toolbar stays in place: ${JSON.stringify(title)}`);
    await page.getByText("时间线的起点").waitFor();
    await page.waitForFunction(async () => {
      const box = document.querySelector(".tw-page__scroll");
      const before = box.scrollTop;
      await new Promise((done) => setTimeout(done, 150));
      return box.scrollTop === before;
    });
    await rail.locator('[aria-current="true"]', { hasText: "2010" }).waitFor();
    await shot(page, "jumped");
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("a jump made from the keyboard shows where focus went: the year's heading, then the 今天 marker", async () => {
  const b = await open("UTC", T0);
  try {
    const { page, call } = b;
    await call("create_entry", { input: { kind: "memory", title: "那年夏天", occurredAt: Date.UTC(2010, 6, 1) } });
    await call("create_entry", { input: { kind: "thought", body: "昨天的想法", occurredAt: T0 - DAY } });
    await go(page, "#/timeline");
    const rail = page.getByRole("navigation", { name: "按年份跳转" });
    const focusShows = () =>
      page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return style.boxShadow !== "none" || (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0);
      });

    await rail.getByRole("button", { name: "跳到 2010 年" }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement?.id === "timeline-2010-heading");
    assert.equal(await focusShows(), true, "focus shows on the year's heading");

    await page.getByRole("button", { name: "今天", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement?.id === "timeline-now");
    assert.equal(await focusShows(), true, "focus shows on the 今天 marker");
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("only future entries: the marker ends the current year's group; a sealed letter shows its lock and countdown and no summary", async () => {
  {
    const b = await open("Asia/Shanghai", T0);
    try {
      const { page, call } = b;
      await call("create_entry", { input: { kind: "dream", title: "去看极光", occurredAt: T0 + 80 * DAY, occurredPrecision: "day" } });
      await call("create_entry", { input: { kind: "goal", title: "跑完全程马拉松", occurredAt: Date.UTC(2027, 4, 1), occurredPrecision: "month" } });
      await call("create_entry", { input: { kind: "letter", title: "给十年后的我", body: "这是一段秘密的摘要文字", status: "sealed", unlockAt: T0 + 10 * DAY } });

      await go(page, "#/timeline");
      const group = page.locator("#timeline-2026");
      await group.waitFor();
      const rows = group.locator("li.tw-tl-item");
      assert.equal(await rows.last().getAttribute("id"), "timeline-now", "the marker stands last");
      assert.equal(await page.locator("#timeline-now").innerText().then((t) => t.replace(/\s+/g, " ").trim()), "3月15日 今天");
      assert.match(await page.locator("#timeline-2027 h2").getAttribute("style"), /future/);

      // Month zoom: summaries show, never a sealed letter's.
      await page.getByRole("radio", { name: "月" }).click();
      const letter = page.locator("#timeline-2026-03").getByRole("button", { name: /给十年后的我/ });
      await letter.waitFor();
      assert.match(await letter.innerText(), /封存中 · 还有 10 天启封/);
      assert.doesNotMatch(await letter.innerText(), /秘密/);
      await page.locator("#timeline-2026-03 h2", { hasText: "3月" }).waitFor();
      await page.locator("#timeline-2026-03").getByText("启封", { exact: true }).waitFor();
      await page.locator("#timeline-2026-03").getByText("2026年").waitFor();
      await page.locator("#timeline-2026-06").getByText("计划中").waitFor();
      await shot(page, "future-light");
      await page.emulateMedia({ colorScheme: "dark" });
      await shot(page, "future-dark");
      await page.emulateMedia({ colorScheme: "light" });

      // The dimension filter with nothing in it.
      await page.getByRole("radio", { name: "过去" }).click();
      await page.getByText("还没有过去的记录").waitFor();
      await page.getByText("去「过去」记下一段经历或回忆，时间线会替你收好。").waitFor();
      assert.ok(await page.getByRole("button", { name: "今天" }).isDisabled());

      // Opening a card goes to the entry's page.
      await page.getByRole("radio", { name: "全部" }).click();
      await page.locator("#timeline-2026-06").getByRole("button", { name: /去看极光/ }).click();
      await page.waitForFunction(() => location.hash === "#/future");
      assert.deepEqual(b.problems, []);
    } finally {
      await b.close();
    }
  }
});

test("failed loads: the first shows the error state, a later page its retry", async () => {
  const b = await open("Asia/Shanghai", T0);
  try {
    const { page, call } = b;
    await go(page, "#/timeline");
    await page.getByText("时间线还是空的").waitFor();
    await createMany(page, Array.from({ length: 60 }, (_, i) => ({ kind: "moment", body: `瞬间 ${i}`, occurredAt: T0 - (i + 1) * DAY })));
    await page.evaluate(() => {
      window.__twFail = "all";
      window.__TW_MOCK__.hook((c, a) => {
        if (c !== "list_entries") return;
        if (window.__twFail === "all" || (window.__twFail === "pages" && a.query.cursor)) throw { code: "IO", message: "io: disk" };
      });
    });
    await go(page, "#/settings");
    await page.getByRole("heading", { level: 1, name: "设置" }).waitFor();
    await go(page, "#/timeline");
    await page.getByText("时间线暂时没能打开").waitFor();
    await page.getByText("可能是数据读取出了点问题，稍后再试一次就好。").waitFor();
    await page.evaluate(() => (window.__twFail = "pages"));
    await page.getByRole("button", { name: "重新加载" }).click();
    await page.locator("#timeline-now").waitFor();
    await page.locator("[data-timeline-end]").scrollIntoViewIfNeeded();
    await page.getByText("更早的记录没能加载。").waitFor();
    await page.evaluate(() => (window.__twFail = "none"));
    await page.getByRole("button", { name: "重试" }).click();
    await page.getByText("时间线的起点").waitFor();
    await page.waitForFunction(() => document.querySelectorAll("li.tw-tl-item:not(.tw-tl-marker)").length === 60);
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("a journal of thousands: a jump 26 years back reads from that year's end, shows it with few rows in the page, and scrolling up shows the entries just before it in order", async () => {
  const b = await open("Asia/Shanghai", T0);
  try {
    const { page, calls, watchCalls } = b;
    // 6,000 entries, one every ~1.8 days over 30 years, and 30 dreams ahead, made at once from one entry made
    // through the commands.
    const total = await page.evaluate(([now, day]) => {
      const mock = window.__TW_MOCK__;
      mock.memoryOnly(true);
      return mock.call("create_entry", { input: { kind: "memory", title: "模板", occurredAt: now - day, occurredPrecision: "day" } }).then(() => {
        const state = mock.dump();
        const template = state.entries[0];
        const kinds = [["experience", "past"], ["memory", "past"], ["thought", "present"], ["moment", "present"]];
        const span = 30 * 365 * day;
        state.entries = Array.from({ length: 6030 }, (_, i) => ({
          ...template, seq: i + 1, id: `00000000-0000-7000-8000-${i.toString(16).padStart(12, "0")}`,
          ...(i < 6000
            ? { kind: kinds[i % 4][0], dimension: kinds[i % 4][1], title: `第 ${i} 条`, occurredAt: now - day - span + Math.floor((span * i) / 6000) }
            : { kind: "dream", dimension: "future", title: `梦想 ${i}`, occurredAt: now + (i - 5999) * 10 * day }),
        }));
        state.seq = 6030;
        mock.load(state);
        return state.entries.length;
      });
    }, [T0, DAY]);
    assert.equal(total, 6030);
    const rowsInPage = () => page.evaluate(() => document.querySelectorAll("li.tw-tl-item").length);
    const rowsInView = () => page.evaluate(() => {
      const box = document.querySelector(".tw-page__scroll").getBoundingClientRect();
      return [...document.querySelectorAll("li.tw-tl-item")].filter((li) => {
        const r = li.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom;
      }).length;
    });

    await watchCalls();
    await go(page, "#/timeline");
    const rail = page.getByRole("navigation", { name: "按年份跳转" });
    await rail.getByRole("button", { name: "跳到 2000 年" }).waitFor({ timeout: 60000 });
    // The first view centres the marker, below the dreams whose rows were drawn after it was placed.
    await page.waitForFunction(() => {
      const box = document.querySelector(".tw-page__scroll").getBoundingClientRect();
      const marker = document.getElementById("timeline-now")?.getBoundingClientRect();
      return marker && Math.abs(marker.top + marker.height / 2 - (box.top + box.height / 2)) < 4;
    }, null, { timeout: 30000 });
    const before = calls.length;
    await rail.getByRole("button", { name: "跳到 2000 年" }).click();
    await page.waitForFunction(() => document.activeElement?.id === "timeline-2000-heading", null, { timeout: 30000 });
    await rail.locator('[aria-current="true"]', { hasText: "2000" }).waitFor();
    const down = calls.slice(before).filter(([c, a]) => c === "list_entries" && a.query.cursor && a.query.order === "desc");
    assert.equal(down[0]?.[1].query.cursor, `d.${Date.UTC(2000, 11, 31, 16)}.0`, "the jump reads from local midnight of 1 January 2001");
    assert.ok(down.length <= 3, `the line was not walked page by page: ${down.length} pages down`);
    // The year's heading settles at the top of the view while the rows around it are drawn and measured.
    await page.waitForFunction(async () => {
      const box = document.querySelector(".tw-page__scroll").getBoundingClientRect();
      const place = () => document.getElementById("timeline-2000").getBoundingClientRect().top - box.top;
      const before = place();
      await new Promise((done) => setTimeout(done, 200));
      return Math.abs(place() - before) < 1 && Math.abs(before - 16) < 4;
    }, null, { timeout: 30000, polling: 250 });
    const loaded = Number((await page.getByRole("status").filter({ hasText: "时间线记录" }).innerText()).match(/已显示 (\d+) 条/)[1]);
    assert.ok(loaded < 1000, `only pages near the view were read: ${loaded}`);
    assert.ok(await rowsInView() > 3, "rows of 2000 are drawn in the view");
    assert.ok(await rowsInPage() < 400, "only rows near the view are in the page");
    await shot(page, "far-jump");

    // Scrolling up by hand from the year: the entries just before it come, in the line's order, without a hole.
    await page.locator("#timeline-2000").hover();
    const numbers = () => page.evaluate(() => [...document.querySelectorAll("[data-timeline-gap] ~ section .tw-timeline-card__title")]
      .map((t) => Number(t.textContent.match(/^第 (\d+) 条$/)?.[1])));
    const firstOf2000 = Math.min(...(await numbers()));
    // A few notches at a time, each time until the view stands still and nothing loads.
    const settled = () => page.waitForFunction(async () => {
      const box = document.querySelector(".tw-page__scroll");
      const before = box.scrollTop;
      for (let i = 0; i < 4; i += 1) await new Promise((done) => requestAnimationFrame(done));
      return box.scrollTop === before && document.querySelector(".tw-timeline-sr").textContent.startsWith("已显示");
    });
    for (let i = 0; i < 30; i += 1) {
      await page.mouse.wheel(0, -400);
      await settled();
    }
    await page.locator("#timeline-2001").waitFor();
    const seen = await numbers();
    assert.ok(seen.length > 40, `rows above the year are drawn: ${seen.length}`);
    seen.forEach((n, i) => {
      if (i > 0) assert.equal(n, seen[i - 1] - 1, `row ${i} follows the one above it: ${seen.slice(Math.max(0, i - 3), i + 2)}`);
    });
    assert.ok(seen[0] > firstOf2000 + 30, `newer entries than the year's came: ${seen[0]} over ${firstOf2000}`);
    await page.waitForFunction(() => {
      const active = document.querySelector('nav[aria-label="按年份跳转"] [aria-current="true"]');
      return Number(active?.textContent) >= 2001;
    }, null, { timeout: 30000 });

    // "今天" finds its marker, which is always drawn, from far down the line.
    await page.getByRole("button", { name: "今天" }).click();
    await page.waitForFunction(() => document.activeElement?.id === "timeline-now", null, { timeout: 30000 });
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("more plans ahead than a page: the line opens at today, its end loads within 320 px, and the window itself never scrolls", async () => {
  const b = await open("Asia/Shanghai", T0);
  try {
    const { page } = b;
    await createMany(page, [
      ...Array.from({ length: 70 }, (_, i) => ({ kind: "dream", title: `计划 ${i}`, occurredAt: T0 + (i + 1) * 20 * DAY, occurredPrecision: "day" })),
      ...Array.from({ length: 120 }, (_, i) => ({ kind: "moment", body: `瞬间 ${i}`, occurredAt: T0 - (i + 1) * DAY })),
    ]);
    await go(page, "#/timeline");
    const marker = page.locator("#timeline-now");
    await marker.waitFor();
    await page.waitForFunction(() => {
      const box = document.querySelector(".tw-page__scroll").getBoundingClientRect();
      const at = document.getElementById("timeline-now").getBoundingClientRect();
      return at.top > box.top && at.bottom < box.bottom;
    });

    // Scrolling near the end loads the next page without the button, until the line's start.
    await page.waitForFunction(() => {
      const box = document.querySelector(".tw-page__scroll");
      box.scrollTop = box.scrollHeight;
      return document.querySelector(".tw-timeline-sr").textContent === "已显示 190 条时间线记录，已全部加载";
    }, null, { polling: 200 });
    await page.getByText("时间线的起点").waitFor();

    // PageDown past the end moves the page's own container only; the document is no taller than the window.
    await page.locator(".tw-page__scroll").focus();
    for (let i = 0; i < 12; i += 1) await page.keyboard.press("PageDown");
    await page.keyboard.press("End");
    const whole = await page.evaluate(() => ({ top: document.scrollingElement.scrollTop, height: document.documentElement.scrollHeight, window: innerHeight }));
    assert.equal(whole.top, 0, `the window did not scroll: ${JSON.stringify(whole)}`);
    assert.ok(whole.height <= whole.window, `the document is no taller than the window: ${JSON.stringify(whole)}`);
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("a second visit shows the line at once at today, without the loading skeleton, then what was written meanwhile", async () => {
  const b = await open("Asia/Shanghai", T0);
  try {
    const { page, call } = b;
    await createMany(page, [
      ...Array.from({ length: 60 }, (_, i) => ({ kind: "dream", title: `计划 ${i}`, occurredAt: T0 + (i + 1) * 20 * DAY, occurredPrecision: "day" })),
      ...Array.from({ length: 40 }, (_, i) => ({ kind: "moment", body: `瞬间 ${i}`, occurredAt: T0 - (i + 1) * DAY })),
    ]);
    await go(page, "#/timeline");
    await page.locator("#timeline-now").waitFor();
    await go(page, "#/settings");
    await page.getByRole("heading", { level: 1, name: "设置" }).waitFor();
    await call("create_entry", { input: { kind: "moment", body: "刚写下的瞬间", occurredAt: T0 - 3600000 } });

    // Whenever the line first shows, the marker is already in the view; no skeleton comes first.
    const first = page.evaluate(() => new Promise((done) => {
      const seen = new MutationObserver(() => {
        if (document.querySelector(".tw-timeline-skeleton")) {
          seen.disconnect();
          done("the skeleton showed");
        }
        const marker = document.getElementById("timeline-now");
        if (!marker) return;
        seen.disconnect();
        const box = document.querySelector(".tw-page__scroll").getBoundingClientRect();
        const at = marker.getBoundingClientRect();
        done(at.top > box.top && at.bottom < box.bottom ? "at today" : `the marker at ${at.top} outside ${box.top}–${box.bottom}`);
      });
      seen.observe(document.body, { childList: true, subtree: true });
    }));
    await go(page, "#/timeline");
    assert.equal(await first, "at today");
    await page.getByText("刚写下的瞬间").waitFor();
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("a later visit whose buckets answer the same counts reads no year boundary again for the rail; changed counts are read", async () => {
  const b = await open("UTC", T0);
  try {
    const { page, call } = b;
    // More than a page over six years: the rail's older years come from the buckets, checked at each year boundary.
    await createMany(page, Array.from({ length: 90 }, (_, i) => ({ kind: "moment", body: `瞬间 ${i}`, occurredAt: T0 - (i + 1) * 24 * DAY })));
    await page.evaluate(() => {
      window.__seen = [];
      window.__TW_MOCK__.hook((command, args) => void window.__seen.push([command, args]));
    });
    const boundaryReads = () => page.evaluate(() => window.__seen.filter(([c, a]) => c === "list_entries" && a.query.from !== undefined).length);
    const rail = page.getByRole("navigation", { name: "按年份跳转" });
    const visit = async () => {
      await go(page, "#/timeline");
      await rail.getByRole("button", { name: "跳到 2020 年" }).waitFor();
      await page.locator("#timeline-now").waitFor();
      // Its effects have run: two frames after the line and the rail were drawn.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    };
    await visit();
    await page.waitForFunction(() => window.__seen.some(([c, a]) => c === "list_entries" && a.query.from !== undefined));
    await go(page, "#/settings");
    await page.getByRole("heading", { level: 1, name: "设置" }).waitFor();

    const before = await boundaryReads();
    await visit();
    await page.waitForFunction(() => window.__seen.filter(([c]) => c === "get_timeline_buckets").length === 2);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await go(page, "#/settings");
    await page.getByRole("heading", { level: 1, name: "设置" }).waitFor();
    assert.equal(await boundaryReads(), before, "the same buckets: no boundary read again");

    await call("create_entry", { input: { kind: "memory", title: "更早的一天", occurredAt: Date.UTC(2015, 5, 1), occurredPrecision: "day" } });
    await go(page, "#/timeline");
    await rail.getByRole("button", { name: "跳到 2015 年" }).waitFor();
    assert.ok(await boundaryReads() > before, "other counts: the boundaries are read again");
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});
