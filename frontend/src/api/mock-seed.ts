// The demo journal of the browser imitation, written through the commands themselves so that every rule of
// the real program holds for it: past entries, today's page with two moods and a thought, a dream with a
// goal of two plan steps, and a letter sealed for a year.
import type { Entry } from "./types";

type Call = (command: string, args: Record<string, unknown>) => Promise<unknown>;

const DAY = 86400000;

const doc = (...paragraphs: string[]) =>
  JSON.stringify({
    type: "doc",
    content: paragraphs.map((text) => ({ type: "paragraph", content: [{ type: "text", text }] })),
  });

function localDate(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export async function seedJournal(call: Call, now: number): Promise<void> {
  const create = (input: Record<string, unknown>) => call("create_entry", { input }) as Promise<Entry>;
  await create({
    kind: "memory",
    title: "外婆家的夏天",
    body: "院子里的葡萄架，午后的蝉鸣，还有外婆做的绿豆汤。",
    occurredAt: now - 20 * 365 * DAY,
    occurredPrecision: "year",
    tags: ["家人", "童年"],
    meta: { people: ["外婆"], place: "乡下" },
  });
  await create({
    kind: "experience",
    title: "第一次独自旅行",
    body: "一个人坐夜车去了海边，看到了日出。",
    occurredAt: now - 400 * DAY,
    endedAt: now - 397 * DAY,
    occurredPrecision: "day",
    tags: ["旅行"],
    meta: { place: "海边" },
  });
  await create({
    kind: "decision",
    title: "换一份离家近的工作",
    body: "通勤太耗时间，想把时间留给自己。",
    occurredAt: now - 120 * DAY,
    occurredPrecision: "day",
    tags: ["工作"],
    meta: { options: ["留下", "换工作"], expectation: "每天多出两小时", outcome: "每天能走路上班了", outcomeAt: now - 30 * DAY },
  });
  const tzOffsetMinutes = -new Date(now).getTimezoneOffset();
  const page = (await call("get_or_create_journal", { input: { localDate: localDate(now), tzOffsetMinutes } })) as Entry;
  await call("update_entry", {
    id: page.id,
    expectedRevision: page.revision,
    patch: { body: doc("早上去公园跑了一圈，空气很好。", "下午把书架整理了一遍。"), tags: ["日常", "运动"], meta: { weather: "晴" } },
  });
  // Today's moments fall between local midnight and now, whatever the hour.
  const midnight = new Date(now).setHours(0, 0, 0, 0);
  const today = (share: number) => Math.round(midnight + (now - midnight) * share);
  await create({ kind: "mood", mood: 4, title: "清晨", occurredAt: today(0.25), parentId: page.id, meta: { emotions: ["平静"] } });
  await create({ kind: "mood", mood: 5, title: "午后", occurredAt: today(0.75), parentId: page.id, meta: { emotions: ["开心"] } });
  await create({ kind: "thought", title: "慢一点也没关系", body: "把每件小事做好，本身就是一种前进。", occurredAt: today(0.9) });
  const dream = await create({ kind: "dream", title: "去看一次极光", body: "在冰岛的冬夜里等待天空亮起来。", tags: ["旅行"] });
  const goal = await create({ kind: "goal", title: "攒够旅行的钱", parentId: dream.id });
  const withStep = (await call("add_plan_step", { input: { goalId: goal.id, title: "每月存下一笔钱", expectedRevision: goal.revision } })) as Entry;
  const twoSteps = (await call("add_plan_step", { input: { goalId: goal.id, title: "查好签证和机票", expectedRevision: withStep.revision } })) as Entry;
  const firstStep = twoSteps.steps[0];
  if (firstStep) await call("update_plan_step", { id: firstStep.id, patch: { doneAt: now - DAY }, expectedRevision: twoSteps.revision });
  await create({
    kind: "letter",
    title: "写给一年后的自己",
    body: "希望那时的你，依然记得今天的决心。",
    status: "sealed",
    unlockAt: now + 365 * DAY,
  });
}
