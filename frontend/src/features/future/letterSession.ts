// The letter page's session of one letter: the letter store, the debounced
// saver of the draft (700 ms), the fields typed but not yet confirmed, and a
// conflict when another window changed the draft meanwhile. Sessions outlive
// the page so that typing survives navigation; a restore disposes them all.
import {
  LibraryReplacedError,
  canShowLetterContent,
  createStore,
  deleteEntry,
  getAppInfo,
  getLibraryState,
  letterRichBody,
  purgeEntry,
  readEntry,
  registerDraftSource,
  registerLibraryStore,
  type Store,
} from "../../api/libraryApi";
import { createDebouncedSaver, type DebouncedSaver, type SaverState } from "../../components";
import type { EntrySummary } from "../../api/types";
import { createLetterStore, type LetterStore } from "./letterStore";

export interface UnsavedFields {
  title?: string;
  body?: string;
}

export interface SessionState {
  conflict: boolean;
  /** Raised when the editor must start again from the stored text. */
  epoch: number;
  /** Changes whenever the unsaved fields change. */
  unsavedVersion: number;
}

export interface LetterSession {
  letter: LetterStore;
  saver: DebouncedSaver<UnsavedFields>;
  state: Store<SessionState>;
  schedule(fields: UnsavedFields): void;
  getDisplayTitle(): string;
  getDisplayBody(): string;
  getStatus(): "conflict" | SaverState["status"];
  retry(): Promise<void>;
  keepLocal(): Promise<void>;
  takeRemote(): void;
  revalidate(): Promise<void>;
  hasUnsaved(): boolean;
  /** The page shows the letter (again). */
  enter(): void;
  /** Leaving the page: hides the content, saves what is typed and drops a new letter nobody wrote in. */
  leave(): Promise<void>;
  dispose(): void;
}

const SEALED_PHASES = new Set(["sealed", "available", "opened"]);

export function createLetterSession(id: string): LetterSession {
  const generation = getLibraryState().generation;
  const letter = createLetterStore(id);
  const state = createStore<SessionState>({ conflict: false, epoch: 0, unsavedVersion: 0 });
  let unsaved: UnsavedFields = {};

  const setUnsaved = (next: UnsavedFields) => {
    unsaved = next;
    state.setState({ unsavedVersion: state.getState().unsavedVersion + 1 });
  };
  const dropUnsaved = () => {
    saver.cancel();
    letter.discardUnconfirmed();
    setUnsaved({});
  };

  const saver = createDebouncedSaver<UnsavedFields>(async (fields) => {
    try {
      await letter.editDraft(fields);
    } catch (error) {
      if (error instanceof LibraryReplacedError || getLibraryState().generation !== generation) throw error;
      const phase = letter.store.getState().letter.phase;
      if (SEALED_PHASES.has(phase) || phase === "unavailable") {
        dropUnsaved();
        state.setState({ conflict: false });
      } else if ((error as { code?: string }).code === "CONFLICT") {
        state.setState({ conflict: true });
      }
      throw error;
    }
    const kept: UnsavedFields = { ...unsaved };
    for (const key of Object.keys(fields) as (keyof UnsavedFields)[]) if (kept[key] === fields[key]) delete kept[key];
    setUnsaved(kept);
    state.setState({ conflict: false });
  }, 700);

  const hasUnsaved = () => Object.keys(unsaved).length > 0;
  // How many mounted pages show this letter.
  let shownBy = 0;
  const unregister = registerDraftSource({
    flush: () => saver.flush(),
    draft: () => (hasUnsaved() || saver.hasPending() || state.getState().conflict ? "信件草稿" : undefined),
  });

  const shownDraft = () => {
    const view = letter.store.getState().letter;
    return view.phase === "draft" && canShowLetterContent(view.entry) ? view.entry : null;
  };

  const schedule = (fields: UnsavedFields) => {
    newLetters.delete(id);
    setUnsaved({ ...unsaved, ...fields });
    saver.schedule(fields);
  };

  return {
    letter,
    saver,
    state,
    schedule,
    getDisplayTitle() {
      const entry = shownDraft();
      if (!entry) return "";
      return unsaved.title ?? entry.title;
    },
    getDisplayBody() {
      const entry = shownDraft();
      if (!entry) return "";
      return unsaved.body ?? letterRichBody(entry).body;
    },
    getStatus: () => (state.getState().conflict ? "conflict" : saver.getState().status),
    async retry() {
      if (!saver.hasPending() && hasUnsaved()) saver.schedule({ ...unsaved });
      await saver.flush();
    },
    async keepLocal() {
      state.setState({ conflict: false });
      if (hasUnsaved()) saver.schedule({ ...unsaved });
      await saver.flush();
    },
    takeRemote() {
      dropUnsaved();
      state.setState({ conflict: false, epoch: state.getState().epoch + 1 });
    },
    async revalidate() {
      const before = letter.getRevision();
      await letter.refresh();
      const view = letter.store.getState().letter;
      if (SEALED_PHASES.has(view.phase)) {
        dropUnsaved();
        state.setState({ conflict: false });
      } else if (view.phase === "draft" && hasUnsaved() && before !== null && view.entry.revision !== before) {
        state.setState({ conflict: true });
      }
    },
    hasUnsaved,
    enter() {
      shownBy += 1;
    },
    leave() {
      shownBy -= 1;
      letter.hide();
      const done = (async () => {
        await saver.flush().catch(() => undefined);
        // A page that came straight back (a remount) still shows the letter: it stays.
        await discardUnwritten(id, () => shownBy === 0).catch(() => undefined);
      })();
      leaving.add(done);
      void done.finally(() => leaving.delete(done));
      return done;
    },
    dispose() {
      saver.cancel();
      unregister();
    },
  };
}

