// What the data layer knows about the page's stores and unsaved input: the
// store registry (reset on replacement, reload, seal invalidation), draft
// sources and owners, and pending-draft labels. A restore or an export asks
// here what is still unsaved before it goes on.
import type { Store } from "./store";
import {
  getLibraryState,
  notifyLibraryState,
  setLibraryStateQuietly,
  waitForLibraryWrites,
  withSaveTimeout,
} from "./state";

/** Answered by invalidateSeal: work to run once subscribers saw the new epoch. */
export type SealReload = () => unknown;

interface RegisteredStore {
  reset: () => void;
  reload?: () => unknown;
  invalidateSeal?: () => SealReload | void | undefined;
}

const stores = new Map<string, RegisteredStore>();

/** Registers a page store by name (a later registration replaces it); answers the store. */
export function registerLibraryStore<S>(
  name: string,
  store: S,
  reset: () => void,
  reload?: () => unknown,
  invalidateSeal?: () => SealReload | void | undefined,
): S {
  stores.set(name, { reset, reload, invalidateSeal });
  return store;
}

export function registeredStoreNames(): string[] {
  return [...stores.keys()];
}

export interface DraftSource {
  flush: () => Promise<unknown>;
  /** The label of unsaved input, or nothing when all is saved. */
  draft: () => string | null | undefined;
}

const draftSources = new Set<DraftSource>();

export function registerDraftSource(source: DraftSource): () => void {
  draftSources.add(source);
  return () => draftSources.delete(source);
}

export interface DraftOwners {
  /** Ids of the entries (or plan steps) that drafts belong to. */
  entryIds: () => Iterable<string>;
  /** The entry or step is gone: drop its drafts. */
  discard: (id: string) => void;
  /** A fresh read of an owned entry. */
  reconcile?: (entry: unknown) => void;
}

interface DraftOwner {
  check: () => string[];
  owners?: DraftOwners;
}

const draftOwners = new Map<string, DraftOwner>();

export function registerDraftOwner(name: string, check: () => string[], owners?: DraftOwners): () => void {
  const owner = { check, owners };
  draftOwners.set(name, owner);
  return () => {
    if (draftOwners.get(name) === owner) draftOwners.delete(name);
  };
}

export function eachDraftOwners(): DraftOwners[] {
  return [...draftOwners.values()].flatMap((o) => (o.owners ? [o.owners] : []));
}

/** Every draft owner drops what it keeps for the entry or step `id`. */
export function discardOwnedDrafts(id: string): void {
  for (const owners of eachDraftOwners()) owners.discard(id);
}

const pendingDrafts = new Map<string, string>();

export function setPendingDraft(key: string, label: string, on: boolean): void {
  if (on) pendingDrafts.set(key, label);
  else pendingDrafts.delete(key);
}

/** Sorted unique labels of everything still unsaved. */
export function pendingDraftLabels(): string[] {
  const labels = new Set<string>(pendingDrafts.values());
  for (const owner of draftOwners.values()) for (const l of owner.check()) labels.add(l);
  for (const source of draftSources) {
    const label = source.draft();
    if (label) labels.add(label);
  }
  return [...labels].sort();
}

/**
 * Flushes every draft source, then waits for running writes. Fails with the
 * first flush failure of a source that no longer holds a draft; a source that
 * still holds its draft shows up in `pendingDraftLabels` instead.
 */
export function flushDrafts(): Promise<void> {
  const run = async () => {
    const sources = [...draftSources];
    const outcomes = await Promise.allSettled(sources.map((s) => s.flush()));
    await waitForLibraryWrites();
    outcomes.forEach((outcome, i) => {
      if (outcome.status === "rejected" && !sources[i]?.draft()) throw outcome.reason;
    });
  };
  return withSaveTimeout(run());
}

/** Sealed-letter visibility may have changed: new seal epoch, stores drop letter data. */
export function invalidateSealedViews(): void {
  const s = getLibraryState();
  setLibraryStateQuietly({ ...s, sealEpoch: s.sealEpoch + 1 });
  const reloads: SealReload[] = [];
  for (const store of stores.values()) {
    const reload = store.invalidateSeal?.();
    if (typeof reload === "function") reloads.push(reload);
  }
  notifyLibraryState();
  for (const reload of reloads) {
    try {
      Promise.resolve(reload()).catch(() => undefined);
    } catch {
      // a reload that fails leaves its store to its own error state
    }
  }
}

/** The library was replaced: new generation and epoch, every store back to its start. */
export function replaceLibrary(): void {
  pendingDrafts.clear();
  const s = getLibraryState();
  setLibraryStateQuietly({ ...s, generation: s.generation + 1, sealEpoch: s.sealEpoch + 1 });
  for (const store of stores.values()) store.reset();
  notifyLibraryState();
}

/** Reloads every store at once; fails with the first failure. */
export async function reloadLibraryStores(): Promise<void> {
  const outcomes = await Promise.allSettled(
    [...stores.values()].map(async (s) => (s.reload ? s.reload() : undefined)),
  );
  for (const o of outcomes) if (o.status === "rejected") throw o.reason;
}

export type { Store };
