// The guarded operations pages call: every write a tracked library write,
// every read refused when the library moved, letters observed and guarded.
import * as contract from "../contract";
import type { Entry, EntryPage, EntrySummary, ListEntriesQuery, SearchHit, SearchQuery, TagCount } from "../types";
import { getLibraryState, withSaveTimeout } from "./state";
import { discardOwnedDrafts, eachDraftOwners, invalidateSealedViews, registerLibraryStore } from "./registry";
import { guardedRead, libraryCommand, staleReadError, toUserError, asUserError } from "./errors";
import { runLibraryWrite } from "./state";
import {
  guardLetter,
  guardSearchHit,
  isObservedLetter,
  letterFingerprint,
  observeFirstSight,
  observedLetterIds,
  recordFingerprint,
} from "./letters";

type AnyEntry = EntrySummary | Entry;

function observeAndInvalidate(entry: AnyEntry): boolean {
  if (entry.kind !== "letter") return false;
  const changed = recordFingerprint(entry.id, letterFingerprint(entry));
  if (changed) invalidateSealedViews();
  return changed;
}

// Counts completed reads of letters (and visibility refreshes): a tag list
// read before one of them may show tags of a letter that is hidden now.
let letterReads = 0;
export function letterReadCount(): number {
  return letterReads;
}

export const createEntry = (input: Parameters<typeof contract.createEntry>[0]) =>
  libraryCommand(contract.createEntry)(input).then((entry) => {
    observeFirstSight(entry);
    return guardLetter(entry);
  });

export const getOrCreateJournal = libraryCommand(contract.getOrCreateJournal);

export async function updateEntry(
  id: string,
  expectedRevision: number,
  patch: Parameters<typeof contract.updateEntry>[2],
): Promise<Entry> {
  const entry = await libraryCommand(contract.updateEntry)(id, expectedRevision, patch);
  const changed = observeAndInvalidate(entry);
  if (!changed && entry.kind === "letter" && (patch as { status?: unknown }).status === "sealed") {
    invalidateSealedViews();
  }
  return guardLetter(entry);
}

export async function deleteEntry(id: string): Promise<void> {
  let kind: string | null = null;
  if (!isObservedLetter(id)) {
    try {
      kind = (await contract.getEntry(id)).kind;
    } catch {
      kind = null;
    }
  } else {
    kind = "letter";
  }
  await libraryCommand(contract.deleteEntry)(id);
  if (kind === "letter" || kind === null) {
    recordFingerprint(id, null);
    invalidateSealedViews();
  }
}

export async function restoreEntry(id: string): Promise<Entry> {
  const entry = await libraryCommand(contract.restoreEntry)(id);
  if (entry.kind === "letter") {
    recordFingerprint(entry.id, letterFingerprint(entry));
    invalidateSealedViews();
  }
  return guardLetter(entry);
}

export async function purgeEntry(id: string): Promise<void> {
  await libraryCommand(contract.purgeEntry)(id);
  discardOwnedDrafts(id);
}

export async function openLetter(id: string): Promise<Entry> {
  const entry = await libraryCommand(contract.openLetter)(id);
  const seen = isObservedLetter(entry.id);
  const changed = recordFingerprint(entry.id, letterFingerprint(entry));
  if (changed || !seen) invalidateSealedViews();
  return guardLetter(entry);
}

/** Tag deletion; errors come as the contract gives them. */
export const deleteTag = (name: string) => runLibraryWrite(async (commit) => {
  const r = await contract.deleteTag(name);
  return commit(() => r);
});

export const addPlanStep = libraryCommand(contract.addPlanStep);
export const updatePlanStep = libraryCommand(contract.updatePlanStep);

/** A plan-step update inside the caller's own write runner. */
export function updatePlanStepWith<R>(
  runner: (work: () => Promise<Entry>) => Promise<R>,
  id: string,
  patch: Parameters<typeof contract.updatePlanStep>[1],
  expectedRevision?: number,
): Promise<R> {
  return runner(() => toUserError(() => contract.updatePlanStep(id, patch, expectedRevision)));
}

export async function deletePlanStep(id: string, expectedRevision?: number): Promise<Entry> {
  const goal = await libraryCommand(contract.deletePlanStep)(id, expectedRevision);
  discardOwnedDrafts(id);
  return goal;
}

export const addAttachment = libraryCommand(contract.addAttachment);
export const deleteAttachment = libraryCommand(contract.deleteAttachment);

export const setSetting = (key: string, value: unknown) =>
  runLibraryWrite(async (commit) => {
    const r = await contract.setSetting(key, value as never);
    return commit(() => r);
  });

function queryMayReturnLetters(query: ListEntriesQuery): boolean {
  const dimensionOk = query.dimension === undefined || query.dimension === "future";
  const kindsOk = !query.kinds || query.kinds.length === 0 || query.kinds.includes("letter");
  return dimensionOk && kindsOk;
}

