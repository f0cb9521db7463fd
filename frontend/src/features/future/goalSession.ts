// One open goal page: the goal with its steps, the standing offer to mark it
// done, and the last conflict. Every change runs through one serial runner as
// a library write of the generation the session was made in; a write asked
// for before a re-read brought a changed goal is refused, so nothing lands on
// top of a goal the user has not seen yet.
import {
  addPlanStep,
  asUserError,
  createStore,
  deletePlanStep,
  getLibraryState,
  readEntry,
  runLibraryWrite,
  updateEntry,
  updatePlanStepWith,
  UserError,
  type Store,
} from "../../api/libraryApi";
import type { Entry, PlanStep, PlanStepPatch, UpdateEntryPatch } from "../../api/types";
import { dismissGoalCompletion } from "../../app/preferences";

export interface GoalSessionState {
  goal: Entry;
  /** The goal revision for which the offer to mark the goal done stands. */
  completionRevision: number | null;
  conflict: UserError | null;
  /** A failed step move could neither be undone nor read again. */
  unsynced: boolean;
}

/** Not deleted, not done, and every one of at least one step ticked. */
export function isGoalComplete(goal: Entry): boolean {
  const p = goal.progress;
  return goal.deletedAt == null && goal.status !== "done" && p != null && p.total > 0 && p.done === p.total;
}

/** Steps by position, then creation time, then id. */
export function orderedSteps(steps: readonly PlanStep[]): PlanStep[] {
  return [...steps].sort(
    (a, b) => a.position - b.position || a.createdAt - b.createdAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
  );
}

export interface StepMove {
  id: string;
  position: number;
}

/**
 * The position updates that move the step at `index` by `delta`: a swap of two
 * distinct positions when that alone gives the wanted order, else every step
 * of the wanted order renumbered 0..n-1 where it differs. Empty at an edge.
 */
export function planStepMove(steps: readonly PlanStep[], index: number, delta: -1 | 1): StepMove[] {
  const ordered = orderedSteps(steps);
  const other = index + delta;
  if (index < 0 || index >= ordered.length || other < 0 || other >= ordered.length) return [];
  const wanted = [...ordered];
  [wanted[index], wanted[other]] = [wanted[other]!, wanted[index]!];
  const a = ordered[index]!;
  const b = ordered[other]!;
  if (a.position !== b.position) {
    const swapped = orderedSteps(
      ordered.map((s) => (s === a ? { ...s, position: b.position } : s === b ? { ...s, position: a.position } : s)),
    );
    if (swapped.every((s, i) => s.id === wanted[i]!.id)) {
      return [
        { id: a.id, position: b.position },
        { id: b.id, position: a.position },
      ];
    }
  }
  return wanted.flatMap((s, i) => (s.position === i ? [] : [{ id: s.id, position: i }]));
}

/** A refusal of the session itself: no re-read follows it. */
class SessionRefusal extends UserError {}
const conflictError = (message: string) => new SessionRefusal("CONFLICT", message);

export interface GoalSession {
  store: Store<GoalSessionState>;
  edit(patch: UpdateEntryPatch): Promise<Entry>;
  addStep(title: string, dueAt?: number | null): Promise<Entry>;
  editStep(stepId: string, patch: PlanStepPatch): Promise<Entry>;
  removeStep(stepId: string): Promise<Entry>;
  moveStep(index: number, delta: -1 | 1): Promise<Entry>;
  confirmCompletion(revision: number): Promise<Entry>;
  dismissCompletion(): void;
  refresh(): Promise<Entry>;
}

