// State of the review page: the chosen period and its summary, the saved reviews, and the review open in the
// dialog. Each read takes a sequence number and only the latest one applies its answer.
import {
  asUserError, createEntry, createStore, deleteEntry, listEntries, readEntry, registerLibraryStore, restoreEntry,
  runLibraryWrite, UserError,
} from "../../api/libraryApi";
import type { Entry, EntrySummary, ListEntriesQuery } from "../../api/types";
import { type Period, type PeriodRange, periodRange } from "./period";
import { buildSummary, reviewMeta, type PeriodSummary } from "./summary";

export interface DetailFailure {
  id: string;
  /** The read failed because the journal changed meanwhile (worth a retry), not because the review is missing. */
  conflict: boolean;
}

export interface ReviewState {
  currentPeriod: Period;
  currentRange: PeriodRange;
  summary: PeriodSummary | null;
  reviews: EntrySummary[];
  /** The id of the review the dialog shows or is loading, else null. */
  detailId: string | null;
  activeReviewDetail: Entry | null;
  detailFailure: DetailFailure | null;
  isLoadingSummary: boolean;
  isLoadingReviews: boolean;
  historyLoaded: boolean;
  historyError: UserError | null;
  isSaving: boolean;
  error: UserError | null;
}

const initial = (now: number = Date.now()): ReviewState => ({
  currentPeriod: "week",
  currentRange: periodRange("week", now),
  summary: null,
  reviews: [],
  detailId: null,
  activeReviewDetail: null,
  detailFailure: null,
  isLoadingSummary: false,
  isLoadingReviews: false,
  historyLoaded: false,
  historyError: null,
  isSaving: false,
  error: null,
});

export const reviewStore = createStore<ReviewState>(initial());
const set = (patch: Partial<ReviewState>) => reviewStore.setState(patch);
const get = () => reviewStore.getState();

let summarySeq = 0;
let historySeq = 0;
let detailSeq = 0;

function reset(): void {
  summarySeq += 1;
  historySeq += 1;
  detailSeq += 1;
  reviewStore.setState(initial(), true);
}

/** Every page of a list, in the order the query asks for. */
async function readAll(query: ListEntriesQuery): Promise<EntrySummary[]> {
  const items: EntrySummary[] = [];
  let cursor: string | undefined;
  do {
    const page = await listEntries({ ...query, ...(cursor ? { cursor } : {}) });
    items.push(...page.items);
    cursor = page.nextCursor ?? undefined;
  } while (cursor);
  return items;
}

export async function generateSummary(range: PeriodRange = get().currentRange): Promise<void> {
  const seq = ++summarySeq;
  set({ summary: null, isLoadingSummary: true, error: null });
  try {
    const entries = await readAll({ from: range.from, to: range.to, order: "asc", limit: 100 });
    if (seq !== summarySeq) return;
    set({ summary: buildSummary(range, entries), isLoadingSummary: false });
  } catch (error) {
    if (seq !== summarySeq) return;
    const failure = asUserError(error);
    set({ isLoadingSummary: false, error: failure });
    throw failure;
  }
}

/** Shows the period of kind `period` that contains `at` (a time, or a "YYYY-MM-DD" text). */
export function setPeriod(period: Period, at: number | string): Promise<void> {
  let range: PeriodRange;
  try {
    range = periodRange(period, at);
  } catch (error) {
    const failure = asUserError(error);
    set({ error: failure });
    return Promise.reject(failure);
  }
  set({ currentPeriod: period, currentRange: range });
  return generateSummary(range);
}

export async function loadReviews(): Promise<void> {
  const seq = ++historySeq;
  set({ isLoadingReviews: true, historyError: null });
  try {
    const reviews = await readAll({ kinds: ["review"], order: "desc", limit: 50 });
    if (seq !== historySeq) return;
    set({ reviews, isLoadingReviews: false, historyLoaded: true });
  } catch (error) {
    if (seq !== historySeq) return;
    const failure = asUserError(error);
    set({ isLoadingReviews: false, historyError: failure });
    throw failure;
  }
}

