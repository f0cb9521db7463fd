// The thoughts card's state machine, one per card on screen (the page builds a new card for a new library):
// the list with its reload, the composer's create and delete with undo; the open edit and its commit loop are
// `thoughtEdit`. `useThoughtsCard` binds both to React and keeps the focus; everything here runs without React.
import type { EntrySummary } from "../../api/types";
import {
  createEntry,
  createStore,
  deleteEntry,
  getLibraryState,
  listEntries,
  newRequestId,
  restoreEntry,
  type Store,
} from "../../api/libraryApi";
import type { ToastApi } from "../../components";
import { thoughtComposer, type KeptEdit } from "./thoughtStores";
import type { ListState } from "./heldLists";

export type ThoughtListState = ListState;

export interface OpenEdit extends KeptEdit {
  id: string;
}

export interface ThoughtsCardState {
  list: ThoughtListState;
  edit: OpenEdit | null;
}

export interface ThoughtsCard {
  readonly store: Store<ThoughtsCardState>;
  readonly toast: ToastApi;
  /** Gives the focus back to a note's edit button once its edit closed. */
  readonly refocus: (id: string) => void;
  /** The library the card shows; edits are not committed into another one. */
  readonly generation: number;
  /** Raised per list read, per opening and per opened edit: older answers land nowhere. */
  readonly seq: { load: number; open: number; session: number };
  /** The running commit of each note: one at a time, and an opening waits for it. */
  readonly commits: Map<string, Promise<void>>;
}

export function createThoughtsCard(toast: ToastApi, refocus: (id: string) => void): ThoughtsCard {
  return {
    store: createStore<ThoughtsCardState>({ list: { status: "loading" }, edit: null }),
    toast,
    refocus,
    generation: getLibraryState().generation,
    seq: { load: 0, open: 0, session: 0 },
    commits: new Map(),
  };
}

const byOccurrence = (a: EntrySummary, b: EntrySummary) => b.occurredAt - a.occurredAt;

function withNote(items: EntrySummary[], note: EntrySummary): EntrySummary[] {
  return [note, ...items.filter((n) => n.id !== note.id)];
}

function updateList(card: ThoughtsCard, change: (items: EntrySummary[]) => EntrySummary[]): void {
  card.store.setState(({ list }) => ({ list: list.status === "ready" ? { status: "ready", items: change(list.items) } : list }));
}

export const upsert = (card: ThoughtsCard, note: EntrySummary) => updateList(card, (items) => withNote(items, note));

export function setEdit(card: ThoughtsCard, edit: OpenEdit | null): void {
  card.store.setState({ edit });
}

export async function loadThoughts(card: ThoughtsCard): Promise<void> {
  const seq = ++card.seq.load;
  card.store.setState({ list: { status: "loading" } });
  try {
    const page = await listEntries({ kinds: ["thought"] });
    if (seq === card.seq.load) card.store.setState({ list: { status: "ready", items: page.items } });
  } catch {
    if (seq === card.seq.load) card.store.setState({ list: { status: "error" } });
  }
}

export async function createThought(card: ThoughtsCard): Promise<void> {
  const state = thoughtComposer.getState();
  const body = state.text.trim();
  if (!body || state.saving) return;
  // A retry of the same text sends the same request id, so the back end does not make it twice.
  const attempt = state.attempt && state.attempt.body === body ? state.attempt : { body, requestId: newRequestId() };
  thoughtComposer.setState({ saving: true, attempt });
  try {
    const note = await createEntry({ kind: "thought", title: "", body, clientRequestId: attempt.requestId });
    const now = thoughtComposer.getState();
    thoughtComposer.setState({ saving: false, attempt: null, text: now.text.trim() === body ? "" : now.text });
    upsert(card, note);
  } catch {
    thoughtComposer.setState({ saving: false });
    card.toast.show({ tone: "error", title: "这条想法没能存下", description: "内容还在输入框里，再试一次就好。" });
  }
}

/** Deletes a note and offers to undo that, unless the library was replaced meanwhile. */
export async function removeThought(card: ThoughtsCard, note: EntrySummary): Promise<void> {
  try {
    await deleteEntry(note.id);
  } catch {
    card.toast.show({ tone: "error", title: "没能删除" });
    return;
  }
  updateList(card, (items) => items.filter((n) => n.id !== note.id));
  const startGeneration = getLibraryState().generation;
  const id = card.toast.show({
    tone: "success",
    title: "已删除这条想法",
    action: {
      label: "撤销",
      onClick: () => {
        card.toast.dismiss(id);
        if (getLibraryState().generation !== startGeneration) return;
        restoreEntry(note.id)
          .then((back) => updateList(card, (items) => withNote(items, back).sort(byOccurrence)))
          .catch(() => card.toast.show({ tone: "error", title: "没能恢复", description: "可以到回收站里找回它。" }));
      },
    },
  });
}
