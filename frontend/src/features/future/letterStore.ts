// One letter as the page may show it. Content is drawn only after a letter
// check confirmed a fresh read in the current library and seal epoch; every
// read or write carries the visibility version of its start and is dropped
// when a newer check began. Writes run one after another; a write asked for
// before a read brought a new revision fails instead of overwriting it.
import {
  UserError,
  asUserError,
  beginLetterCheck,
  confirmLetterCheck,
  confirmLetterDraft,
  createEntry,
  createStore,
  endLetterCheck,
  getLibraryState,
  newRequestId,
  openLetter,
  readEntry,
  runLibraryWrite,
  updateEntry,
  type LetterCheck,
  type Store,
} from "../../api/libraryApi";
import type { BodyFormat, Entry, UpdateEntryPatch } from "../../api/types";
import { letterViewOf, openingDayTime, withoutContent, type LetterView } from "./letterView";

export interface LetterStoreState {
  letter: LetterView<Entry>;
  /** Raised each time the content is hidden for a new check. */
  visibilityVersion: number;
}

export interface DraftFields {
  title?: string;
  body?: string;
  bodyFormat?: BodyFormat;
  /** "YYYY-MM-DD", or null to clear the planned opening day. */
  openingDay?: string | null;
}

export interface LetterStore {
  store: Store<LetterStoreState>;
  refresh(): Promise<void>;
  hide(): void;
  editDraft(fields: DraftFields): Promise<Entry>;
  seal(day: string): Promise<Entry>;
  open(): Promise<Entry>;
  newReply(body: string, requestId?: string): { run(): Promise<Entry> };
  discardUnconfirmed(): void;
  getRevision(): number | null;
}

/** Empty, or a JSON object of type "doc". */
export function isDocumentBody(body: string): boolean {
  if (body === "") return true;
  if (!body.startsWith("{")) return false;
  try {
    const value: unknown = JSON.parse(body);
    return value !== null && typeof value === "object" && !Array.isArray(value) && (value as { type?: unknown }).type === "doc";
  } catch {
    return false;
  }
}

const refusal = (code: string, message: string) => new UserError(code, message);
const MAX_EPOCH_RETRIES = 3;

