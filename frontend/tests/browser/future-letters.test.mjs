// Letters to the future in Chromium against the imitation, with the browser's clock set here: the draft saves
// 700 ms after the last keystroke, today is refused as an opening day, a letter sealed until tomorrow counts
// down and turns openable at local midnight without a reload, then opens and takes replies; sealing waits for
// unconfirmed changes and draft conflicts; and what other windows do (open it, lock it again) shows here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { readPolicy, requiredEnv, servePageForSuite, recordCalls, openMockedPage, recordedCalls, failCallsWhen } from "./harness.mjs";

const policy = readPolicy();
const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
const shots = process.env.TW_SCREENSHOT_DIR;
const SECRET = "这是写给明天的秘密";

const server = servePageForSuite(dist, policy.policy, { shots });

async function open(time) {
  const opened = await openMockedPage(server, {
    profile: "tw-letters-", timezoneId: "Asia/Shanghai", now: time, viewport: { width: 1280, height: 900 },
    path: "/index.html#/future", initScripts: [[recordCalls]],
  });
  const calls = (command) => recordedCalls(opened.page, command);
  const failWhen = (body) => failCallsWhen(opened.page, body);
  return { ...opened, calls, failWhen };
}

async function shot(page, name) {
  if (!shots) return;
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(shots, `future-${name}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.removeAttribute("data-theme"));
}

const go = (page, path) => page.evaluate((p) => (location.hash = p), path);
const body = (page) => page.getByRole("textbox", { name: "信的正文" });
const pageHtml = (page) => page.evaluate(() => document.documentElement.outerHTML);
const at = (text) => new Date(text).getTime();

/** A letter draft made by another window; answers the entry. */
const draftLetter = (call, title, text) =>
  call("create_entry", {
    input: {
      kind: "letter", title, status: "draft", bodyFormat: "prosemirror",
      body: JSON.stringify({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] }),
    },
  });

test("a letter written, saved 700 ms after typing, sealed until tomorrow, openable at midnight without reload, opened and answered", async () => {
  const b = await open(at("2026-12-12T23:50:00+08:00"));
  try {
    const { page, call, calls } = b;
    await page.getByText("还没有写给未来的信").waitFor();
    await page.getByRole("button", { name: "写一封信" }).click();
    await page.waitForFunction(() => location.hash.startsWith("#/future/letters/"));
    const id = decodeURIComponent((await page.evaluate(() => location.hash)).split("/").pop());
    const title = page.getByLabel("信的标题");
    await title.waitFor();
    await body(page).waitFor();
    assert.equal(await page.getByText("草稿 · 自动保存").count(), 1);

    // Every save comes 700 ms or more after the last keystroke before it (the page's clock, which the test set).
    await page.evaluate(() => document.addEventListener("input", () => window.__calls.push(["input", Date.now()]), true));
    await page.evaluate(() => window.__TW_MOCK__.hook((command, args) => window.__calls.push([command, args, Date.now()])));
    await title.fill("致明天的我");
    await body(page).click();
    await page.keyboard.insertText(SECRET);
    await page.waitForFunction((s) => window.__calls.some(([c, a]) => c === "update_entry" && a.patch.body?.includes(s)), SECRET);
    const timeline = await page.evaluate(() => window.__calls.filter(([c]) => c === "input" || c === "update_entry"));
    let lastInput = null;
    for (const [c, a, t] of timeline) {
      if (c === "input") lastInput = a;
      else assert.ok(t - lastInput >= 700, `a save ${t - lastInput} ms after the last keystroke`);
    }
    const saved = timeline.filter(([c]) => c === "update_entry").map(([, a]) => a);
    assert.equal(saved.at(-1).patch.bodyFormat, "prosemirror");
    assert.equal((await call("get_entry", { id })).title, "致明天的我");
    await page.getByText("已保存", { exact: true }).waitFor();

    // Today is refused; tomorrow seals.
    await page.getByRole("button", { name: "封存" }).click();
    const sheet = page.getByRole("dialog", { name: "封存这封信" });
    const dayInput = sheet.getByLabel("开信日期");
    assert.equal(await dayInput.inputValue(), "2027-12-12", "a year from today by default");
    await dayInput.fill("2026-12-12");
    await sheet.getByRole("button", { name: "确认封存" }).click();
    await sheet.getByText("开信日期最早为明天。", { exact: true }).waitFor();
    assert.equal((await calls("update_entry")).filter((a) => a.patch.status === "sealed").length, 0);
    await dayInput.fill("2026-12-13");
    await sheet.getByRole("button", { name: "确认封存" }).click();
    await page.getByText("2026年12月13日 0 点之后才能拆开。").waitFor();
    await sheet.waitFor({ state: "detached" });
    const sealing = (await calls("update_entry")).find((a) => a.patch.status === "sealed");
    assert.equal(sealing.patch.unlockAt, at("2026-12-13T00:00:00+08:00"), "local midnight of the opening day");

    await page.getByText("今晚 0 点后可以拆开").waitFor();
    await page.getByText("2026年12月13日 0 点开启。在那之前，它只属于未来。").waitFor();
    assert.ok(!(await pageHtml(page)).includes(SECRET), "no sealed text in the page");
    await shot(page, "letter-sealed");

    // The overview row tells the same, without the text.
    await go(page, "#/future");
    await page.getByText("今晚 0 点后可以拆开 · 2026年12月13日 开启").waitFor();
    assert.ok(!(await pageHtml(page)).includes(SECRET));
    await shot(page, "overview-letters");
    await page.getByRole("button", { name: /致明天的我/ }).click();
    await page.getByText("今晚 0 点后可以拆开").waitFor();

    // Midnight passes on the same page.
    await page.evaluate(() => (window.__sameDocument = true));
    await page.clock.fastForward(at("2026-12-12T23:59:57+08:00") - (await page.evaluate(() => Date.now())));
    await page.getByText("今晚 0 点后可以拆开").waitFor();
    await page.getByText("到开信的日子了", { exact: true }).waitFor();
    await page.getByText("这封信等到了 2026年12月13日。准备好了，就拆开它。").waitFor();
    assert.equal(await page.evaluate(() => window.__sameDocument), true, "no reload");

    await page.getByRole("button", { name: "拆开这封信" }).click();
    const letter = page.getByRole("article", { name: "原信" });
    await letter.getByText(SECRET).waitFor();
    await letter.getByText("写于 2026年12月12日 · 拆开于 2026年12月13日").waitFor();
    await page.getByText("已拆开", { exact: true }).waitFor();

    // Replies: one written, then edited.
    const reply = page.getByLabel("写一段回信");
    assert.equal(await reply.getAttribute("placeholder"), "读完了，想对写信时的自己说些什么？");
    await reply.fill("谢谢当时的自己");
    await page.getByRole("button", { name: "保存回信" }).click();
    await page.getByText("谢谢当时的自己").waitFor();
    assert.equal(await page.getByLabel("写一段回信").getAttribute("placeholder"), "还想再说点什么？");
    const replies = await call("get_entry", { id });
    assert.deepEqual(replies.children.map((c) => c.kind), ["reflection"]);
    await page.getByRole("button", { name: "编辑这段回信" }).click();
    await page.getByLabel("编辑回信").fill("谢谢当时勇敢的自己");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await page.getByText("谢谢当时勇敢的自己").waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent?.includes("编辑这段回信"));
    await shot(page, "letter-opened");
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("sealing waits for a title whose save failed, and for a draft conflict to be settled", async () => {
  const b = await open(at("2026-12-12T10:00:00+08:00"));
  try {
    const { page, call, calls, failWhen } = b;
    const made = await draftLetter(call, "旧标题", "原来的正文");
    await go(page, `#/future/letters/${made.id}`);
    const title = page.getByLabel("信的标题");
    await title.waitFor();
    assert.equal(await title.inputValue(), "旧标题");
    await body(page).getByText("原来的正文").waitFor();

    await failWhen('return command === "update_entry" && "title" in args.patch;');
    await title.fill("新标题");
    await page.getByText("没能保存", { exact: true }).waitFor();
    await page.getByRole("button", { name: "封存" }).click();
    const sheet = page.getByRole("dialog", { name: "封存这封信" });
    await sheet.getByRole("button", { name: "确认封存" }).click();
    await sheet.getByText("草稿还有修改没保存好，先等它保存完再封存。").waitFor();
    assert.equal((await calls("update_entry")).filter((a) => a.patch.status === "sealed").length, 0, "never sent");
    await sheet.getByRole("button", { name: "再想想" }).click();
    await sheet.waitFor({ state: "detached" });

    await failWhen(null);
    await page.getByRole("button", { name: "重试" }).click();
    await page.getByText("已保存", { exact: true }).waitFor();
    assert.equal((await call("get_entry", { id: made.id })).title, "新标题");

    // Another window changes the draft while this one types: the save meets a CONFLICT.
    const stored = await call("get_entry", { id: made.id });
    await call("update_entry", { id: made.id, expectedRevision: stored.revision, patch: { title: "另一个窗口的标题" } });
    await title.fill("我这边的标题");
    const banner = page.getByText("这封信在另一个窗口里也改过了。要保留哪一份？");
    await banner.waitFor();
    await page.getByText("有冲突", { exact: true }).waitFor();
    await page.getByRole("button", { name: "封存" }).click();
    await sheet.getByRole("button", { name: "确认封存" }).click();
    await sheet.getByText("草稿还有冲突未处理，请先选择要保留的版本。").waitFor();
    await sheet.getByRole("button", { name: "再想想" }).click();
    await page.getByRole("button", { name: "保留我刚写的" }).click();
    await banner.waitFor({ state: "detached" });
    await page.getByText("已保存", { exact: true }).waitFor();
    assert.equal((await call("get_entry", { id: made.id })).title, "我这边的标题");

    // Taking the other one instead puts the stored text back in the editor.
    const again = await call("get_entry", { id: made.id });
    await call("update_entry", { id: made.id, expectedRevision: again.revision, patch: { title: "最终的标题" } });
    await title.fill("不要的标题");
    await banner.waitFor();
    await page.getByRole("button", { name: "用另一份" }).click();
    await banner.waitFor({ state: "detached" });
    assert.equal(await title.inputValue(), "最终的标题");

    await page.getByRole("button", { name: "封存" }).click();
    await sheet.getByRole("button", { name: "确认封存" }).click();
    await page.getByText("2027年12月12日 0 点开启。在那之前，它只属于未来。").waitFor();
    assert.equal((await call("get_entry", { id: made.id })).title, "最终的标题");
    b.problems.splice(0);
  } finally {
    await b.close();
  }
});