/** Letters being left: their last words are written, or the blank letter removed. */
const leaving = new Set<Promise<void>>();

/** Settles once every letter left so far is written or removed, so a list read after it shows them as they are. */
export async function lettersLeft(): Promise<void> {
  await Promise.all([...leaving]);
}

// The registry "letter sessions": one session per letter id.
const sessions = new Map<string, LetterSession>();
registerLibraryStore("letter sessions", sessions, () => {
  for (const s of sessions.values()) s.dispose();
  sessions.clear();
  newLetters.clear();
});

/**
 * Letters that "写一封信" made, with the revision they were made at, until something is typed into them. Such a
 * letter holds no words, and no page offers to delete a letter: left untouched it would wait in the column for
 * ever, so leaving its page removes it for good.
 */
const newLetters = new Map<string, number>();

export function markNewLetter(letter: { id: string; revision: number }): void {
  newLetters.set(letter.id, letter.revision);
}

/**
 * Set in the meta of a letter that "写一封信" made. The mark in page memory is lost when the window closes (or
 * the page goes away) while the letter is open, so the stored letter itself must tell a later start that it was
 * made blank. The mark travels with sync, while another device may still hold the letter open: its value names
 * the device that made the letter, and only that device removes it.
 */
export const STARTED_BLANK_META = "letter.startedBlank";

/**
 * The mark this device puts on a blank letter: its device id, or `true` on a device that has none (it has never
 * synced, so no other device can hold its letters). Unknown (null) when the id cannot be read.
 */
export async function thisDeviceBlankMark(): Promise<string | true | null> {
  try {
    return (await getAppInfo()).deviceId ?? true;
  } catch {
    return null;
  }
}

/** A letter this device made by "写一封信" that nobody wrote in: no title, words or pictures, never changed since. */
function leftBlank(letter: EntrySummary, mark: string | true): boolean {
  return letter.kind === "letter" && letter.meta[STARTED_BLANK_META] === mark && letter.revision === 1
    && letter.status === "draft" && letter.title === "" && letter.excerpt === "" && letter.attachmentCount === 0
    && letter.deletedAt === null;
}

/**
 * The letters without those an earlier run on this device left blank, which are removed for good meanwhile. The
 * letters this page made or shows are left to their sessions; with the mark unknown nothing is removed.
 */
export function withoutLeftBlank(letters: EntrySummary[], mark: string | true | null): EntrySummary[] {
  if (mark === null) return letters;
  const stale = letters.filter((l) => leftBlank(l, mark) && !newLetters.has(l.id) && !sessions.has(l.id));
  for (const letter of stale) {
    void deleteEntry(letter.id).then(() => purgeEntry(letter.id)).catch(() => undefined);
  }
  return stale.length ? letters.filter((l) => !stale.includes(l)) : letters;
}

/**
 * Removes a new letter left without input while `left()` holds, unless it changed since it was made (another window
 * wrote in it).
 */
async function discardUnwritten(id: string, left: () => boolean): Promise<void> {
  const revision = newLetters.get(id);
  if (revision === undefined || !left()) return;
  const stored = await readEntry(id);
  if (!left() || newLetters.get(id) !== revision) return;
  newLetters.delete(id);
  if (stored.kind !== "letter" || stored.status !== "draft" || stored.revision !== revision || stored.deletedAt !== null) return;
  await deleteEntry(id);
  await purgeEntry(id);
  sessions.get(id)?.dispose();
  sessions.delete(id);
}

export function letterSession(id: string): LetterSession {
  let session = sessions.get(id);
  if (!session) {
    session = createLetterSession(id);
    sessions.set(id, session);
  }
  return session;
}
