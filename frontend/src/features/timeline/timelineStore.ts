// State of the timeline page: the buckets of the chosen zoom and dimension, and the entries loaded page by page,
// newest first. Only the latest request of each kind applies its answer.
import {
  asUserError,
  createStore,
  getTimelineBuckets,
  listEntries,
  registerLibraryStore,
  type UserError,
} from "../../api/libraryApi";
import type { Dimension, EntrySummary, TimelineBucket } from "../../api/types";

export type Granularity = "year" | "month";
export type DimensionChoice = "all" | Dimension;

export const PAGE_SIZE = 50;

export interface TimelineState {
  granularity: Granularity;
  dimension: DimensionChoice;
  /** Minutes east of UTC when the store was made. */
  tzOffsetMinutes: number;
  buckets: TimelineBucket[];
  entries: EntrySummary[];
  nextCursor: string | null;
  hasMore: boolean;
  isLoadingBuckets: boolean;
  isLoadingEntries: boolean;
  error: UserError | null;
}

const initial = (): TimelineState => ({
  granularity: "year",
  dimension: "all",
  tzOffsetMinutes: -new Date().getTimezoneOffset(),
  buckets: [],
  entries: [],
  nextCursor: null,
  hasMore: false,
  isLoadingBuckets: false,
  isLoadingEntries: false,
  error: null,
});

export const timelineStore = createStore<TimelineState>(initial());
const get = () => timelineStore.getState();
const set = (patch: Partial<TimelineState>) => timelineStore.setState(patch);

let fetched = false;
let bucketSeq = 0;
let entrySeq = 0;

const dimensionArg = (d: DimensionChoice): Dimension | undefined => (d === "all" ? undefined : d);

export async function fetchBuckets(): Promise<void> {
  fetched = true;
  const seq = ++bucketSeq;
  const { granularity, dimension, tzOffsetMinutes } = get();
  set({ isLoadingBuckets: true });
  try {
    const buckets = await getTimelineBuckets({ granularity, dimension: dimensionArg(dimension), tzOffsetMinutes });
    if (seq !== bucketSeq) return;
    set({ buckets, isLoadingBuckets: false });
  } catch (error) {
    if (seq !== bucketSeq) return;
    const failure = asUserError(error);
    set({ isLoadingBuckets: false, error: failure });
    throw failure;
  }
}

export async function fetchEntries(reset = true): Promise<void> {
  const s = get();
  if (!reset && (s.isLoadingEntries || !s.nextCursor)) return;
  fetched = true;
  const seq = ++entrySeq;
  const cursor = reset ? undefined : (s.nextCursor ?? undefined);
  set(reset
    ? { entries: [], nextCursor: null, hasMore: false, isLoadingEntries: true, error: null }
    : { isLoadingEntries: true, error: null });
  try {
    const page = await listEntries({ dimension: dimensionArg(s.dimension), order: "desc", limit: PAGE_SIZE, cursor });
    if (seq !== entrySeq) return;
    const entries = reset ? page.items : get().entries.concat(page.items);
    set({ entries, nextCursor: page.nextCursor, hasMore: page.nextCursor !== null, isLoadingEntries: false });
  } catch (error) {
    if (seq !== entrySeq) return;
    const failure = asUserError(error);
    set({ isLoadingEntries: false, error: failure });
    throw failure;
  }
}

export function loadMoreEntries(): Promise<void> {
  return fetchEntries(false);
}

/** Entries held back before a long run of pages hands them to the store (each hand-over copies the list). */
const HAND_OVER_ROWS = 2000;

/**
 * Loads page after page, as loadMoreEntries would, until a page holds what `reached` looks for, nothing more can
 * load or `going()` turns false. The pages reach the store in runs rather than one by one: appending one page copies
 * every loaded entry, which over the thousands of pages of a long jump would cost more than the pages themselves.
 * Does nothing while a page is loading or without cursor; failures set `error` (the pages read so far are kept).
 */
export async function loadMoreEntriesUntil(reached: (page: readonly EntrySummary[]) => boolean, going: () => boolean): Promise<void> {
  const s = get();
  if (s.isLoadingEntries || !s.nextCursor) return;
  fetched = true;
  const seq = ++entrySeq;
  let cursor: string | null = s.nextCursor;
  let held: EntrySummary[] = [];
  const handOver = (patch: Partial<TimelineState>) => {
    set({ entries: held.length > 0 ? get().entries.concat(held) : get().entries, nextCursor: cursor, hasMore: cursor !== null, ...patch });
    held = [];
  };
  set({ isLoadingEntries: true, error: null });
  try {
    for (;;) {
      const page = await listEntries({ dimension: dimensionArg(s.dimension), order: "desc", limit: PAGE_SIZE, cursor: cursor ?? undefined });
      if (seq !== entrySeq) return;
      for (const item of page.items) held.push(item);
      cursor = page.nextCursor;
      if (cursor === null || reached(page.items) || !going()) break;
      if (held.length >= HAND_OVER_ROWS) handOver({});
    }
    handOver({ isLoadingEntries: false });
  } catch (error) {
    if (seq !== entrySeq) return;
    const failure = asUserError(error);
    handOver({ isLoadingEntries: false, error: failure });
    throw failure;
  }
}

function refetchBoth(): Promise<void> {
  return Promise.all([fetchBuckets(), fetchEntries(true)]).then(() => undefined);
}

export function setGranularity(value: Granularity): Promise<void> {
  if (value !== get().granularity) set({ granularity: value, buckets: [] });
  return refetchBoth();
}

export function setDimension(value: DimensionChoice): Promise<void> {
  if (value !== get().dimension) set({ dimension: value, buckets: [] });
  return refetchBoth();
}

export function reset(): void {
  fetched = false;
  bucketSeq += 1;
  entrySeq += 1;
  timelineStore.setState(initial(), true);
}

registerLibraryStore("timeline", timelineStore, reset, undefined, () => {
  if (!fetched) return undefined;
  bucketSeq += 1;
  entrySeq += 1;
  set({ buckets: [], entries: [], nextCursor: null, hasMore: false, isLoadingBuckets: true, isLoadingEntries: true, error: null });
  return () => {
    void fetchBuckets().catch(() => undefined);
    void fetchEntries(true).catch(() => undefined);
  };
});