test("a letter opened in a second window turns the draft editor into the opened letter on focus and drops unsaved text", async () => {
  const T = at("2026-12-12T10:00:00+08:00");
  const b = await open(T);
  try {
    const { page, call, calls } = b;
    const made = await draftLetter(call, "给半年后的我", "第一段");
    await go(page, `#/future/letters/${made.id}`);
    await body(page).getByText("第一段").waitFor();

    await page.clock.pauseAt(T + 60000);
    await body(page).click();
    await page.keyboard.press("End");
    await page.keyboard.insertText("还没保存的字");
    // The other window seals it to open half a second later, and opens it then.
    await call("update_entry", { id: made.id, expectedRevision: made.revision, patch: { status: "sealed", unlockAt: T + 60500 } });
    await page.clock.runFor(600);
    await call("open_letter", { id: made.id });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    const letter = page.getByRole("article", { name: "原信" });
    await letter.getByText("第一段").waitFor();
    await page.clock.runFor(2000);
    await page.clock.resume();
    const typed = (await calls("update_entry")).filter((a) => "body" in a.patch);
    assert.deepEqual(typed, [], "the unsaved text was dropped, not sent");
    assert.ok(!(await pageHtml(page)).includes("还没保存的字"));
    assert.equal(await page.getByLabel("信的标题").count(), 0);
    b.problems.splice(0);
  } finally {
    await b.close();
  }
});

