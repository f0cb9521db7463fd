// The present page in Debian's Chromium against the browser imitation, with the browser's clock and time zone
// set by the test: input typed after local midnight is rescued into the new day, one page saved from two
// windows ends in the conflict banner, mood forms beyond 32 are evicted, and a moment whose image upload
// failed keeps its text and retries with the same request id.
import { test } from "node:test";
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { PNG_1PX, launch, readPolicy, requiredEnv, servePageForSuite, watchedPage, skipOnboarding, recordCalls } from "./harness.mjs";

const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
const policy = readPolicy();
const shots = process.env.TW_SCREENSHOT_DIR ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "build", "screenshots");

const server = servePageForSuite(dist, policy.policy, { shots });

async function openPresent(context, { memory = true, clockAt } = {}) {
  const watched = await watchedPage(context);
  const { page } = watched;
  await page.addInitScript(recordCalls);
  if (clockAt !== undefined) await page.clock.install({ time: clockAt });
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${server.origin}/index.html${memory ? "?mock=memory" : ""}#/present`);
  await editor(page).waitFor();
  await skipOnboarding(page);
  return watched;
}

const editor = (page) => page.getByRole("textbox", { name: "今日日记正文" });
const calls = (page, command) => page.evaluate((c) => window.__calls.filter(([name]) => name === c).map(([, a]) => a), command);
const journalStatus = (page) => page.locator(".tw-present-journal .tw-present-status").first();
const dump = (page) => page.evaluate(() => window.__TW_MOCK__.dump());

async function typeInto(page, text) {
  await editor(page).click();
  await page.keyboard.press("End");
  await page.keyboard.insertText(text);
}

async function done({ page, problems, violations }) {
  assert.deepEqual(await violations(), [], "no policy violation");
  assert.deepEqual(problems, [], "no console error");
  await page.close();
}

test("input typed after local midnight is refused and rescued into today's page; UTC+8 sends 480", async () => {
  const browser = await launch({ contextOptions: { timezoneId: "Asia/Shanghai" } });
  try {
    const watched = await openPresent(browser.context, { clockAt: new Date("2026-12-12T23:59:00+08:00") });
    const { page } = watched;
    assert.deepEqual(await calls(page, "get_or_create_journal"), [{ input: { localDate: "2026-12-12", tzOffsetMinutes: 480 } }]);
    await page.getByText("2026年12月12日星期六").waitFor();

    // Yesterday's writes fail for now, so its page still holds unsaved text at midnight.
    await page.evaluate(() => (window.__fail = (command) => command === "update_entry"));
    await typeInto(page, "晚安");
    await page.getByText("没能保存").waitFor();

    await page.clock.setSystemTime(new Date("2026-12-13T00:00:00.500+08:00"));
    await typeInto(page, "再写一句");
    await page.getByText("过了 0 点后的输入没有写进2026年12月12日星期六的日记。").waitFor();
    await page.getByText("2026年12月13日星期日").waitFor();
    assert.deepEqual((await calls(page, "get_or_create_journal")).at(-1), { input: { localDate: "2026-12-13", tzOffsetMinutes: 480 } });
    const banner = page.locator(".tw-present-banner--late");
    await banner.getByText("2026年12月12日星期六的日记还有 0 点前的修改没保存成功。").waitFor();
    assert.equal(await banner.locator(".tw-present-banner__text").textContent(), "再写一句");
    assert.equal(await editor(page).getAttribute("aria-readonly"), null, "today's page is editable");

    await page.evaluate(() => (window.__fail = null));
    await banner.getByRole("button", { name: "放进今天的日记" }).click();
    await banner.getByText("午夜后的文字已放进今天的日记。").waitFor();
    assert.equal((await editor(page).textContent()).trim(), "再写一句");
    await banner.getByRole("button", { name: "重试保存" }).click();
    await banner.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelector(".tw-present-journal .tw-present-status")?.textContent === "已保存");

    const pages = Object.fromEntries((await dump(page)).entries.filter((e) => e.kind === "journal").map((e) => [e.localDate, e.body]));
    assert.match(pages["2026-12-12"], /晚安/);
    assert.doesNotMatch(pages["2026-12-12"], /再写一句/);
    assert.match(pages["2026-12-13"], /再写一句/);
    await done(watched);
  } finally {
    await browser.close();
  }
});

