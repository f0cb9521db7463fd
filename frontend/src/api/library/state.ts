// The library state: which journal library the page shows. `generation` grows
// each time the library is replaced (a restore); `sealEpoch` grows on every
// replacement and whenever what the page may show of sealed letters changes.
// Writes are tracked so that a restore can wait for them and refuse late ones.
import { useSyncExternalStore } from "react";

export interface LibraryState {
  readonly restoring: boolean;
  readonly generation: number;
  readonly sealEpoch: number;
}

export const SAVE_TIMEOUT_MS = 15000;
export const SAVE_TIMEOUT_MESSAGE = "等待保存超时。请回到编辑页检查待保存内容，再重试。";

let state: LibraryState = { restoring: false, generation: 0, sealEpoch: 0 };
const listeners = new Set<() => void>();

export function getLibraryState(): LibraryState {
  return state;
}

/** Replaces the state without telling subscribers; `notifyLibraryState` follows. */
export function setLibraryStateQuietly(next: LibraryState): void {
  state = next;
}

export function notifyLibraryState(): void {
  for (const listener of [...listeners]) listener();
}

export function subscribeLibraryState(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useLibraryState(): LibraryState {
  return useSyncExternalStore(subscribeLibraryState, getLibraryState, getLibraryState);
}

export function useSealEpoch(): number {
  return useSyncExternalStore(
    subscribeLibraryState,
    () => state.sealEpoch,
    () => state.sealEpoch,
  );
}

/** The error of a write that started while restoring or for a replaced library. */
export class LibraryReplacedError extends Error {
  readonly code = "CONFLICT";
  constructor() {
    super("The journal library is being restored or has been replaced.");
    this.name = "LibraryReplacedError";
  }
}

export function assertCurrentGeneration(generation: number = state.generation): void {
  if (state.restoring || generation !== state.generation) throw new LibraryReplacedError();
}

/** Marks the library as being restored; the answer ends the restore. */
export function beginRestore(): () => void {
  if (state.restoring) throw new Error("正在恢复日记库。");
  state = { ...state, restoring: true };
  notifyLibraryState();
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    state = { ...state, restoring: false };
    notifyLibraryState();
  };
}

// In-flight library writes: marker -> promise settled when the write ends.
const inFlight = new Map<object, Promise<void>>();

export type Commit = <R>(step: () => R) => R;

/**
 * Runs `work` as a write of `generation` (default: the current one). The
 * commit function runs a step only while this write is still tracked and the
 * generation unchanged; otherwise it throws `LibraryReplacedError`.
 */
export async function runLibraryWrite<T>(
  work: (commit: Commit) => T | Promise<T>,
  generation: number = state.generation,
): Promise<T> {
  assertCurrentGeneration(generation);
  const marker = {};
  let settle!: () => void;
  inFlight.set(marker, new Promise<void>((resolve) => (settle = resolve)));
  const commit: Commit = (step) => {
    if (!inFlight.has(marker) || state.generation !== generation) throw new LibraryReplacedError();
    return step();
  };
  try {
    return await work(commit);
  } finally {
    inFlight.delete(marker);
    settle();
  }
}

export function libraryWritesInFlight(): number {
  return inFlight.size;
}

/** The promise, or a failure with `message` after SAVE_TIMEOUT_MS. */
export function withSaveTimeout<T>(promise: Promise<T>, message: string = SAVE_TIMEOUT_MESSAGE): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), SAVE_TIMEOUT_MS);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/** Waits until no library write runs, also for writes that start meanwhile. */
export function waitForLibraryWrites(): Promise<void> {
  const drain = async () => {
    while (inFlight.size > 0) await Promise.all([...inFlight.values()]);
  };
  return withSaveTimeout(drain());
}

// Open dialogs: the shell makes itself inert while any dialog is open.
let openDialogs = 0;
const dialogListeners = new Set<() => void>();

/** Counts one open dialog until the answer is called. */
export function raiseOpenDialogs(): () => void {
  openDialogs += 1;
  for (const l of [...dialogListeners]) l();
  let released = false;
  return () => {
    if (released) return;
    released = true;
    openDialogs -= 1;
    for (const l of [...dialogListeners]) l();
  };
}

export function getOpenDialogCount(): number {
  return openDialogs;
}

export function useOpenDialogCount(): number {
  return useSyncExternalStore(
    (l) => {
      dialogListeners.add(l);
      return () => dialogListeners.delete(l);
    },
    () => openDialogs,
    () => openDialogs,
  );
}
