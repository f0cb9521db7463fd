// Every page of the program, in both themes, at 1200×800 and at 800×600, in Chromium against the imitation filled
// with the Chinese demo journal (and a longer note, so text wraps). Each view is saved as
// <TW_SCREENSHOT_DIR>/pages/<page>-<theme>-<width>x<height>.png to be looked at, and checked for what a person
// would see as broken: the window itself scrolling, something cut off at the window's right edge, or the
// toolbar's title and buttons lying over each other.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { readPolicy, requiredEnv, servePageForSuite, openMockedPage } from "./harness.mjs";

const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
const policy = readPolicy();
const shots = process.env.TW_SCREENSHOT_DIR ? join(process.env.TW_SCREENSHOT_DIR, "pages") : null;
const NOW = Date.parse("2026-12-12T15:30:00+08:00");
const SIZES = [[1200, 800], [800, 600]];
const LONG = "今天在图书馆待了一整个下午，读完了那本拖了很久的小说。".repeat(6);

const server = servePageForSuite(dist, policy.policy, { shots });

/** What breaks the look of a page: each finding names the element. Runs in the page. */
function findFaults() {
  const faults = [];
  const root = document.documentElement;
  if (root.scrollHeight > innerHeight + 1 || root.scrollWidth > innerWidth + 1) {
    faults.push(`the window scrolls: ${root.scrollWidth}×${root.scrollHeight} in ${innerWidth}×${innerHeight}`);
  }
  // Nor does the route area around a page: only the page's own scroll box does.
  const main = document.querySelector(".tw-shell__main");
  if (main && (main.scrollHeight > main.clientHeight + 1 || main.scrollWidth > main.clientWidth + 1)) {
    faults.push(`the route area scrolls: ${main.scrollWidth}×${main.scrollHeight} in ${main.clientWidth}×${main.clientHeight}`);
  }
  const name = (e) => `${e.tagName.toLowerCase()}.${[...e.classList].join(".")} "${(e.textContent ?? "").trim().slice(0, 20)}"`;
  // Something drawn past the right edge, unless a scrolling box of its own holds it.
  const clipped = (e) => {
    for (let p = e.parentElement; p && p !== document.body; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (/(auto|scroll|hidden|clip)/.test(s.overflowX)) return p.getBoundingClientRect().right <= innerWidth + 1;
    }
    return false;
  };
  for (const e of document.querySelectorAll("#main-content *, nav *")) {
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || getComputedStyle(e).visibility === "hidden") continue;
    if (r.right > innerWidth + 1 && !clipped(e)) faults.push(`past the right edge: ${name(e)} ends at ${Math.round(r.right)}`);
  }
  // The toolbar's parts side by side, none over another.
  for (const bar of document.querySelectorAll(".tw-toolbar")) {
    const parts = [...bar.children].filter((c) => c.getBoundingClientRect().width > 0);
    for (let i = 0; i < parts.length; i += 1) {
      for (let j = i + 1; j < parts.length; j += 1) {
        const a = parts[i].getBoundingClientRect();
        const b = parts[j].getBoundingClientRect();
        const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
        if (overlap) faults.push(`toolbar parts overlap: ${name(parts[i])} and ${name(parts[j])}`);
      }
    }
  }
  return faults.slice(0, 8);
}

test("every page in both themes at 1200×800 and 800×600: nothing cut off at the edge, no overlap in the toolbar, the window never scrolls", async () => {
  const b = await openMockedPage(server, {
    profile: "tw-screens-", timezoneId: "Asia/Shanghai", now: NOW, viewport: { width: 1200, height: 800 },
    // A page that shows no entries while the journal is filled.
    path: "/index.html?mock=memory#/search",
  });
  try {
    const { page, call } = b;
    await page.evaluate(() => window.__TW_MOCK__.seed());
    const list = async (query) => (await call("list_entries", { query })).items;
    const [memory] = await list({ kinds: ["memory"] });
    const [goal] = await list({ kinds: ["goal"] });
    const [letter] = await list({ kinds: ["letter"] });
    await call("create_entry", { input: { kind: "experience", title: "一个安静的下午，在图书馆读完了那本拖了很久的小说", body: LONG, occurredAt: NOW - 3 * 86400000, tags: ["读书", "安静"] } });
    const earlier = await call("get_or_create_journal", { input: { localDate: "2026-12-10", tzOffsetMinutes: 480 } });
    await call("update_entry", { id: earlier.id, expectedRevision: earlier.revision, patch: { body: JSON.stringify({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: LONG }] }] }), bodyFormat: "prosemirror" } });
    // A present page longer than the window: the moment composer's hidden file field lies far below the fold.
    for (let i = 1; i <= 12; i += 1) await call("create_entry", { input: { kind: "thought", body: `今天的第 ${i} 个念头` } });
    // Each page, and what shows once it has its content.
    const pages = [
      ["present", "#/present", "[aria-label='今日日记正文'][contenteditable=true]"],
      ["present-day", "#/present/2026-12-10", "[contenteditable]"],
      ["past", "#/past", ".tw-past-card"],
      ["past-entry", `#/past/${memory.id}`, "h1"],
      ["past-trash", "#/past/trash", "h1"],
      ["future", "#/future", ".tw-future-letter"],
      ["future-goal", `#/future/goals/${goal.id}`, "h1"],
      ["future-letter", `#/future/letters/${letter.id}`, "h1"],
      ["timeline", "#/timeline", "section.tw-tl-group"],
      ["search", "#/search?q=%E6%97%85%E8%A1%8C", "[role=listbox] [role=option]"],
      ["review", "#/review", "h1"],
      ["settings", "#/settings", "section[aria-label='数据与备份']"],
    ];
    const found = [];
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      for (const [name, path, ready] of pages) {
        await page.evaluate((p) => (location.hash = p), path);
        // The shell names the page it shows; what the old page still holds does not count.
        await page.locator(`.tw-shell__main[data-route-path="${path.slice(1).split("?")[0]}"] :is(${ready})`).first().waitFor();
        await page.waitForFunction(() => !document.querySelector("[aria-busy=true] .tw-skeleton__bar, .tw-route-skeleton"));
        for (const theme of ["light", "dark"]) {
          await page.evaluate(async (t) => {
            document.documentElement.setAttribute("data-theme", t);
            document.activeElement?.blur();
            await document.fonts.ready;
            // The page's entrance has ended: what is checked is what stays on screen.
            await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => undefined)));
            await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          }, theme);
          if (shots) await page.screenshot({ path: join(shots, `${name}-${theme}-${width}x${height}.png`) });
          for (const fault of await page.evaluate(findFaults)) found.push(`${name} ${theme} ${width}×${height}: ${fault}`);
        }
      }
    }
    assert.deepEqual(found, []);
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});