test("one page saved from two windows: the conflict banner, and 保留我刚写的 writes against the re-read revision", async () => {
  const browser = await launch();
  try {
    const first = await openPresent(browser.context, { memory: false });
    const second = await openPresent(browser.context, { memory: false });
    await typeInto(first.page, "第一个窗口");
    await first.page.waitForFunction(() => window.__calls.some(([c]) => c === "update_entry"));
    await first.page.waitForFunction(() => document.querySelector(".tw-present-journal .tw-present-status")?.textContent === "已保存");

    await typeInto(second.page, "第二个窗口");
    const banner = second.page.getByRole("alert").filter({ hasText: "这篇日记在另一个窗口里也改过了。要保留哪一份？" });
    await banner.waitFor();
    assert.equal(await journalStatus(second.page).textContent(), "有冲突");
    // Both versions stand in the banner, so the choice is made having read the other one.
    assert.match(await banner.getByRole("region", { name: "我刚写的" }).textContent(), /第二个窗口/);
    assert.match(await banner.getByRole("region", { name: "另一份" }).textContent(), /第一个窗口/);
    assert.doesNotMatch(await banner.getByRole("region", { name: "另一份" }).textContent(), /第二个窗口/);
    const [refused] = await calls(second.page, "update_entry");
    assert.equal(refused.expectedRevision, 1);

    await banner.getByRole("button", { name: "保留我刚写的" }).click();
    await banner.waitFor({ state: "detached" });
    await second.page.waitForFunction(() => document.querySelector(".tw-present-journal .tw-present-status")?.textContent === "已保存");
    const writes = await calls(second.page, "update_entry");
    assert.equal(writes.at(-1).expectedRevision, 2, "written against the revision read after the conflict");
    const journal = (await dump(second.page)).entries.find((e) => e.kind === "journal");
    assert.equal(journal.revision, 3);
    assert.match(journal.body, /第二个窗口/);
    await done(second);
    await done(first);
  } finally {
    await browser.close();
  }
});

test("the 33rd mood form evicts the oldest idle one and says so", async () => {
  const browser = await launch({ contextOptions: { timezoneId: "Europe/Berlin" } });
  try {
    const start = new Date("2026-01-01T12:00:00+01:00").getTime();
    const watched = await openPresent(browser.context, { clockAt: start });
    const { page } = watched;
    const toast = page.getByText("最早的一份历史心情草稿已清理");
    for (let day = 0; day < 33; day += 1) {
      if (day > 0) {
        await page.clock.setSystemTime(start + day * 86400000);
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      }
      const date = new Date(start + day * 86400000);
      await page.locator(".tw-present-journal__date", { hasText: `${date.getUTCMonth() + 1}月${date.getUTCDate()}日` }).waitFor();
      await page.getByRole("radiogroup", { name: "此时心情" }).getByRole("radio", { name: "不错" }).click();
      await page.getByRole("group", { name: "情绪（可选）" }).waitFor();
      if (day < 32) assert.equal(await toast.count(), 0, `no eviction with ${day + 1} forms`);
    }
    await toast.waitFor();
    assert.equal(await page.getByRole("radiogroup", { name: "此时心情" }).locator("[aria-checked=true]").count(), 1, "the form on screen keeps its mood");
    await done(watched);
  } finally {
    await browser.close();
  }
});

