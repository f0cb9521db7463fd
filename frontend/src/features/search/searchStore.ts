// State of the search page: the query last run, its hits and its state; only the latest run's answer counts.
// Quoted phrases reach the command as their words (see phrases.ts).
import { asUserError, createStore, registerLibraryStore, searchEntries, type UserError } from "../../api/libraryApi";
import { KINDS_BY_DIMENSION } from "../../api/vocabulary";
import type { Dimension, Kind, SearchHit } from "../../api/types";
import { splitPhrases } from "./phrases";

export interface SearchQueryState {
  text: string;
  dimension: Dimension | null;
  kinds: Kind[];
}

export interface SearchState {
  /** The query last run. */
  query: SearchQueryState;
  /** The query `hits` answer: the last answered one, kept while the next runs. */
  answered: SearchQueryState;
  hits: SearchHit[];
  /** The command answered as many hits as it was asked for: more may match. */
  full: boolean;
  status: "idle" | "loading" | "done" | "error";
  error: UserError | null;
}

export const SEARCH_LIMIT = 50;

const initial = (): SearchState => ({
  query: { text: "", dimension: null, kinds: [] }, answered: { text: "", dimension: null, kinds: [] }, hits: [], full: false, status: "idle", error: null,
});

export const searchStore = createStore<SearchState>(initial());
const set = (patch: Partial<SearchState>) => searchStore.setState(patch);

let runSeq = 0;

/** The query as it is run: trimmed text, kinds of the dimension only. */
export function normalizeQuery(query: SearchQueryState): SearchQueryState {
  const allowed: readonly Kind[] = query.dimension ? KINDS_BY_DIMENSION[query.dimension] : Object.values(KINDS_BY_DIMENSION).flat();
  return { text: query.text.trim(), dimension: query.dimension, kinds: query.kinds.filter((k) => allowed.includes(k)) };
}

export function sameQuery(a: SearchQueryState, b: SearchQueryState): boolean {
  return a.text === b.text && a.dimension === b.dimension && a.kinds.length === b.kinds.length && a.kinds.every((k, i) => b.kinds[i] === k);
}

/** Runs a query; answers its hits, or null when the text is empty or a newer run took over. */
export async function run(query: SearchQueryState): Promise<SearchHit[] | null> {
  const q = normalizeQuery(query);
  const seq = ++runSeq;
  const words = splitPhrases(q.text).text;
  if (!words) {
    set({ query: q, answered: q, hits: [], full: false, status: "idle", error: null });
    return null;
  }
  // The last answer's hits stay while this one runs.
  set({ query: q, status: "loading", error: null });
  try {
    const hits = await searchEntries({
      text: words,
      dimension: q.dimension ?? undefined,
      kinds: q.kinds.length ? q.kinds : undefined,
      limit: SEARCH_LIMIT,
    });
    if (seq !== runSeq) return null;
    set({ answered: q, hits, full: hits.length >= SEARCH_LIMIT, status: "done" });
    return hits;
  } catch (error) {
    if (seq !== runSeq) return null;
    const failure = asUserError(error);
    set({ status: "error", error: failure });
    throw failure;
  }
}

export function reset(): void {
  runSeq += 1;
  searchStore.setState(initial(), true);
}

registerLibraryStore("search", searchStore, reset, undefined, () => {
  const { query } = searchStore.getState();
  if (!query.text) return undefined;
  set({ status: "loading" });
  return () => {
    void run(query).catch(() => undefined);
  };
});
