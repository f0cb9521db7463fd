// Journal pages of the present page: what was last read or written, the draft
// not yet saved, and the rescue of input typed after local midnight. Writes of
// one page run strictly one after another, each as a library write of the
// generation current when it was queued.
import { isLocalError, localDateOf } from "../../api/contract";
import type { Entry } from "../../api/types";
import {
  createStore,
  getLibraryState,
  getOrCreateJournal,
  readEntry,
  registerLibraryStore,
  runLibraryWrite,
  updateEntry,
} from "../../api/libraryApi";
import type { EditorSlot } from "../../components";
import { tzOffsetMinutesOf } from "./text";

export type PageStatus = "saved" | "saving" | "error" | "conflict";

export interface ErrorObject {
  code: string;
  message: string;
}

export interface JournalPage {
  saved: Entry;
  draft: string | null;
  status: PageStatus;
  error: ErrorObject | null;
}

export interface LateInput {
  fromDay: string;
  toDay: string;
  journalId: string;
  text: string | null;
}

/** Today's page as the present page opened it last: a later visit on the same day shows it at once. */
export interface OpenedDay {
  id: string;
  day: string;
  openedAt: number;
}

interface JournalState {
  pages: Record<string, JournalPage>;
  lateInput: LateInput | null;
  opened: OpenedDay | null;
}

const initial = (): JournalState => ({ pages: {}, lateInput: null, opened: null });

export const journalStore = registerLibraryStore("journal", createStore<JournalState>(initial()), () => {
  queues.clear();
  journalStore.setState(initial(), true);
  journalEditorSlot.kept?.editor.destroy();
  journalEditorSlot.kept = null;
});

/** Today's page's editor, kept while the present page is away: showing the page again does not build it anew. */
export const journalEditorSlot: EditorSlot = { kept: null };

const queues = new Map<string, Promise<unknown>>();

const NOT_OPEN = "Open the journal before editing it";

function page(id: string): JournalPage | undefined {
  return journalStore.getState().pages[id];
}

function setPage(id: string, patch: Partial<JournalPage>): void {
  const current = page(id);
  if (!current) return;
  journalStore.setState((s) => ({ pages: { ...s.pages, [id]: { ...current, ...patch } } }));
}

function asErrorObject(error: unknown): ErrorObject {
  if (isLocalError(error)) return { code: (error as ErrorObject).code, message: (error as ErrorObject).message };
  return { code: "INTERNAL", message: error instanceof Error ? error.message : String(error) };
}

/** Opens (or creates) the journal page of the local day of `now`. */
export function openDay(now: number = Date.now()): Promise<Entry> {
  return runLibraryWrite(async (commit) => {
    const localDate = localDateOf(now);
    const late = journalStore.getState().lateInput;
    if (late && late.toDay !== localDate) journalStore.setState({ lateInput: null });
    const entry = await getOrCreateJournal({ localDate, tzOffsetMinutes: tzOffsetMinutesOf(localDate) });
    return commit(() => {
      const held = page(entry.id);
      if (!held || (held.draft === null && held.saved.revision <= entry.revision)) {
        journalStore.setState((s) => ({ pages: { ...s.pages, [entry.id]: { saved: entry, draft: null, status: "saved", error: null } } }));
      }
      journalStore.setState({ opened: { id: entry.id, day: localDate, openedAt: now } });
      return page(entry.id)!.saved;
    });
  });
}

async function writeOnce(id: string, commit: <R>(step: () => R) => R, generation: number): Promise<Entry | null> {
  const held = page(id);
  if (!held) throw new Error(NOT_OPEN);
  if (held.status === "conflict") throw held.error ?? { code: "CONFLICT", message: "conflict" };
  const draft = held.draft;
  if (draft === null) return null;
  setPage(id, { status: "saving" });
  try {
    if (!draft.trim()) throw { code: "INVALID_INPUT", message: "Expected a serialized ProseMirror document" };
    const entry = await updateEntry(id, held.saved.revision, { body: draft, bodyFormat: "prosemirror" });
    commit(() => {
      const now = page(id);
      if (!now) return;
      const newer = now.draft !== draft;
      setPage(id, { saved: entry, draft: newer ? now.draft : null, status: newer ? "saving" : "saved", error: null });
    });
    return entry;
  } catch (thrown) {
    const error = asErrorObject(thrown);
    setPage(id, { status: "error", error });
    if (error.code === "CONFLICT" && getLibraryState().generation === generation) {
      try {
        const fresh = await readEntry(id);
        commit(() => setPage(id, { saved: fresh, status: "conflict", error }));
      } catch {
        // the page stays in error; a retry reads again through the next conflict
      }
    }
    throw error;
  }
}

function queueWrite(id: string): Promise<Entry | null> {
  const generation = getLibraryState().generation;
  const previous = queues.get(id) ?? Promise.resolve();
  const run = previous
    .catch(() => undefined)
    .then(() =>
      runLibraryWrite((commit) => writeOnce(id, commit, generation), generation),
    );
  queues.set(id, run);
  void run.catch(() => undefined).finally(() => {
    if (queues.get(id) === run) queues.delete(id);
  });
  return run;
}

/** Keeps `body` as the page's draft and queues its write. */
export function save(id: string, body: string): Promise<Entry | null> {
  const held = page(id);
  if (!held) return Promise.reject(new Error(NOT_OPEN));
  setPage(id, { draft: body, status: held.status === "conflict" ? "conflict" : "saving" });
  return queueWrite(id);
}

export function retry(id: string): Promise<Entry | null> {
  if (!page(id)) return Promise.reject(new Error(NOT_OPEN));
  return queueWrite(id);
}

/** Ends a conflict: "remote" keeps the stored version, "local" writes the draft against it. */
export function resolveConflict(id: string, side: "local" | "remote"): Promise<Entry | null> {
  const held = page(id);
  if (!held || held.status !== "conflict") return Promise.resolve(null);
  if (side === "remote") {
    setPage(id, { draft: null, status: "saved", error: null });
    return Promise.resolve(held.saved);
  }
  setPage(id, { status: "saving", error: null });
  return queueWrite(id);
}

export function noteLateInput(input: LateInput): void {
  journalStore.setState({ lateInput: input });
}

export function markLateInputAppended(): void {
  const late = journalStore.getState().lateInput;
  if (late) journalStore.setState({ lateInput: { ...late, text: null } });
}

export function dismissLateInput(): void {
  journalStore.setState({ lateInput: null });
}

export function isWriting(id: string): boolean {
  return queues.has(id);
}

/** Holds a journal page read elsewhere (a page of another day), unless the store already holds newer input. */
export function holdPage(entry: Entry): void {
  const held = page(entry.id);
  if (held && (held.draft !== null || held.saved.revision > entry.revision)) return;
  journalStore.setState((s) => ({ pages: { ...s.pages, [entry.id]: { saved: entry, draft: null, status: "saved", error: null } } }));
}