export const listEntries: (query?: ListEntriesQuery) => Promise<EntryPage> = guardedRead(
  (query: ListEntriesQuery = {}) => contract.listEntries(query),
  (page: EntryPage): EntryPage => ({
    ...page,
    items: page.items.map((item) => {
      observeFirstSight(item);
      return guardLetter(item);
    }),
  }),
  (query: ListEntriesQuery = {}) => queryMayReturnLetters(query),
);

export const getSettings = guardedRead(() => contract.getSettings(), undefined, false);

export const getAppInfo = guardedRead(() => contract.getAppInfo(), undefined, false);

export const getTimelineBuckets = guardedRead(contract.getTimelineBuckets);

export const countTrash = guardedRead(() => contract.countTrash(), undefined, false);

export const searchEntries: (query: SearchQuery) => Promise<SearchHit[]> = guardedRead(contract.search, (hits: SearchHit[]) =>
  hits.map((hit) => {
    observeFirstSight(hit.entry);
    return guardSearchHit(hit);
  }),
);

// Reads of one letter in flight: id -> number of the newest read.
const letterReadsInFlight = new Map<string, number>();
registerLibraryStore("letter reads in flight", letterReadsInFlight, () => letterReadsInFlight.clear());
let readSequence = 0;

/** Reads one entry; a letter answer must be the newest read of that letter in the current seal epoch. */
export async function readEntry(id: string): Promise<Entry> {
  const before = getLibraryState();
  const read = ++readSequence;
  letterReadsInFlight.set(id, read);
  try {
    const entry = await toUserError(() => contract.getEntry(id));
    const now = getLibraryState();
    if (now.generation !== before.generation) throw staleReadError();
    if (entry.kind === "letter") {
      if (now.sealEpoch !== before.sealEpoch) throw staleReadError();
      if (letterReadsInFlight.get(id) !== read) throw staleReadError();
      letterReads += 1;
      observeAndInvalidate(entry);
    }
    return guardLetter(entry);
  } catch (error) {
    const failure = asUserError(error);
    const now = getLibraryState();
    if (now.sealEpoch === before.sealEpoch && letterReadsInFlight.get(id) === read && failure.code === "NOT_FOUND") {
      discardOwnedDrafts(id);
      letterReads += 1;
      if (isObservedLetter(id) && recordFingerprint(id, null)) invalidateSealedViews();
    }
    throw failure;
  } finally {
    if (letterReadsInFlight.get(id) === read) letterReadsInFlight.delete(id);
  }
}

/** Reads every entry that draft owners own and hands each answer to every owner. */
export async function refreshOwnedEntries(): Promise<void> {
  const owners = eachDraftOwners();
  const ids = new Set<string>();
  for (const o of owners) for (const id of o.entryIds()) ids.add(id);
  const generation = getLibraryState().generation;
  const reads = [...ids].map(async (id) => {
    const entry = await readEntry(id);
    if (getLibraryState().generation !== generation) return;
    for (const o of owners) o.reconcile?.(entry);
  });
  await withSaveTimeout(Promise.allSettled(reads)).catch(() => undefined);
}

let refreshSequence = 0;

/** Pages through the live letters and invalidates sealed views when any visibility changed. */
export async function refreshLetterVisibility(): Promise<void> {
  const refresh = ++refreshSequence;
  const before = getLibraryState();
  const seen = new Map<string, string | null>();
  let cursor: string | null | undefined = undefined;
  do {
    const page: EntryPage = await toUserError(() =>
      contract.listEntries({ kinds: ["letter"], limit: 200, ...(cursor ? { cursor } : {}) }),
    );
    if (refresh !== refreshSequence || getLibraryState().sealEpoch !== before.sealEpoch) return;
    if (getLibraryState().generation !== before.generation) return;
    for (const item of page.items) seen.set(item.id, letterFingerprint(item));
    cursor = page.nextCursor;
  } while (cursor);
  for (const id of observedLetterIds()) if (!seen.has(id)) seen.set(id, null);
  let changed = false;
  for (const [id, fingerprint] of seen) if (recordFingerprint(id, fingerprint)) changed = true;
  letterReads += 1;
  if (changed) invalidateSealedViews();
}

/**
 * Reads the tag list; answers an applier that hands the tags to a setter and
 * answers true, or answers false (without calling it) when the library, the
 * seal epoch or the letter-read counter moved since the read began.
 */
export async function loadTags(): Promise<(set: (tags: TagCount[]) => void) => boolean> {
  const before = getLibraryState();
  const reads = letterReads;
  let tags: TagCount[] | undefined;
  let failure: unknown;
  try {
    tags = await toUserError(() => contract.listTags());
  } catch (error) {
    failure = error;
  }
  return (set) => {
    const now = getLibraryState();
    if (now.generation !== before.generation || now.sealEpoch !== before.sealEpoch || letterReads !== reads) {
      return false;
    }
    if (failure !== undefined) throw failure;
    set(tags ?? []);
    return true;
  };
}
