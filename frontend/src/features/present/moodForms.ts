// Mood check-in forms, kept by key ("journal:<id>" inside a journal page,
// "quick:<date>" in the mood card) so that a chosen mood survives navigation.
// At most 32 are kept: beyond that the oldest idle form that no view shows is
// dropped and the user is told.
import type { Entry } from "../../api/types";
import {
  createEntry,
  createStore,
  getLibraryState,
  newRequestId,
  registerDraftOwner,
  registerLibraryStore,
} from "../../api/libraryApi";
import type { CreateEntryInput } from "../../api/types";

export const MOOD_FORM_LIMIT = 32;

export interface MoodForm {
  mood: number | null;
  emotions: string[];
  status: "idle" | "saving" | "error";
  prepared: CreateEntryInput | null;
}

export const EMPTY_FORM: MoodForm = Object.freeze({ mood: null, emotions: [], status: "idle", prepared: null }) as MoodForm;

interface FormsState {
  forms: Map<string, MoodForm>;
}

export const moodForms = registerLibraryStore("mood form drafts", createStore<FormsState>({ forms: new Map() }), () => {
  views.clear();
  moodForms.setState({ forms: new Map() }, true);
});

/** Raised after every saved mood so that mood summaries reload. */
export const moodUpdates = registerLibraryStore("mood updates", createStore({ count: 0 }), () =>
  moodUpdates.setState({ count: 0 }, true),
);

// Mounted views per form key: a form on screen is never evicted.
const views = new Map<string, number>();

registerDraftOwner(
  "mood form drafts",
  () => (moodForms.getState().forms.size > 0 ? ["心情草稿"] : []),
  {
    entryIds: () =>
      [...moodForms.getState().forms.keys()].filter((k) => k.startsWith("journal:")).map((k) => k.slice("journal:".length)),
    discard: (id) => {
      const key = `journal:${id}`;
      if (!moodForms.getState().forms.has(key)) return;
      const forms = new Map(moodForms.getState().forms);
      forms.delete(key);
      moodForms.setState({ forms });
    },
  },
);

export function formOf(key: string): MoodForm {
  return moodForms.getState().forms.get(key) ?? EMPTY_FORM;
}

function put(key: string, form: MoodForm | null): void {
  const forms = new Map(moodForms.getState().forms);
  if (form === null || form.mood === null) forms.delete(key);
  else forms.set(key, form);
  moodForms.setState({ forms });
}

/** Drops the oldest idle forms not on screen beyond the limit; answers how many went. */
export function evictMoodForms(entering: string | null = null): number {
  let dropped = 0;
  const forms = new Map(moodForms.getState().forms);
  while (forms.size > MOOD_FORM_LIMIT) {
    const victim = [...forms.entries()].find(([key, f]) => f.status === "idle" && (views.get(key) ?? 0) === 0 && key !== entering);
    if (!victim) break;
    forms.delete(victim[0]);
    dropped += 1;
  }
  if (dropped > 0) moodForms.setState({ forms });
  return dropped;
}

/** Counts a mounted view of the form; the answer uncounts it. */
export function mountView(key: string): () => void {
  views.set(key, (views.get(key) ?? 0) + 1);
  return () => {
    const n = (views.get(key) ?? 1) - 1;
    if (n <= 0) views.delete(key);
    else views.set(key, n);
  };
}

export function isOnScreen(key: string): boolean {
  return (views.get(key) ?? 0) > 0;
}

/** Chooses a mood; refused when the library changed since the view was made. */
export function chooseMood(key: string, mood: number, generation: number): boolean {
  const form = formOf(key);
  if (form.status === "saving" || form.mood === mood) return false;
  if (getLibraryState().generation !== generation) return false;
  put(key, { ...form, mood, status: "idle", prepared: null });
  return true;
}

export function setEmotions(key: string, emotions: string[]): void {
  const form = formOf(key);
  if (form.status === "saving" || form.mood === null) return;
  put(key, { ...form, emotions, status: "idle", prepared: null });
}

export function clearForm(key: string): void {
  if (formOf(key).status === "saving") return;
  put(key, null);
}

/** Saves the form's mood; a retry after a failure sends the same request. */
export async function saveMoodForm(key: string, parentId: string | null): Promise<Entry> {
  const form = formOf(key);
  if (form.mood === null || form.status === "saving") throw new Error("nothing to save");
  const prepared: CreateEntryInput = form.prepared ?? {
    kind: "mood",
    mood: form.mood,
    meta: { emotions: [...form.emotions] },
    parentId,
    occurredAt: Date.now(),
    clientRequestId: newRequestId(),
  };
  put(key, { ...form, status: "saving", prepared });
  try {
    const entry = await createEntry(prepared);
    put(key, null);
    moodUpdates.setState((s) => ({ count: s.count + 1 }));
    return entry;
  } catch (error) {
    const now = moodForms.getState().forms.get(key);
    if (now) put(key, { ...now, status: "error" });
    throw error;
  }
}