export function createLetterStore(id: string): LetterStore {
  const generation = getLibraryState().generation;
  const store = createStore<LetterStoreState>({
    letter: { phase: "loading", id, title: "", unlockAt: null },
    visibilityVersion: 0,
  });
  let queue: Promise<unknown> = Promise.resolve();
  let refreshCount = 0;
  let check: LetterCheck | null = null;
  let knownRevision: number | null = null;
  let liveDraft = false;
  const unconfirmed = new Set<string>();

  const version = () => store.getState().visibilityVersion;

  /** Begins a new check and shows the letter without content. */
  const startCheck = (): number => {
    if (check) endLetterCheck(check);
    check = beginLetterCheck(id);
    const s = store.getState();
    store.setState({ letter: withoutContent(s.letter, { id, title: "", unlockAt: null }) as LetterView<Entry>, visibilityVersion: s.visibilityVersion + 1 });
    return s.visibilityVersion + 1;
  };

  const learn = (entry: Entry) => {
    if (knownRevision === null || entry.revision > knownRevision) knownRevision = entry.revision;
    liveDraft = entry.deletedAt == null && entry.status !== "sealed";
  };

  /** Shows an entry that a read or a draft write answered at `at` (a visibility version). */
  const show = (entry: Entry, source: "read" | "draft", at: number): void => {
    if (at !== version()) return;
    learn(entry);
    const next = letterViewOf(entry);
    const current = store.getState().letter;
    if (source === "draft" && (current.phase !== "draft" || next.phase !== "draft")) return;
    if ("entry" in next) {
      const confirmed = check !== null && (source === "read" ? confirmLetterCheck(check, entry) : confirmLetterDraft(check, entry));
      if (!confirmed) return;
    }
    store.setState({ letter: next });
  };

  const read = async (at: number, attempt = 0): Promise<void> => {
    const before = getLibraryState();
    try {
      const entry = await readEntry(id);
      if (entry.kind !== "letter") throw refusal("NOT_FOUND", "Expected a letter");
      if (at === version() && knownRevision !== null && entry.revision > knownRevision) refreshCount += 1;
      show(entry, "read", at);
    } catch (error) {
      const failure = asUserError(error);
      const now = getLibraryState();
      const epochMoved = now.generation === before.generation && now.sealEpoch !== before.sealEpoch;
      if (failure.code === "CONFLICT" && epochMoved && attempt < MAX_EPOCH_RETRIES && at === version()) {
        return read(startCheck(), attempt + 1);
      }
      if (at === version() && (failure.code === "NOT_FOUND" || store.getState().letter.phase === "loading")) {
        const letter = store.getState().letter;
        const frame = "entry" in letter ? { id, title: letter.entry.title, unlockAt: letter.entry.unlockAt } : { id: letter.id, title: letter.title, unlockAt: letter.unlockAt };
        store.setState({ letter: { phase: "unavailable", ...frame } });
      }
      throw failure;
    }
  };

  const refresh = () => read(startCheck());

  /** Runs `work` after every earlier write, as a write of this store's library generation. */
  const serial = <T>(work: () => Promise<T>): Promise<T> => {
    const run = () => runLibraryWrite(() => work(), generation);
    const next = queue.then(run, run);
    queue = next.catch(() => undefined);
    return next;
  };

  const refuseStale = (requestedAt: number) => {
    if (refreshCount !== requestedAt) throw refusal("CONFLICT", "Review the refreshed draft before retrying");
    if (!liveDraft) throw refusal("SEALED", "Only a draft can be edited or sealed");
  };

  const editDraft = (fields: DraftFields): Promise<Entry> => {
    const keys = Object.keys(fields).filter((k) => fields[k as keyof DraftFields] !== undefined);
    for (const k of keys) unconfirmed.add(k);
    const requestedAt = refreshCount;
    return serial(async () => {
      refuseStale(requestedAt);
      const patch: UpdateEntryPatch = {};
      if (fields.title !== undefined) patch.title = fields.title;
      if (fields.body !== undefined) {
        patch.body = fields.body;
        if (fields.bodyFormat !== undefined) patch.bodyFormat = fields.bodyFormat;
        else if (isDocumentBody(fields.body)) patch.bodyFormat = "prosemirror";
      } else if (fields.bodyFormat !== undefined) {
        patch.bodyFormat = fields.bodyFormat;
      }
      if (fields.openingDay !== undefined) patch.unlockAt = fields.openingDay === null ? null : openingDayTime(fields.openingDay);
      const at = version();
      try {
        const reply = await updateEntry(id, knownRevision ?? 0, patch);
        for (const k of keys) unconfirmed.delete(k);
        show(reply, "draft", at);
        return reply;
      } catch (error) {
        const failure = asUserError(error);
        if (failure.code === "CONFLICT" || failure.code === "SEALED") {
          refreshCount += 1;
          await refresh().catch(() => undefined);
        }
        throw failure;
      }
    });
  };

  const seal = (day: string): Promise<Entry> => {
    const requestedAt = refreshCount;
    return serial(async () => {
      refuseStale(requestedAt);
      if (unconfirmed.size > 0) throw refusal("CONFLICT", "Save the pending draft changes before sealing");
      const unlockAt = openingDayTime(day);
      const at = startCheck();
      try {
        const reply = await updateEntry(id, knownRevision ?? 0, { status: "sealed", unlockAt });
        show(reply, "read", at);
        return reply;
      } catch (error) {
        await refresh().catch(() => undefined);
        throw asUserError(error);
      }
    });
  };

  const open = (): Promise<Entry> =>
    serial(async () => {
      const at = startCheck();
      try {
        const reply = await openLetter(id);
        show(reply, "read", at);
        return reply;
      } catch (error) {
        await refresh().catch(() => undefined);
        throw asUserError(error);
      }
    });

  const newReply = (body: string, requestId: string = newRequestId()) => ({
    run: () =>
      serial(async () => {
        if (store.getState().letter.phase !== "opened") throw refusal("INVALID_INPUT", "Open the letter before replying");
        try {
          const reply = await createEntry({ kind: "reflection", parentId: id, body, clientRequestId: requestId });
          await refresh().catch(() => undefined);
          return reply;
        } catch (error) {
          const failure = asUserError(error);
          // The journal refuses a reply to a letter that is locked again with INVALID_INPUT: read it again too.
          if (failure.code === "SEALED" || failure.code === "INVALID_INPUT") await refresh().catch(() => undefined);
          throw failure;
        }
      }),
  });

  return {
    store,
    refresh,
    hide() {
      if (check) endLetterCheck(check);
      check = null;
      const s = store.getState();
      store.setState({ letter: withoutContent(s.letter, { id, title: "", unlockAt: null }) as LetterView<Entry>, visibilityVersion: s.visibilityVersion + 1 });
    },
    editDraft,
    seal,
    open,
    newReply,
    discardUnconfirmed: () => unconfirmed.clear(),
    getRevision: () => knownRevision,
  };
}
