// The future page's dreams and goals in Chromium against the imitation, with the browser's clock set here:
// a dream saved twice at once is made once, equal step positions are renumbered when a step moves past
// another, the completion offer comes, stays and goes for good, a move that fails halfway is undone, a goal
// changed from outside refuses what was asked before the re-read, and other addresses go back to /future.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { readPolicy, requiredEnv, servePageForSuite, recordCalls, openMockedPage, recordedCalls, failCallsWhen } from "./harness.mjs";

const policy = readPolicy();
const dist = requiredEnv("TW_FRONTEND_BROWSER_DIST");
const shots = process.env.TW_SCREENSHOT_DIR;
const T0 = new Date("2026-12-12T10:00:00+08:00").getTime();

const server = servePageForSuite(dist, policy.policy, { shots });

async function open() {
  const opened = await openMockedPage(server, {
    profile: "tw-future-", timezoneId: "Asia/Shanghai", now: T0, viewport: { width: 1280, height: 900 },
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

/** A goal under a dream with steps at the given positions; answers the goal. */
async function makeGoal(call, titles, positions, page) {
  const dream = await call("create_entry", { input: { kind: "dream", title: "环游世界", body: "看看世界" } });
  let goal = await call("create_entry", { input: { kind: "goal", title: "去三个新国家", parentId: dream.id, body: "" } });
  for (const [i, title] of titles.entries()) {
    const input = { goalId: goal.id, title, expectedRevision: goal.revision };
    if (positions) input.position = positions[i];
    // Steps made a second apart, so equal positions keep the order they were made in.
    await page.evaluate((t) => window.__TW_MOCK__.setNow(t), T0 + i * 1000);
    goal = await call("add_plan_step", { input });
  }
  await page.evaluate(() => window.__TW_MOCK__.setNow(null));
  return goal;
}

const stepTitles = (page) => page.locator(".tw-future-steplist > li").evaluateAll((rows) => rows.map((r) => r.querySelector("[role=checkbox]").getAttribute("aria-label")));

test("overview: empty, a dream saved twice at once made once, a goal added first, other paths redirect", async () => {
  const b = await open();
  try {
    const { page, call, calls } = b;
    await page.getByText("还没有梦想").waitFor();
    await page.getByText("还没有写给未来的信").waitFor();

    await page.getByRole("button", { name: "写下梦想" }).click();
    const sheet = page.getByRole("dialog", { name: "写下一个梦想" });
    await sheet.getByLabel("梦想", { exact: true }).fill("  环游世界 ");
    await sheet.getByLabel("为什么想要它（可选）").fill("想看看这个世界");
    // Enter in the form and the button, in one go: one save.
    await sheet.getByLabel("梦想", { exact: true }).evaluate((input) => {
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      [...document.querySelectorAll("[role=dialog] button")].find((b) => b.textContent === "保存").click();
    });
    const card = page.getByRole("article", { name: "梦想：环游世界" });
    await card.waitFor();
    await sheet.waitFor({ state: "detached" });
    const creates = (await calls("create_entry")).filter((a) => a.input.kind === "dream");
    assert.ok(creates.length >= 1 && creates.every((a) => a.input.clientRequestId === creates[0].input.clientRequestId));
    const dreams = await call("list_entries", { query: { kinds: ["dream"] } });
    assert.equal(dreams.items.length, 1, "one dream");
    assert.equal(dreams.items[0].title, "环游世界");
    await card.getByText("还没有目标。把它拆成一个能开始的小目标吧。").waitFor();

    // Two goals: the newer one first; Escape clears the draft.
    for (const title of ["学会潜水", "去冰岛看极光"]) {
      await card.getByRole("button", { name: "添加目标" }).click();
      await card.getByLabel("新目标").fill(title);
      await card.getByLabel("新目标").press("Enter");
      await card.getByRole("button", { name: title }).waitFor();
      await card.getByLabel("新目标").waitFor({ state: "detached" });
    }
    const rows = await card.locator(".tw-future-goal__title").allInnerTexts();
    assert.deepEqual(rows, ["去冰岛看极光", "学会潜水"]);
    await card.getByRole("button", { name: "添加目标" }).click();
    await card.getByLabel("新目标").fill("不要了");
    await card.getByLabel("新目标").press("Escape");
    await card.getByLabel("新目标").waitFor({ state: "detached" });

    // Editing the dream: unchanged closes without a call.
    const updatesBefore = (await calls("update_entry")).length;
    await card.getByRole("button", { name: "编辑梦想：环游世界" }).click();
    const edit = page.getByRole("dialog", { name: "编辑梦想" });
    await edit.getByRole("button", { name: "保存" }).click();
    await edit.waitFor({ state: "detached" });
    assert.equal((await calls("update_entry")).length, updatesBefore);

    await shot(page, "overview");

    for (const path of ["#/future/nonsense", "#/future/goals", "#/future/letters/x/y"]) {
      await go(page, path);
      await page.waitForFunction(() => location.hash === "#/future");
    }
    await go(page, "#/future/goals/no-such-goal");
    await page.getByText("这个目标没能打开").waitFor();
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("goal: equal positions renumbered on a move, ticking brings the offer, 先不用 keeps it away", async () => {
  const b = await open();
  try {
    const { page, call, calls } = b;
    const goal = await makeGoal(call, ["订机票", "办签证", "订酒店"], [0, 0, 0], page);
    await go(page, `#/future/goals/${goal.id}`);
    await page.getByRole("heading", { name: "去三个新国家" }).waitFor();
    assert.deepEqual(await stepTitles(page), ["订机票", "办签证", "订酒店"]);

    await page.getByRole("button", { name: "下移：订机票" }).click();
    await page.waitForFunction(() => document.querySelector(".tw-future-steplist > li [role=checkbox]")?.getAttribute("aria-label") === "办签证");
    assert.deepEqual(await stepTitles(page), ["办签证", "订机票", "订酒店"]);
    const stored = (await call("get_entry", { id: goal.id })).steps;
    const byTitle = Object.fromEntries(stored.map((s) => [s.title, s.position]));
    assert.deepEqual(byTitle, { 办签证: 0, 订机票: 1, 订酒店: 2 }, "renumbered 0..n-1");
    const moves = await calls("update_plan_step");
    assert.deepEqual(moves.map((m) => m.patch), [{ position: 1 }, { position: 2 }], "only the steps whose position differs");
    assert.equal(moves[1].expectedRevision, moves[0].expectedRevision + 1, "each on the revision the previous answered");

    // Distinct positions swap.
    await page.getByRole("button", { name: "上移：订酒店" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".tw-future-steplist > li [role=checkbox]")[1]?.getAttribute("aria-label") === "订酒店");
    assert.deepEqual((await calls("update_plan_step")).slice(2).map((m) => m.patch), [{ position: 1 }, { position: 2 }]);
    assert.equal(await page.getByRole("button", { name: "上移：办签证" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "下移：订机票" }).isDisabled(), true);

    const offer = page.getByText("步骤都完成了。要不要把这个目标标为完成？");
    for (const title of ["办签证", "订酒店", "订机票"]) {
      await page.getByRole("checkbox", { name: title }).click();
      await page.waitForFunction((t) => document.querySelector(`[role=checkbox][aria-label="${t}"]`)?.getAttribute("aria-checked") === "true", title);
    }
    await offer.waitFor();
    await page.getByRole("progressbar", { name: "目标进度" }).waitFor();
    assert.equal(await page.getByRole("progressbar", { name: "目标进度" }).getAttribute("aria-valuenow"), "3");
    await shot(page, "goal-offer");

    // Off and on again while the offer stands: it stays.
    await page.getByRole("checkbox", { name: "订酒店" }).click();
    await offer.waitFor({ state: "detached" });
    await page.getByRole("checkbox", { name: "订酒店" }).click();
    await offer.waitFor();

    await page.getByRole("button", { name: "先不用" }).click();
    await offer.waitFor({ state: "detached" });
    await page.getByRole("checkbox", { name: "订酒店" }).click();
    await page.waitForFunction(() => document.querySelector('[role=checkbox][aria-label="订酒店"]')?.getAttribute("aria-checked") === "false");
    await page.getByRole("checkbox", { name: "订酒店" }).click();
    await page.waitForFunction(() => document.querySelector('[role=checkbox][aria-label="订酒店"]')?.getAttribute("aria-checked") === "true");
    await page.reload();
    await page.getByRole("heading", { name: "去三个新国家" }).waitFor();
    await page.getByRole("checkbox", { name: "订酒店" }).click();
    await page.getByRole("checkbox", { name: "订酒店" }).click();
    await page.waitForFunction(() => document.querySelector('[role=checkbox][aria-label="订酒店"]')?.getAttribute("aria-checked") === "true");
    assert.equal(await offer.count(), 0, "dismissed for good");

    // Marking it done from the header, then back.
    await page.getByRole("button", { name: "标为完成" }).click();
    await page.getByRole("button", { name: "改回进行中" }).waitFor();
    assert.equal((await call("get_entry", { id: goal.id })).status, "done");

    // Title, a step edited with Enter, one added, one removed.
    const titleInput = page.getByLabel("目标", { exact: true });
    await titleInput.fill("去四个新国家");
    await titleInput.press("Enter");
    await page.getByRole("heading", { name: "去四个新国家" }).waitFor();
    await page.getByRole("button", { name: "编辑：订机票" }).click();
    await page.getByLabel("编辑步骤").fill("订往返机票");
    await page.getByLabel("编辑步骤").press("Enter");
    await page.getByRole("checkbox", { name: "订往返机票" }).waitFor();
    await page.getByLabel("新步骤").fill("换外币");
    await page.getByLabel("新步骤").press("Enter");
    await page.getByRole("checkbox", { name: "换外币" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "新步骤");
    await page.getByRole("button", { name: "删除：办签证" }).click();
    await page.getByRole("checkbox", { name: "办签证" }).waitFor({ state: "detached" });
    assert.deepEqual(await stepTitles(page), ["订酒店", "订往返机票", "换外币"]);
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});

test("a move that fails halfway is undone; when neither undo nor a re-read works the page says so", async () => {
  const b = await open();
  try {
    const { page, call, calls, failWhen } = b;
    const goal = await makeGoal(call, ["一", "二", "三"], [5, 5, 5], page);
    await go(page, `#/future/goals/${goal.id}`);
    await page.getByRole("checkbox", { name: "一" }).waitFor();

    // The second position update fails: the first is put back.
    await failWhen('return command === "update_plan_step" && n === 2;');
    await page.getByRole("button", { name: "下移：一" }).click();
    await page.getByText("步骤没能移动").waitFor();
    const sent = (await calls("update_plan_step")).map((c) => c.patch.position);
    assert.deepEqual(sent, [0, 1, 5], "the finished update undone to its old position");
    const positions = (await call("get_entry", { id: goal.id })).steps.map((s) => [s.title, s.position]);
    assert.deepEqual(positions, [["一", 5], ["二", 5], ["三", 5]]);
    assert.deepEqual(await stepTitles(page), ["一", "二", "三"]);

    // Now the undo and the re-read fail too.
    await failWhen('return (command === "update_plan_step" && n > 4) || command === "get_entry";');
    await page.getByRole("button", { name: "下移：一" }).click();
    const banner = page.getByText("刚才的改动没能确认保存结果，这里显示的可能不是最新的内容。");
    await banner.waitFor();
    await page.getByRole("button", { name: "重新读取" }).click();
    await page.getByText("还是没能读到这个目标").waitFor();
    await failWhen(null);
    await page.getByRole("button", { name: "重新读取" }).click();
    await banner.waitFor({ state: "detached" });
    assert.deepEqual(await stepTitles(page), ["二", "一", "三"], "what the journal holds");
    b.problems.splice(0);
  } finally {
    await b.close();
  }
});

test("a goal changed in another window: the move's CONFLICT re-reads with a banner; earlier asks refused, later ones written", async () => {
  const b = await open();
  try {
    const { page, call, calls } = b;
    const goal = await makeGoal(call, ["甲", "乙"], undefined, page);
    await go(page, `#/future/goals/${goal.id}`);
    await page.getByRole("checkbox", { name: "甲" }).waitFor();

    // Another window renames the goal.
    await call("update_entry", { id: goal.id, expectedRevision: goal.revision, patch: { title: "别处改过的目标" } });
    // A move and a tick asked for in one go: the tick was asked before the re-read.
    await page.evaluate(() => {
      document.querySelector('[aria-label="下移：甲"]').click();
      document.querySelector('[role=checkbox][aria-label="乙"]').click();
    });
    await page.getByText("这个目标在别处也改过了，现在显示的是最新的内容。").waitFor();
    await page.getByRole("heading", { name: "别处改过的目标" }).waitFor();
    await page.getByText("步骤没能移动").waitFor();
    await page.getByText("没能保存，再试一次吧。").waitFor();
    const ticks = (await calls("update_plan_step")).filter((c) => "doneAt" in c.patch);
    assert.equal(ticks.length, 0, "the tick asked before the re-read was never sent");

    await page.getByRole("checkbox", { name: "乙" }).click();
    await page.waitForFunction(() => document.querySelector('[role=checkbox][aria-label="乙"]')?.getAttribute("aria-checked") === "true");
    await page.getByText("这个目标在别处也改过了").waitFor({ state: "detached" });
    const stored = await call("get_entry", { id: goal.id });
    assert.ok(stored.steps.find((s) => s.title === "乙").doneAt >= T0);
    assert.deepEqual(b.problems, []);
  } finally {
    await b.close();
  }
});