export function createGoalSession(initial: Entry): GoalSession {
  if (initial.kind !== "goal") throw new Error("Expected a goal");
  const generation = getLibraryState().generation;
  const store = createStore<GoalSessionState>({ goal: initial, completionRevision: null, conflict: null, unsynced: false });
  let queue: Promise<unknown> = Promise.resolve();
  let refreshCount = 0;
  let stale = false;
  let handledByMove: unknown = null;

  const goal = () => store.getState().goal;

  /** A reply of a write becomes the goal; the offer stands when the goal just became complete or one stood. */
  const applyWrite = (reply: Entry) => {
    const before = store.getState();
    const offer =
      isGoalComplete(reply) && (!isGoalComplete(before.goal) || before.completionRevision !== null) ? reply.revision : null;
    store.setState({ goal: reply, conflict: null, completionRevision: offer });
  };

  /** Reads the goal again: a changed revision (or a stale session) raises the refresh counter. */
  const reread = async (conflict: UserError | null): Promise<Entry> => {
    const fresh = await readEntry(initial.id);
    if (fresh.kind !== "goal") throw new UserError("NOT_FOUND", "Expected a goal");
    const before = store.getState();
    if (stale || fresh.revision !== before.goal.revision) refreshCount += 1;
    stale = false;
    const offer = before.completionRevision !== null && isGoalComplete(fresh) ? fresh.revision : null;
    store.setState({ goal: fresh, completionRevision: offer, unsynced: false, conflict });
    return fresh;
  };

  /** Runs `work` after every earlier write, refused when a re-read happened since it was asked for. */
  const write = <T>(work: () => Promise<T>): Promise<T> => {
    const requestedAt = refreshCount;
    const run = async (): Promise<T> => {
      if ((refreshCount !== requestedAt || stale)) throw conflictError("Review the refreshed goal before retrying");
      try {
        return await runLibraryWrite(() => work(), generation);
      } catch (error) {
        const failure = asUserError(error);
        const handled = failure instanceof SessionRefusal || handledByMove === failure;
        if (failure.code === "CONFLICT" && !handled) {
          stale = true;
          store.setState({ conflict: failure });
          await reread(failure).catch(() => undefined);
        }
        throw failure;
      }
    };
    const next = queue.then(run, run);
    queue = next.catch(() => undefined);
    return next;
  };

  const withReply = (call: () => Promise<Entry>) =>
    write(async () => {
      const reply = await call();
      applyWrite(reply);
      return reply;
    });

  const requireStep = (stepId: string) => {
    if (!goal().steps.some((s) => s.id === stepId)) throw new UserError("NOT_FOUND", "Step is not in this goal");
  };

  /** One position update inside this session's write (the caller's runner around the contract call). */
  const guard = (work: () => Promise<Entry>) =>
    runLibraryWrite(async (commit) => {
      const reply = await work();
      return commit(() => reply);
    }, generation);

  const move = async (index: number, delta: -1 | 1): Promise<Entry> => {
    const current = goal();
    const updates = planStepMove(current.steps, index, delta);
    if (updates.length === 0) return current;
    const before = new Map(current.steps.map((s) => [s.id, s.position]));
    let revision = current.revision;
    let latest = current;
    const done: StepMove[] = [];
    try {
      for (const u of updates) {
        latest = await updatePlanStepWith(guard, u.id, { position: u.position }, revision);
        revision = latest.revision;
        done.push(u);
      }
      applyWrite(latest);
      return latest;
    } catch (error) {
      const first = asUserError(error);
      if (done.length === 0) throw first;
      handledByMove = first;
      try {
        for (const u of [...done].reverse()) {
          latest = await updatePlanStepWith(guard, u.id, { position: before.get(u.id)! }, revision);
          revision = latest.revision;
        }
        applyWrite(latest);
      } catch {
        try {
          await reread(first.code === "CONFLICT" ? first : null);
        } catch {
          store.setState({ unsynced: true, conflict: null });
          throw new UserError("IO", "Could not undo the partial move or read the goal again");
        }
      }
      throw first;
    }
  };

  return {
    store,
    edit: (patch) => withReply(() => updateEntry(initial.id, goal().revision, patch)),
    addStep: (title, dueAt = null) =>
      withReply(() => addPlanStep({ goalId: initial.id, title, dueAt, expectedRevision: goal().revision })),
    editStep: (stepId, patch) =>
      withReply(async () => {
        requireStep(stepId);
        return updatePlanStepWith(guard, stepId, patch, goal().revision);
      }),
    removeStep: (stepId) =>
      withReply(async () => {
        requireStep(stepId);
        return deletePlanStep(stepId, goal().revision);
      }),
    moveStep: (index, delta) => write(() => move(index, delta)),
    confirmCompletion: (revision) =>
      withReply(async () => {
        if (store.getState().completionRevision !== revision) throw conflictError("The completion prompt has changed");
        return updateEntry(initial.id, revision, { status: "done" });
      }),
    dismissCompletion() {
      store.setState({ completionRevision: null });
      dismissGoalCompletion(initial.id);
    },
    refresh() {
      const next = queue.then(() => reread(null));
      queue = next.catch(() => undefined);
      return next;
    },
  };
}
