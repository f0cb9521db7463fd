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
    const entries = reset ? page.items : [...get().entries, ...page.items];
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
