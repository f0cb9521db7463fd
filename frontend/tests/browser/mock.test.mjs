// The browser imitation in Debian's Chromium: the browser build at ?mock=memory#/present loads it, a demo journal
// seeded through window.__TW_MOCK__ is what the commands answer and what the present page then shows, nothing
// reaches local storage, and no console error or policy violation occurs. The desktop build carries none of it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { launch, readPolicy, requiredEnv, servePage, watchedPage } from "./harness.mjs";

const policy = readPolicy();
const dists = { desktop: requiredEnv("TW_FRONTEND_DESKTOP_DIST"), browser: requiredEnv("TW_FRONTEND_BROWSER_DIST") };

// Texts that exist only in the imitation's code.
const MARKERS = ["tw.mock.v1", "__TW_MOCK__", "mock has no command", "browser storage write failed"];

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

function filesOf(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? filesOf(path) : [path];
  });
}

test("the desktop build, which the program embeds, holds nothing of the imitation", () => {
  const found = filesOf(dists.desktop).filter((file) => {
    const text = readFileSync(file).toString("latin1");
    return MARKERS.some((marker) => text.includes(marker));
  });
  assert.deepEqual(found, []);
  const inBrowserBuild = filesOf(dists.browser).some((file) => readFileSync(file).toString("latin1").includes("tw.mock.v1"));
  assert.ok(inBrowserBuild, "the markers are the imitation's: the browser build has them");
});

test("?mock=memory#/present: a seeded journal is what the commands answer, with no console error", async () => {
  const server = await servePage(dists.browser, policy.policy);
  const { page, problems, violations } = await watchedPage(browser.context);
  try {
    await page.goto(`${server.origin}/index.html?mock=memory#/present`);
    await page.getByRole("heading", { level: 1, name: "现在" }).waitFor();
    await page.waitForFunction(() => window.__TW_MOCK__ !== undefined);
    const seen = await page.evaluate(async () => {
      const mock = window.__TW_MOCK__;
      await mock.seed();
      const d = new Date();
      const localDate = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
      const today = await mock.call("get_or_create_journal", { input: { localDate, tzOffsetMinutes: -d.getTimezoneOffset() } });
      const list = await mock.call("list_entries", { query: { limit: 200 } });
      const info = await mock.call("get_app_info", {});
      return {
        kinds: list.items.map((e) => e.kind).sort(),
        todayExcerpt: today.excerpt,
        todayMoods: today.children.map((c) => c.mood),
        letter: list.items.find((e) => e.kind === "letter"),
        info: { dataDir: info.dataDir, persistent: info.persistent, runtime: info.runtime },
        stored: localStorage.getItem("tw.mock.v1"),
      };
    });
    assert.deepEqual(seen.kinds, ["decision", "dream", "experience", "goal", "journal", "letter", "memory", "mood", "mood", "thought"]);
    assert.match(seen.todayExcerpt, /公园/);
    assert.deepEqual(seen.todayMoods.sort(), [4, 5]);
    assert.equal(seen.letter.sealed, true);
    assert.deepEqual(seen.info, { dataDir: "(memory only)", persistent: false, runtime: "mock" });
    assert.equal(seen.stored, null);
    // The page loaded before the seed; a new visit of the route shows the seeded day.
    await page.evaluate(() => (location.hash = "#/past"));
    await page.getByRole("heading", { level: 1, name: "过去" }).waitFor();
    await page.evaluate(() => (location.hash = "#/present"));
    await page.getByText("早上去公园跑了一圈，空气很好。").first().waitFor();
    await page.getByText("慢一点也没关系").first().waitFor();
    await page.locator("section[aria-labelledby=present-mood-title]").getByText("2 次").waitFor();
    assert.equal(new URL(page.url()).hash, "#/present");
    assert.deepEqual(await violations(), [], "no policy violation");
    assert.deepEqual(problems, [], "no console error");
  } finally {
    await page.close();
    await server.close();
  }
});
