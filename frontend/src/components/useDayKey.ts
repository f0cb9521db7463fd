// Two timing helpers that more than one page uses: the debounced saver of a
// form, and the local day key that changes at local midnight.
import { useEffect, useState } from "react";
import { createStore, type StoreApi } from "zustand/vanilla";
import { localDateOf } from "../api/contract";

export interface SaverState {
  status: "saved" | "saving" | "error";
  /** Something was scheduled that no save has taken yet. */
  dirty: boolean;
}

export interface DebouncedSaver<P extends object> {
  getState: () => SaverState;
  subscribe: (listener: (state: SaverState) => void) => () => void;
  store: StoreApi<SaverState>;
  hasPending: () => boolean;
  /** Merges the defined fields of the patch into the pending ones and restarts the timer. */
  schedule: (patch: Partial<P>) => void;
  /** Saves what is pending now (or answers the save in flight when nothing new was scheduled). */
  flush: () => Promise<void>;
  /** Drops everything pending and forgets the save in flight. */
  cancel: () => void;
}

export function createDebouncedSaver<P extends object>(save: (fields: Partial<P>) => Promise<unknown>, delay = 700): DebouncedSaver<P> {
  const store = createStore<SaverState>()(() => ({ status: "saved", dirty: false }));
  const pending = new Map<string, unknown>();
  const versions = new Map<string, number>();
  let version = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let inFlight: Promise<void> | null = null;
  let saveSeq = 0;

  const set = (next: SaverState) => store.setState(next, true);
  const stopTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  const flush = (): Promise<void> => {
    stopTimer();
    if (pending.size === 0) return inFlight ?? Promise.resolve();
    if (inFlight && !store.getState().dirty) return inFlight;
    const copy = Object.fromEntries(pending) as Partial<P>;
    const taken = new Map([...pending.keys()].map((k) => [k, versions.get(k)]));
    set({ status: "saving", dirty: false });
    const token = ++saveSeq;
    let run: Promise<void> | null = null;
    run = (async (): Promise<void> => {
      try {
        await save(copy);
        for (const [key, v] of taken) {
          if (versions.get(key) === v) {
            pending.delete(key);
            versions.delete(key);
          }
        }
        if (token === saveSeq) set(pending.size > 0 ? { status: "saving", dirty: true } : { status: "saved", dirty: false });
      } catch (error) {
        if (token === saveSeq) set({ status: "error", dirty: pending.size > 0 });
        throw error;
      } finally {
        if (inFlight === run) inFlight = null;
      }
    })();
    inFlight = run;
    return run;
  };

  return {
    getState: store.getState,
    subscribe: (listener) => store.subscribe((s) => listener(s)),
    store,
    hasPending: () => pending.size > 0,
    schedule(patch) {
      for (const [key, value] of Object.entries(patch)) {
        if (value === undefined) continue;
        versions.set(key, ++version);
        pending.set(key, value);
      }
      set({ status: "saving", dirty: true });
      stopTimer();
      timer = setTimeout(() => {
        timer = undefined;
        flush().catch(() => undefined);
      }, delay);
    },
    flush,
    cancel() {
      stopTimer();
      pending.clear();
      versions.clear();
      inFlight = null;
      saveSeq += 1;
      set({ status: "saved", dirty: false });
    },
  };
}

const dayKeyListeners = new Set<() => void>();

/** Makes every mounted useDayKey read the date again at once. */
export function notifyDayKey(): void {
  for (const listener of [...dayKeyListeners]) listener();
}

const MAX_TIMER_MS = 2 ** 31 - 1;

function msUntilAfterMidnight(now: number): number {
  const d = new Date(now);
  const next = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
  return Math.min(MAX_TIMER_MS, next - now + 1000);
}

/** The local date "YYYY-MM-DD" of now; changes after local midnight, on focus and when the page shows. */
export function useDayKey(): string {
  const [day, setDay] = useState(() => localDateOf());
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const reread = () => {
      setDay(localDateOf());
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(reread, msUntilAfterMidnight(Date.now()));
    };
    const onVisible = () => {
      if (document.visibilityState === "visible") reread();
    };
    reread();
    dayKeyListeners.add(reread);
    window.addEventListener("focus", reread);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      if (timer !== undefined) clearTimeout(timer);
      dayKeyListeners.delete(reread);
      window.removeEventListener("focus", reread);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, []);
  return day;
}
