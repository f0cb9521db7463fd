// What a list of the present page showed last, for the journal it came from: a later visit shows it at once and
// reads the list again behind it. Used for the day's moods, a few rows beside the journal; the longer thought and
// moment lists load after the page's first paint, which they would otherwise hold up.
import { useCallback, useRef, useState } from "react";
import { getLibraryState } from "../../api/libraryApi";
import type { EntrySummary } from "../../api/types";

export type ListState = { status: "loading" } | { status: "error" } | { status: "ready"; items: EntrySummary[] };

const held = new Map<string, { generation: number; items: EntrySummary[] }>();

/** The list `key` showed last in this journal, as ready, else loading. */
function lastShown(key: string): ListState {
  const last = held.get(key);
  return last && last.generation === getLibraryState().generation ? { status: "ready", items: last.items } : { status: "loading" };
}

/** A list's state that starts from what it showed last and keeps each ready list for the next visit. */
export function useHeldList(key: string): [ListState, (next: ListState | ((now: ListState) => ListState)) => void] {
  const [state, setState] = useState<ListState>(() => lastShown(key));
  // The key of the answers set from now on (a day's moods change key at midnight, before the new day is read).
  const keyRef = useRef(key);
  keyRef.current = key;
  const set = useCallback((next: ListState | ((now: ListState) => ListState)) => {
    setState((now) => {
      const value = typeof next === "function" ? next(now) : next;
      if (value.status === "ready") held.set(keyRef.current, { generation: getLibraryState().generation, items: value.items });
      return value;
    });
  }, []);
  return [state, set];
}
