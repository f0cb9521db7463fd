// State of the timeline page: the buckets of the chosen zoom and dimension, and a window of the line, newest
// first. The window is the head (the line from its newest entry down, loaded page by page) and, after a jump past
// what the head holds, a far part that starts at the jumped-to place; between them lies a gap that either side
// fills as the person scrolls towards it, and the two become one when they meet. Only the latest request of each
// kind applies its answer.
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

/** The part of the line after the gap: entries newest first, from `entries[0]` down. */
export interface FarPart {
  entries: EntrySummary[];
  /** The cursor of the page below the part, null at the line's oldest entry. */
  nextCursor: string | null;
  isLoadingOlder: boolean;
  isLoadingNewer: boolean;
}

export interface TimelineState {
  granularity: Granularity;
  dimension: DimensionChoice;
  /** Minutes east of UTC when the store was made. */
  tzOffsetMinutes: number;
  buckets: TimelineBucket[];
  /** The rail's years (bucket counts moved to calendar years) and the buckets they were counted from. */
  railYears: { buckets: TimelineBucket[]; years: Map<number, number> } | null;
  /** The head of the line, newest first. */
  entries: EntrySummary[];
  nextCursor: string | null;
  hasMore: boolean;
  far: FarPart | null;
  isLoadingBuckets: boolean;
  isLoadingEntries: boolean;
  error: UserError | null;
}