test("a check that cannot read hides the letter until a re-check; a reply to a letter locked again shows the sealed card; a missing letter", async () => {
  const T = at("2026-12-12T10:00:00+08:00");
  const b = await open(T);
  try {
    const { page, call, failWhen } = b;
    const made = await call("create_entry", {
      input: { kind: "letter", title: "一分钟后的信", body: "很短的一封信", status: "sealed", unlockAt: T + 60000 },
    });
    await go(page, `#/future/letters/${made.id}`);
    // A minute is not a day.
    await page.getByText("还有不到 1 小时").waitFor();
    await shot(page, "letter-within-the-hour");
    assert.ok(!(await pageHtml(page)).includes("很短的一封信"));
    await page.clock.runFor(61000);
    await page.getByRole("button", { name: "拆开这封信" }).click();
    await page.getByRole("article", { name: "原信" }).getByText("很短的一封信").waitFor();

    // A check that cannot read the letter keeps its content hidden until a re-check reads it.
    await failWhen('return command === "get_entry";');
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.getByText("正在确认这封信的状态…").waitFor();
    assert.ok(!(await pageHtml(page)).includes("很短的一封信"));
    await page.getByRole("button", { name: "重新检查" }).click();
    await page.getByText("暂时没能确认这封信的状态").waitFor();
    await failWhen(null);
    await page.getByRole("button", { name: "重新检查" }).click();
    await page.getByRole("article", { name: "原信" }).getByText("很短的一封信").waitFor();

    await failWhen(`if (command === "create_entry" && args.input.kind === "reflection") window.__TW_MOCK__.setNow(${T}); return false;`);
    await page.getByLabel("写一段回信").fill("来不及说的话");
    await page.getByRole("button", { name: "保存回信" }).click();
    await page.getByText("回信没能保存").waitFor();
    await page.getByRole("article", { name: "原信" }).waitFor({ state: "detached" });
    await page.getByText(/0 点开启。在那之前，它只属于未来。/).waitFor();
    assert.ok(!(await pageHtml(page)).includes("很短的一封信"), "the locked letter's text left the page");

    await go(page, "#/future/letters/no-such-letter");
    await page.getByText("这封信没能打开").waitFor();
    b.problems.splice(0);
  } finally {
    await b.close();
  }
});

