// The future overview, read as one unit: dreams, the goals of each dream, the
// goals without a dream, and the letters. The unit carries the seal epoch it
// was read in; data of an older epoch is never shown.
import {
  createEntry,
  createStore,
  getLibraryState,
  listEntries,
  registerLibraryStore,
  updateEntry,
} from "../../api/libraryApi";
import type { Entry, EntrySummary } from "../../api/types";
import { lettersLeft, thisDeviceBlankMark, withoutLeftBlank } from "./letterSession";

export interface FutureOverview {
  dreams: EntrySummary[];
  goalsByDream: Record<string, EntrySummary[]>;
  looseGoals: EntrySummary[];
  letters: EntrySummary[];
  epoch: number;
}

interface FutureState {
  data: FutureOverview | null;
  failed: boolean;
}

export const futureStore = registerLibraryStore(
  "future overview",
  createStore<FutureState>({ data: null, failed: false }),
  () => {
    loadSequence += 1;
    futureStore.setState({ data: null, failed: false }, true);
  },
  () => loadFuture(),
  () => {
    // Letters may show differently now: the next load of the new epoch replaces what is here.
    return () => loadFuture();
  },
);

let loadSequence = 0;

/** Reads the whole overview; applies only while it is the latest load and the seal epoch held. */
export async function loadFuture(): Promise<void> {
  const sequence = ++loadSequence;
  const epoch = getLibraryState().sealEpoch;
  const current = () => sequence === loadSequence && getLibraryState().sealEpoch === epoch;
  try {
    await lettersLeft();
    const [dreams, loose, letters, blankMark] = await Promise.all([
      listEntries({ kinds: ["dream"] }),
      listEntries({ kinds: ["goal"], parentId: null }),
      listEntries({ kinds: ["letter"] }),
      thisDeviceBlankMark(),
    ]);
    const goals = await Promise.all(dreams.items.map((d) => listEntries({ kinds: ["goal"], parentId: d.id })));
    if (!current()) return;
    futureStore.setState({
      data: {
        dreams: dreams.items,
        goalsByDream: Object.fromEntries(dreams.items.map((d, i) => [d.id, goals[i]!.items])),
        looseGoals: loose.items,
        letters: withoutLeftBlank(letters.items, blankMark),
        epoch,
      },
      failed: false,
    });
  } catch {
    if (current()) futureStore.setState({ failed: true });
  }
}

/** Creates a goal under a dream and puts it first in that dream's list. */
export async function createGoal(dreamId: string, title: string, requestId: string): Promise<Entry> {
  const goal = await createEntry({ kind: "goal", title, parentId: dreamId, body: "", clientRequestId: requestId });
  const data = futureStore.getState().data;
  if (data && data.epoch === getLibraryState().sealEpoch) {
    const list = data.goalsByDream[dreamId] ?? [];
    futureStore.setState({
      data: { ...data, goalsByDream: { ...data.goalsByDream, [dreamId]: [goal, ...list.filter((g) => g.id !== goal.id)] } },
    });
  }
  return goal;
}

export interface DreamFields {
  title: string;
  body: string;
}

/** Creates a dream, or updates one at its revision. */
export function saveDream(dream: Entry | null, fields: DreamFields, requestId: string): Promise<Entry> {
  const title = fields.title.trim();
  const body = fields.body.trim();
  if (dream) return updateEntry(dream.id, dream.revision, { title, body });
  return createEntry({ kind: "dream", title, body, clientRequestId: requestId });
}