test("a moment whose image upload fails keeps its text; 重试 sends the same request id; a cleared thought edit writes nothing", async () => {
  const browser = await launch();
  try {
    const watched = await openPresent(browser.context);
    const { page } = watched;
    await page.evaluate(() => {
      let failed = false;
      window.__fail = (command) => command === "add_attachment" && !failed && (failed = true);
    });
    await page.getByRole("textbox", { name: "写下这个瞬间" }).fill("窗外的晚霞");
    await page.getByTestId("moment-file").setInputFiles({ name: "sky.png", mimeType: "image/png", buffer: PNG_1PX });
    await page.getByText("sky.png").waitFor();
    await page.getByRole("button", { name: "记下", exact: true }).click();
    await page.getByText("图片没能存好，文字已经保存。").waitFor();
    assert.equal(await page.locator(".tw-present-moment__text").textContent(), "窗外的晚霞");
    assert.equal(await page.getByRole("textbox", { name: "写下这个瞬间" }).inputValue(), "", "the composer emptied");

    await page.getByRole("alert").getByRole("button", { name: "重试" }).click();
    await page.getByRole("img", { name: "瞬间的照片" }).waitFor();
    const adds = await calls(page, "add_attachment");
    assert.equal(adds.length, 2);
    assert.equal(adds[0].input.clientRequestId, adds[1].input.clientRequestId);
    assert.equal(adds[1].input.source.fileName, "sky.png");

    // A thought: Enter saves it; clearing its text in the edit and pressing Enter closes the edit unchanged;
    // deleting offers 撤销, which brings it back.
    const composer = page.getByRole("textbox", { name: "记下一个想法" });
    await composer.fill("  散步时想到的  ");
    await composer.press("Enter");
    const note = page.locator(".tw-present-note");
    await note.getByText("散步时想到的").waitFor();
    assert.equal(await composer.inputValue(), "");
    await note.getByRole("button", { name: "编辑这条想法" }).click();
    const edit = page.getByRole("textbox", { name: "编辑想法" });
    await edit.fill("");
    await edit.press("Enter");
    await edit.waitFor({ state: "detached" });
    await note.getByText("散步时想到的").waitFor();
    assert.equal((await calls(page, "update_entry")).length, 0, "a cleared edit writes nothing");
    await note.getByRole("button", { name: "删除这条想法" }).click();
    await note.waitFor({ state: "detached" });
    await page.locator(".tw-toast").getByRole("button", { name: "撤销" }).click();
    await note.getByText("散步时想到的").waitFor();

    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => {
        document.documentElement.setAttribute("data-theme", t);
        document.querySelector(".tw-page__scroll")?.scrollTo(0, 0);
        document.activeElement?.blur();
      }, theme);
      await page.screenshot({ path: join(shots, `present-chromium-${theme}.png`) });
    }
    await done(watched);
  } finally {
    await browser.close();
  }
});

test("a photo alone makes a moment; inputs and the editor show focus; an error toast leaves with its page", async () => {
  const browser = await launch();
  try {
    const watched = await openPresent(browser.context);
    const { page } = watched;
    await page.getByTestId("moment-file").setInputFiles({ name: "only.png", mimeType: "image/png", buffer: PNG_1PX });
    await page.getByText("only.png").waitFor();
    await page.getByRole("button", { name: "记下", exact: true }).click();
    await page.getByRole("img", { name: "瞬间的照片" }).waitFor();
    const [created] = await calls(page, "create_entry");
    assert.equal(created.input.body, "");
    assert.equal(await page.getByText("这个瞬间没能存下").count(), 0);

    // Each of these draws a ring or an outline of the focus colour when it holds focus.
    const ring = (locator) =>
      locator.evaluate((el) => {
        const style = getComputedStyle(el);
        return style.boxShadow !== "none" || (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0);
      });
    for (const target of [page.getByRole("textbox", { name: "记下一个想法" }), page.getByRole("textbox", { name: "写下这个瞬间" }), editor(page)]) {
      await target.click();
      assert.equal(await ring(target), true, `focus shows on ${await target.getAttribute("aria-label")}`);
    }

    // An error toast of this page stays while the person is here and goes when they leave.
    await page.evaluate(() => (window.__fail = (command) => command === "create_entry"));
    const composer = page.getByRole("textbox", { name: "记下一个想法" });
    await composer.fill("会失败的想法");
    await composer.press("Enter");
    const toast = page.locator(".tw-toast", { hasText: "这条想法没能存下" });
    await toast.waitFor();
    await page.evaluate(() => (window.__fail = null));
    await page.getByRole("link", { name: "过去" }).click();
    await page.getByRole("heading", { level: 1, name: "过去" }).waitFor();
    await toast.waitFor({ state: "detached" });
    await done(watched);
  } finally {
    await browser.close();
  }
});