test("写一封信 left without a word keeps no letter, even when the page went away while it was open, removed only by the device that made it; one typed into stays", async () => {
  const b = await open(at("2026-12-12T10:00:00+08:00"));
  try {
    const { page, call } = b;
    const letters = async (deleted = false) => (await call("list_entries", { query: { kinds: ["letter"], deleted } })).items;
    const write = async () => {
      await page.getByRole("button", { name: "写一封信" }).click();
      await page.waitForFunction(() => location.hash.startsWith("#/future/letters/"));
      await page.getByLabel("信的标题").waitFor();
    };
    await page.getByText("还没有写给未来的信").waitFor();
    await write();
    await page.getByRole("button", { name: "回到未来" }).click();
    await page.getByText("还没有写给未来的信").waitFor();
    await page.waitForFunction(async () => (await window.__TW_MOCK__.call("list_entries", { query: { kinds: ["letter"] } })).items.length === 0);
    assert.deepEqual(await letters(true), [], "nothing waits in the trash either");

    // The page goes away while the blank letter is open (its window closed): the next start removes it.
    await write();
    await page.reload();
    await go(page, "#/future");
    await page.getByText("还没有写给未来的信").waitFor();
    // Removed for good: neither among the letters nor in the trash.
    await page.waitForFunction(async () => {
      const list = (deleted) => window.__TW_MOCK__.call("list_entries", { query: { kinds: ["letter"], deleted } });
      return (await list(false)).items.length === 0 && (await list(true)).items.length === 0;
    });

    // Sync carries the letter and its mark to another device while the device that made it still holds it open:
    // only the device that made it removes it. Each device is named by its journal's "deviceId".
    const device = (id) => call("set_setting", { key: "deviceId", value: id });
    await device("device-a");
    await write();
    const made = (await letters())[0].id;
    await device("device-b");
    await page.reload();
    await go(page, "#/future");
    // The column shows the letters once the cleanup has been asked for; a list read after it sees its outcome.
    await page.locator(".tw-future-letter, .tw-future .tw-empty").first().waitFor();
    assert.deepEqual((await letters()).map((l) => l.id), [made], "another device keeps a blank letter it did not make");
    await device("device-a");
    await page.reload();
    await go(page, "#/future");
    await page.getByText("还没有写给未来的信").waitFor();
    await page.waitForFunction(async () => (await window.__TW_MOCK__.call("list_entries", { query: { kinds: ["letter"] } })).items.length === 0);

    await write();
    await page.getByLabel("信的标题").fill("留下的信");
    await page.getByRole("button", { name: "回到未来" }).click();
    await page.getByRole("button", { name: /留下的信/ }).waitFor();
    assert.deepEqual((await letters()).map((l) => l.title), ["留下的信"]);
    await page.reload();
    await go(page, "#/future");
    await page.getByRole("button", { name: /留下的信/ }).waitFor();
    assert.deepEqual((await letters()).map((l) => l.title), ["留下的信"], "a letter typed into stays after a restart");
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});