export interface SaveReviewInput {
  title: string;
  body: string;
  bodyFormat?: "plain" | "prosemirror";
  period: Period;
  periodStart: string;
  occurredAt?: number;
  tags?: string[];
  starred?: boolean;
  clientRequestId: string;
  extensions?: unknown;
}

export async function saveReview(input: SaveReviewInput): Promise<Entry> {
  set({ isSaving: true });
  try {
    const meta = reviewMeta(input.period, input.periodStart, input.extensions);
    const entry = await createEntry({
      kind: "review",
      title: input.title,
      body: input.body,
      bodyFormat: input.bodyFormat ?? "plain",
      occurredAt: input.occurredAt ?? Date.now(),
      tags: input.tags ?? [],
      starred: input.starred ?? false,
      meta,
      clientRequestId: input.clientRequestId,
    });
    void loadReviews().catch(() => undefined);
    return entry;
  } catch (error) {
    throw asUserError(error);
  } finally {
    set({ isSaving: false });
  }
}

const isLiveReview = (entry: Entry) => entry.kind === "review" && entry.deletedAt === null;

export async function loadReviewDetail(id: string): Promise<void> {
  const seq = ++detailSeq;
  const keep = get().activeReviewDetail?.id === id ? get().activeReviewDetail : null;
  set({ detailId: id, activeReviewDetail: keep, detailFailure: null });
  try {
    const entry = await readEntry(id);
    if (!isLiveReview(entry)) throw new UserError("NOT_FOUND", "找不到这条回顾。");
    if (seq !== detailSeq) return;
    set({ activeReviewDetail: entry });
  } catch (error) {
    const failure = asUserError(error);
    if (seq === detailSeq) set({ activeReviewDetail: null, detailFailure: { id, conflict: failure.code === "CONFLICT" } });
    throw failure;
  }
}

/** The dialog closed: later answers for it are dropped. */
export function clearReviewDetail(): void {
  detailSeq += 1;
  set({ detailId: null, activeReviewDetail: null, detailFailure: null });
}

async function requireReview(id: string, refusal: string): Promise<void> {
  const entry = await readEntry(id);
  if (entry.kind !== "review") throw new UserError("INVALID_INPUT", refusal);
}

export function deleteReview(id: string): Promise<void> {
  return runLibraryWrite(async () => {
    try {
      await requireReview(id, "Only review entries can be deleted here");
      await deleteEntry(id);
    } catch (error) {
      throw asUserError(error);
    }
    const s = get();
    set({
      reviews: s.reviews.filter((r) => r.id !== id),
      ...(s.activeReviewDetail?.id === id ? { activeReviewDetail: null } : {}),
    });
    void loadReviews().catch(() => undefined);
  });
}

export function restoreReview(id: string): Promise<Entry> {
  return runLibraryWrite(async () => {
    let entry: Entry;
    try {
      await requireReview(id, "Only review entries can be restored here");
      entry = await restoreEntry(id);
    } catch (error) {
      throw asUserError(error);
    }
    void loadReviews().catch(() => undefined);
    return entry;
  });
}

export const resetReviewStore = reset;

registerLibraryStore(
  "review",
  reviewStore,
  reset,
  () => {
    const s = get();
    const work: Promise<unknown>[] = [];
    if (s.historyLoaded || s.isLoadingReviews) work.push(loadReviews());
    if (s.summary || s.isLoadingSummary) work.push(generateSummary());
    return Promise.all(work);
  },
  () => {
    // Letters may have become visible or hidden: what was shown of them goes, and is read again.
    const s = get();
    const rebuildSummary = s.summary !== null || s.isLoadingSummary;
    const detail = s.detailId;
    if (rebuildSummary) {
      summarySeq += 1;
      set({ summary: null, isLoadingSummary: true });
    }
    if (detail) {
      detailSeq += 1;
      set({ activeReviewDetail: null, detailFailure: null });
    }
    return () => {
      if (rebuildSummary) void generateSummary().catch(() => undefined);
      if (detail) void loadReviewDetail(detail).catch(() => undefined);
    };
  },
);