const initial = (): TimelineState => ({
  granularity: "year",
  dimension: "all",
  tzOffsetMinutes: -new Date().getTimezoneOffset(),
  buckets: [],
  railYears: null,
  entries: [],
  nextCursor: null,
  hasMore: false,
  far: null,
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
let farSeq = 0;

const dimensionArg = (d: DimensionChoice): Dimension | undefined => (d === "all" ? undefined : d);

/** Every loaded entry of the window, newest first (the gap between the parts is not marked). */
export function loadedEntries(s: Pick<TimelineState, "entries" | "far">): EntrySummary[] {
  return s.far ? s.entries.concat(s.far.entries) : s.entries;
}

/** The descending cursor that starts a page at the entries before local midnight of 1 January of `year + 1`. */
export function yearEndCursor(year: number): string {
  return `d.${new Date(year + 1, 0, 1).getTime()}.0`;
}

/**
 * The head and the far part joined when they overlap (either holds an entry of the other): the head, then what
 * the far part holds below it; null while a gap remains.
 */
function joined(head: readonly EntrySummary[], far: readonly EntrySummary[]): EntrySummary[] | null {
  const inHead = new Set(head.map((e) => e.id));
  const from = far.findIndex((e) => inHead.has(e.id));
  if (from < 0) return null;
  const rest: EntrySummary[] = [];
  for (let i = from; i < far.length; i += 1) if (!inHead.has(far[i]!.id)) rest.push(far[i]!);
  return head.concat(rest);
}

/** Applies a new head and far part, joining them into one head when they met. */
function applyWindow(entries: EntrySummary[], nextCursor: string | null, far: FarPart | null, patch: Partial<TimelineState> = {}) {
  const whole = far ? joined(entries, far.entries) : null;
  if (far && (whole || nextCursor === null)) {
    // They met, or the head reached the line's end (then the far part repeats what the head holds).
    farSeq += 1;
    const headEnd = whole ?? entries;
    const cursor = whole ? far.nextCursor : null;
    set({ entries: headEnd, nextCursor: cursor, hasMore: cursor !== null, far: null, ...patch });
    return;
  }
  set({ entries, nextCursor, hasMore: nextCursor !== null, far, ...patch });
}

const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * The entries of a page read again, with each entry that did not change kept as the object held (and the held list
 * itself when nothing changed): groups of unchanged entries are not drawn again.
 */
function keepUnchanged(held: EntrySummary[], read: EntrySummary[]): EntrySummary[] {
  const byId = new Map(held.map((e) => [e.id, e]));
  const kept = read.map((e) => {
    const before = byId.get(e.id);
    return before && sameJson(before, e) ? before : e;
  });
  return kept.length === held.length && kept.every((e, i) => e === held[i]) ? held : kept;
}

export async function fetchBuckets(): Promise<void> {
  fetched = true;
  const seq = ++bucketSeq;
  const { granularity, dimension, tzOffsetMinutes } = get();
  set({ isLoadingBuckets: true });
  try {
    const buckets = await getTimelineBuckets({ granularity, dimension: dimensionArg(dimension), tzOffsetMinutes });
    if (seq !== bucketSeq) return;
    // The same counts as held keep the held list, and with it the rail's years counted from it.
    const held = get().buckets;
    set({ buckets: held.length > 0 && sameJson(held, buckets) ? held : buckets, isLoadingBuckets: false });
  } catch (error) {
    if (seq !== bucketSeq) return;
    const failure = asUserError(error);
    set({ isLoadingBuckets: false, error: failure });
    throw failure;
  }
}

/**
 * Whether the store holds a whole head from an earlier visit, with the "today" marker's place and no far part, to
 * show at once.
 */
export function holdsLine(): boolean {
  const s = get();
  return fetched && !s.isLoadingEntries && !s.isLoadingBuckets && s.error === null && s.entries.length > 0 && s.far === null
    && (s.hasMore === false || s.entries.some((e) => e.occurredAt <= Date.now()));
}

/**
 * Loads the head from the line's newest entry, page after page until it holds an entry at or before now (the
 * first view opens at the "today" marker however many plans lie ahead), and forgets any far part. With `keep`
 * the head held meanwhile stays on screen until the new one replaces it, and a far part stays.
 */
export async function fetchEntries(keep = false): Promise<void> {
  fetched = true;
  const seq = ++entrySeq;
  const { dimension } = get();
  // A held head is only read again: a jump the person made meanwhile (its far part) stays.
  if (keep) set({ isLoadingEntries: true, error: null });
  else {
    farSeq += 1;
    set({ entries: [], nextCursor: null, hasMore: false, far: null, isLoadingEntries: true, error: null });
  }
  let entries: EntrySummary[] = [];
  let cursor: string | null = null;
  try {
    do {
      const page = await listEntries({ dimension: dimensionArg(dimension), order: "desc", limit: PAGE_SIZE, cursor: cursor ?? undefined });
      if (seq !== entrySeq) return;
      entries = entries.concat(page.items);
      cursor = page.nextCursor;
    } while (cursor !== null && !entries.some((e) => e.occurredAt <= Date.now()));
    if (keep) applyWindow(keepUnchanged(get().entries, entries), cursor, get().far, { isLoadingEntries: false });
    else set({ entries, nextCursor: cursor, hasMore: cursor !== null, isLoadingEntries: false });
  } catch (error) {
    if (seq !== entrySeq) return;
    const failure = asUserError(error);
    set({ entries, nextCursor: cursor, hasMore: cursor !== null, isLoadingEntries: false, error: failure });
    throw failure;
  }
}

/** The next page below the head; joins the far part when it reaches it. Nothing while a page loads. */
export async function loadMoreEntries(): Promise<void> {
  const s = get();
  if (s.isLoadingEntries || !s.nextCursor) return;
  fetched = true;
  const seq = ++entrySeq;
  set({ isLoadingEntries: true, error: null });
  try {
    const page = await listEntries({ dimension: dimensionArg(s.dimension), order: "desc", limit: PAGE_SIZE, cursor: s.nextCursor });
    if (seq !== entrySeq) return;
    const now = get();
    applyWindow(now.entries.concat(page.items), page.nextCursor, now.far, { isLoadingEntries: false });
  } catch (error) {
    if (seq !== entrySeq) return;
    const failure = asUserError(error);
    set({ isLoadingEntries: false, error: failure });
    throw failure;
  }
}

/**
 * Places the far part at `cursor` (a descending cursor, e.g. `yearEndCursor`): one page from there, then more
 * while `wanted` says the entries are not there yet and the page's entries are not yet past it. Answers whether
 * the wanted entries were found; false when a newer request took over.
 */
export async function placeFar(cursor: string, wanted: (e: EntrySummary) => boolean, past: (e: EntrySummary) => boolean): Promise<boolean> {
  fetched = true;
  const seq = ++farSeq;
  const { dimension } = get();
  let far: FarPart = { entries: [], nextCursor: cursor, isLoadingOlder: true, isLoadingNewer: false };
  set({ error: null });
  try {
    for (;;) {
      const page = await listEntries({ dimension: dimensionArg(dimension), order: "desc", limit: PAGE_SIZE, cursor: far.nextCursor ?? undefined });
      if (seq !== farSeq) return false;
      far = { ...far, entries: far.entries.concat(page.items), nextCursor: page.nextCursor };
      const found = page.items.some(wanted);
      if (found || page.nextCursor === null || page.items.some(past)) {
        const s = get();
        applyWindow(s.entries, s.nextCursor, { ...far, isLoadingOlder: false });
        return found;
      }
    }
  } catch (error) {
    if (seq !== farSeq) return false;
    set({ error: asUserError(error) });
    return false;
  }
}

/** The next page below the far part. */
export async function loadOlderFar(): Promise<void> {
  const far = get().far;
  if (!far || far.isLoadingOlder || far.isLoadingNewer || !far.nextCursor) return;
  const seq = farSeq;
  set({ far: { ...far, isLoadingOlder: true }, error: null });
  try {
    const page = await listEntries({ dimension: dimensionArg(get().dimension), order: "desc", limit: PAGE_SIZE, cursor: far.nextCursor });
    const now = get();
    if (seq !== farSeq || !now.far) return;
    set({ far: { ...now.far, entries: now.far.entries.concat(page.items), nextCursor: page.nextCursor, isLoadingOlder: false } });
  } catch (error) {
    if (seq !== farSeq || !get().far) return;
    set({ far: { ...get().far!, isLoadingOlder: false }, error: asUserError(error) });
  }
}

/** A seq beyond any entry's (the largest both sides read exactly): an ascending cursor at (t − 1, this) starts
 * at the entries of time t. */
const LAST_SEQ = String(Number.MAX_SAFE_INTEGER);

/**
 * The page just above the far part (read upwards, then put in the line's order), joining the head when it meets
 * it. `beforeApply` runs right before the entries reach the store (the page keeps its view still by it).
 */
export async function loadNewerFar(beforeApply: () => void = () => undefined): Promise<void> {
  const far = get().far;
  if (!far || far.isLoadingOlder || far.isLoadingNewer || far.entries.length === 0) return;
  const seq = farSeq;
  const top = far.entries[0]!;
  set({ far: { ...far, isLoadingNewer: true }, error: null });
  try {
    const have = new Set(far.entries.filter((e) => e.occurredAt === top.occurredAt).map((e) => e.id));
    let cursor: string | null = `a.${top.occurredAt - 1}.${LAST_SEQ}`;
    let above: EntrySummary[] = [];
    // The first page repeats the entries of the top entry's time that the part holds; read on past them.
    while (above.length === 0 && cursor !== null) {
      const page = await listEntries({ dimension: dimensionArg(get().dimension), order: "asc", limit: PAGE_SIZE, cursor });
      if (seq !== farSeq || !get().far) return;
      above = page.items.filter((e) => !have.has(e.id));
      cursor = page.nextCursor;
    }
    beforeApply();
    const now = get();
    // When nothing is left above, the far part reaches the line's top and holds the head: the two are joined.
    applyWindow(now.entries, now.nextCursor, { ...now.far!, entries: above.reverse().concat(now.far!.entries), isLoadingNewer: false });
  } catch (error) {
    if (seq !== farSeq || !get().far) return;
    set({ far: { ...get().far!, isLoadingNewer: false }, error: asUserError(error) });
  }
}

/** Keeps the rail's years counted from `buckets`, unless other buckets came meanwhile. */
export function setRailYears(buckets: TimelineBucket[], years: Map<number, number>): void {
  if (get().buckets === buckets) set({ railYears: { buckets, years } });
}

/** Forgets the far part (a jump back into the head, another view). */
export function dropFar(): void {
  farSeq += 1;
  if (get().far) set({ far: null });
}

function refetchBoth(): Promise<void> {
  return Promise.all([fetchBuckets(), fetchEntries()]).then(() => undefined);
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
  farSeq += 1;
  timelineStore.setState(initial(), true);
}

registerLibraryStore("timeline", timelineStore, reset, undefined, () => {
  if (!fetched) return undefined;
  bucketSeq += 1;
  entrySeq += 1;
  farSeq += 1;
  set({ buckets: [], entries: [], nextCursor: null, hasMore: false, far: null, isLoadingBuckets: true, isLoadingEntries: true, error: null });
  return () => {
    void fetchBuckets().catch(() => undefined);
    void fetchEntries().catch(() => undefined);
  };
});
