// Plan steps of goals: each change raises the goal's revision and answers the goal.
import type { Entry } from "../types";
import { type Args, given, jsonArg, optionalJsonArg, optionalRevision, readRecord, textArg } from "./args";
import { conflict, invalid, notFound } from "./errors";
import { buildEntry, goalSteps, nextUpdatedAt, untrashedEntry } from "./records";
import { type MockEntry, type MockState, type MockStep, type MockStore, uuidV7 } from "./state";
import { trimWhiteSpace } from "./text";

const NEW_PLAN_STEP = {
  name: "struct NewPlanStep",
  fields: [
    { key: "goalId", type: "string", required: true }, { key: "title", type: "string", required: true },
    { key: "dueAt", type: "int" }, { key: "position", type: "number" }, { key: "expectedRevision", type: "revision" },
  ],
} as const;

const PLAN_STEP_PATCH = {
  name: "struct PlanStepPatch",
  array: "atMost",
  fields: [
    { key: "title", type: "string", noNull: true }, { key: "doneAt", type: "int" }, { key: "dueAt", type: "int" },
    { key: "position", type: "number", noNull: true },
  ],
} as const;

function checkGoal(state: MockState, goalId: string, expected: number | null): MockEntry {
  const goal = untrashedEntry(state, goalId);
  if (goal.kind !== "goal") throw invalid("plan steps belong to goals only");
  if (expected !== null && goal.revision !== expected) throw conflict(`goal revision is ${goal.revision}, expected ${expected}`);
  return goal;
}

function loadStep(state: MockState, id: string, expected: number | null): { step: MockStep; goal: MockEntry } {
  const step = state.steps.find((s) => s.id === id);
  if (!step) throw notFound(`step ${id}`);
  return { step, goal: checkGoal(state, step.entryId, expected) };
}

function stepTitle(title: string): string {
  const trimmed = trimWhiteSpace(title);
  if (trimmed === "") throw invalid("empty step title");
  return trimmed;
}

function finitePosition(position: number): number {
  if (!Number.isFinite(position)) throw invalid("position must be a finite number");
  return position;
}

function bumpGoal(goal: MockEntry, now: number): void {
  goal.revision += 1;
  goal.updatedAt = nextUpdatedAt(goal.updatedAt, now);
}

export function addPlanStep(store: MockStore, args: Args): Entry {
  const input = readRecord(NEW_PLAN_STEP, jsonArg("add_plan_step", args, "input"));
  return store.change((state) => {
    const goal = checkGoal(state, input.goalId as string, given<number>(input, "expectedRevision") ?? null);
    const title = stepTitle(input.title as string);
    const given_position = given<number>(input, "position");
    const position =
      given_position !== undefined ? finitePosition(given_position) : Math.max(0, ...goalSteps(state, goal.id).map((s) => s.position)) + 1;
    const now = store.now();
    state.steps.push({
      id: uuidV7(now), entryId: goal.id, title, doneAt: null, dueAt: given<number>(input, "dueAt") ?? null, position,
      createdAt: now, updatedAt: now,
    });
    bumpGoal(goal, now);
    return buildEntry(state, goal, now);
  });
}

export function updatePlanStep(store: MockStore, args: Args): Entry {
  const id = textArg("update_plan_step", args, "id");
  const patchValue = jsonArg("update_plan_step", args, "patch");
  const expected = optionalRevision(optionalJsonArg(args, "expectedRevision"));
  const patch = readRecord(PLAN_STEP_PATCH, patchValue);
  return store.change((state) => {
    const now = store.now();
    const { step, goal } = loadStep(state, id, expected);
    if (Object.keys(patch).length === 0) return buildEntry(state, goal, now);
    const merged: MockStep = { ...step };
    if ("title" in patch) merged.title = stepTitle(patch.title as string);
    if ("doneAt" in patch) merged.doneAt = patch.doneAt as number | null;
    if ("dueAt" in patch) merged.dueAt = patch.dueAt as number | null;
    if ("position" in patch) merged.position = finitePosition(patch.position as number);
    merged.updatedAt = nextUpdatedAt(step.updatedAt, now);
    Object.assign(step, merged);
    bumpGoal(goal, now);
    return buildEntry(state, goal, now);
  });
}

export function deletePlanStep(store: MockStore, args: Args): Entry {
  const id = textArg("delete_plan_step", args, "id");
  const expected = optionalRevision(optionalJsonArg(args, "expectedRevision"));
  return store.change((state) => {
    const now = store.now();
    const { step, goal } = loadStep(state, id, expected);
    state.steps = state.steps.filter((s) => s !== step);
    bumpGoal(goal, now);
    return buildEntry(state, goal, now);
  });
}