test("coming back to the page shows its journal (in the editor it left) and the day's moods at once, then what changed meanwhile", async () => {
  const browser = await launch({ contextOptions: { timezoneId: "Asia/Shanghai" } });
  try {
    const watched = await openPresent(browser.context);
    const { page } = watched;
    const call = (command, args) => page.evaluate(([c, a]) => window.__TW_MOCK__.call(c, a), [command, args]);
    await typeInto(page, "早上的第一句话");
    await journalStatus(page).filter({ hasText: "已保存" }).waitFor();
    await page.getByRole("radiogroup", { name: "此时心情" }).getByRole("radio", { name: "不错" }).click();
    await page.getByRole("button", { name: "记下此时心情" }).click();
    await page.getByLabel("记下一个想法").fill("先留下的想法");
    await page.getByRole("button", { name: "记下这个想法" }).click();
    await page.getByText("先留下的想法").waitFor();
    await page.locator(".tw-present-mood-row").first().waitFor();

    const leave = async () => {
      await page.evaluate(() => (document.querySelector("[aria-label='今日日记正文']").twVisit = true));
      await page.evaluate(() => (location.hash = "#/settings"));
      await page.getByRole("heading", { level: 1, name: "设置" }).waitFor();
    };
    await leave();
    await call("create_entry", { input: { kind: "thought", body: "别处写下的想法" } });
    // The page's first drawing holds the journal and the moods it showed before; no skeleton stands in for them.
    const first = page.evaluate(() => new Promise((done) => {
      const seen = new MutationObserver(() => {
        const route = document.querySelector('.tw-shell__main[data-route-path="/present"]');
        if (!route?.querySelector(".tw-present")) return;
        seen.disconnect();
        done({
          skeletons: route.querySelectorAll(".tw-present-journal .tw-skeleton, [aria-labelledby=present-mood-title] .tw-skeleton").length,
          journal: route.querySelector("[aria-label='今日日记正文']")?.textContent ?? null,
          sameEditor: route.querySelector("[aria-label='今日日记正文']")?.twVisit === true,
          mood: route.querySelectorAll(".tw-present-mood-row").length > 0,
        });
      });
      seen.observe(document.body, { childList: true, subtree: true });
    }));
    await page.evaluate(() => (location.hash = "#/present"));
    assert.deepEqual(await first, { skeletons: 0, journal: "早上的第一句话", mood: true, sameEditor: true });
    await page.getByText("先留下的想法").waitFor();
    await page.getByText("别处写下的想法").waitFor();

    // The kept editor goes on where it was: typed words are saved after the text it held.
    await typeInto(page, "，接着写");
    await journalStatus(page).filter({ hasText: "已保存" }).waitFor();
    const day = await page.evaluate(() => window.__calls.find(([c]) => c === "get_or_create_journal")[1]);
    const stored = await call("get_or_create_journal", day);
    assert.match(stored.body, /早上的第一句话，接着写/);

    // Another window changed the page meanwhile: the page shows that text in a new editor, not the kept one.
    await leave();
    const theirs = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "另一个窗口写的" }] }] };
    await call("update_entry", { id: stored.id, expectedRevision: stored.revision, patch: { body: JSON.stringify(theirs), bodyFormat: "prosemirror" } });
    await page.evaluate(() => (location.hash = "#/present"));
    await page.waitForFunction(() => document.querySelector("[aria-label='今日日记正文']")?.textContent === "另一个窗口写的");
    assert.equal(await editor(page).evaluate((el) => el.twVisit ?? false), false);
    await done(watched);
  } finally {
    await browser.close();
  }
});
