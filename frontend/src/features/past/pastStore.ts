// State of the past page: the filtered list, the open detail, and writes serialised per entry, so quick
// repeated changes of one entry build on each other's revisions instead of colliding.
import {
  addAttachment,
  asUserError,
  createEntry,
  createStore,
  deleteEntry,
  getLibraryState,
  listEntries,
  readEntry,
  registerLibraryStore,
  restoreEntry,
  UserError,
  updateEntry,
} from "../../api/libraryApi";
import type { AttachmentBytes, CreateEntryInput, Entry, EntrySummary, Kind, ListEntriesQuery, UpdateEntryPatch } from "../../api/types";

export const PAST_KINDS = ["experience", "memory", "decision", "reflection"] as const;
export type PastKindName = (typeof PAST_KINDS)[number];

export const pastKindMeta: Record<PastKindName, { label: string; subtitle: string; emptyTitle: string; emptyText: string }> = {
  experience: { label: "经历", subtitle: "求学、工作、远行或人生阶段", emptyTitle: "还没有记录人生经历", emptyText: "记下一段求学、工作或远行的时光，留住生命里的长卷。" },
  memory: { label: "回忆", subtitle: "带照片与模糊日期的珍贵片段", emptyTitle: "还没有珍藏的回忆", emptyText: "那些某个夏天、某片海或某次重逢的画面，都值得被温柔保存。" },
  decision: { label: "重要决定", subtitle: "当时的想法与后来的结果对照", emptyTitle: "还没有记录重要决定", emptyText: "写下站在十字路口时当时的想法，日后再来补写后来的结果。" },
  reflection: { label: "反思", subtitle: "一段文字与沉淀下来的领悟", emptyTitle: "还没有写下反思", emptyText: "把一次经历后的领悟或想通的道理记下来，成为向前的养分。" },
};

/** Any other kind reaching these views is drawn as a reflection. */
export function pastKindOf(kind: string): PastKindName {
  return (PAST_KINDS as readonly string[]).includes(kind) ? (kind as PastKindName) : "reflection";
}

export interface PastFilter {
  kinds: Kind[];
  order: "asc" | "desc";
  limit: number;
  tags?: string[];
  starred?: boolean;
  from?: number;
  to?: number;
}

export interface PastState {
  entries: EntrySummary[];
  filter: PastFilter;
  nextCursor: string | null;
  hasMore: boolean;
  isLoading: boolean;
  listError: UserError | null;
  activeDetail: Entry | null;
  requestedDetail: string | null;
  isLoadingDetail: boolean;
  detailError: UserError | null;
  isSaving: boolean;
  writeError: UserError | null;
}

const initial = (): PastState => ({
  entries: [],
  filter: { kinds: [...PAST_KINDS], order: "desc", limit: 30 },
  nextCursor: null,
  hasMore: false,
  isLoading: false,
  listError: null,
  activeDetail: null,
  requestedDetail: null,
  isLoadingDetail: false,
  detailError: null,
  isSaving: false,
  writeError: null,
});

export const pastStore = createStore<PastState>(initial());
const set = (patch: Partial<PastState>) => pastStore.setState(patch);
const get = () => pastStore.getState();

let listSeq = 0;
let detailSeq = 0;
// One queue per entry id: the tail promise, the chain's first revision and the last entry it wrote.
interface Queue {
  tail: Promise<unknown>;
  busy: number;
  firstRevision: number | null;
  last: Entry | null;
}
const queues = new Map<string, Queue>();

function resetAll() {
  listSeq += 1;
  detailSeq += 1;
  queues.clear();
  pastStore.setState(initial(), true);
}

registerLibraryStore("past", pastStore, resetAll, () => (get().entries.length ? fetchEntries(true).catch(() => undefined) : undefined), () => {
  const s = get();
  const reloadList = s.entries.length > 0;
  const detail = s.requestedDetail;
  const reloadDetail = detail !== null && (s.isLoadingDetail || s.activeDetail?.kind === "letter");
  if (reloadList) set({ entries: [], nextCursor: null, hasMore: false });
  if (reloadDetail) set({ activeDetail: null });
  return () => {
    if (reloadList) void fetchEntries(true).catch(() => undefined);
    if (reloadDetail && detail) void loadDetail(detail).catch(() => undefined);
  };
});

function refreshSaving() {
  let busy = false;
  for (const q of queues.values()) if (q.busy > 0) busy = true;
  if (get().isSaving !== busy) set({ isSaving: busy });
}

/** Runs `work` after the previous write of the same entry, on the library generation of the call. */
function enqueue<T>(id: string, work: (queue: Queue) => Promise<T>): Promise<T> {
  const generation = getLibraryState().generation;
  let queue = queues.get(id);
  if (!queue) {
    queue = { tail: Promise.resolve(), busy: 0, firstRevision: null, last: null };
    queues.set(id, queue);
  }
  const q = queue;
  q.busy += 1;
  refreshSaving();
  const run = q.tail.catch(() => undefined).then(async () => {
    if (getLibraryState().generation !== generation) throw asUserError(new UserError("CONFLICT", "记录已发生变化，请重新读取后再试。"));
    set({ writeError: null });
    try {
      return await work(q);
    } catch (error) {
      const failure = asUserError(error);
      if (getLibraryState().generation === generation) set({ writeError: failure });
      throw failure;
    }
  });
  q.tail = run;
  const done = () => {
    q.busy -= 1;
    if (q.busy === 0 && queues.get(id) === q) {
      q.firstRevision = null;
    }
    refreshSaving();
  };
  run.then(done, done);
  return run;
}

function applyWritten(entry: Entry) {
  const s = get();
  if (s.requestedDetail === entry.id) set({ activeDetail: entry });
  set({ entries: s.entries.map((e) => (e.id === entry.id ? { ...e, ...summaryOf(entry) } : e)) });
}

function summaryOf(entry: Entry): EntrySummary {
  const { body: _b, attachments: _a, steps: _s, children: _c, ...summary } = entry;
  void _b; void _a; void _s; void _c;
  return summary;
}

function listQuery(f: PastFilter, limit: number, cursor: string | undefined): ListEntriesQuery {
  return {
    dimension: "past",
    kinds: f.kinds.length ? f.kinds : [...PAST_KINDS],
    tags: f.tags,
    starred: f.starred,
    from: f.from,
    to: f.to,
    order: f.order ?? "desc",
    limit,
    cursor,
  };
}

export async function fetchEntries(reset = true): Promise<void> {
  const s = get();
  if (!reset && (s.isLoading || !s.nextCursor)) return;
  const seq = ++listSeq;
  const cursor = reset ? undefined : s.nextCursor ?? undefined;
  set(reset ? { entries: [], nextCursor: null, hasMore: false, isLoading: true, listError: null } : { isLoading: true, listError: null });
  const f = s.filter;
  try {
    const page = await listEntries(listQuery(f, f.limit ?? 30, cursor));
    if (seq !== listSeq) return;
    const entries = reset ? page.items : [...get().entries, ...page.items.filter((i) => !get().entries.some((e) => e.id === i.id))];
    set({ entries, nextCursor: page.nextCursor, hasMore: page.nextCursor !== null, isLoading: false });
  } catch (error) {
    if (seq !== listSeq) return;
    const failure = asUserError(error);
    set({ isLoading: false, listError: failure });
    throw failure;
  }
}

/**
 * Reloads the list after a write without emptying it first: from the start, as many entries as are shown, swapped
 * in at once, so the cards that stay keep their elements, the scroll keeps its place and focus stays where it was.
 * A failure keeps the list as it is.
 */
export async function refreshEntries(): Promise<void> {
  const seq = ++listSeq;
  const f = get().filter;
  const pageSize = f.limit ?? 30;
  const wanted = Math.max(get().entries.length, pageSize);
  const items: EntrySummary[] = [];
  let cursor: string | undefined;
  try {
    do {
      const page = await listEntries(listQuery(f, Math.min(REFRESH_PAGE_LIMIT, Math.max(pageSize, wanted - items.length)), cursor));
      if (seq !== listSeq) return;
      for (const item of page.items) if (!items.some((e) => e.id === item.id)) items.push(item);
      cursor = page.nextCursor ?? undefined;
    } while (cursor && items.length < wanted);
  } catch {
    if (seq === listSeq) set({ isLoading: false });
    return;
  }
  set({ entries: items, nextCursor: cursor ?? null, hasMore: cursor !== undefined, isLoading: false, listError: null });
}

/** The largest page the list command answers. */
const REFRESH_PAGE_LIMIT = 200;

export function loadMore(): Promise<void> {
  const s = get();
  if (!s.hasMore || s.isLoading || !s.nextCursor || s.listError) return Promise.resolve();
  return fetchEntries(false);
}

export function retryLoadMore(): Promise<void> {
  const s = get();
  if (!s.hasMore || s.isLoading || !s.nextCursor) return Promise.resolve();
  return fetchEntries(false);
}

export function setFilter(patch: Partial<PastFilter>): Promise<void> {
  const filter = { ...get().filter, ...patch };
  for (const key of Object.keys(filter) as (keyof PastFilter)[]) if (filter[key] === undefined) delete filter[key];
  set({ filter });
  return fetchEntries(true);
}

export async function loadDetail(id: string): Promise<void> {
  const seq = ++detailSeq;
  set({ requestedDetail: id, isLoadingDetail: true, detailError: null, activeDetail: get().activeDetail?.id === id ? get().activeDetail : null });
  try {
    const entry = await readEntry(id);
    if (seq !== detailSeq) return;
    set({ activeDetail: entry, isLoadingDetail: false });
  } catch (error) {
    if (seq !== detailSeq) return;
    set({ isLoadingDetail: false, detailError: asUserError(error), activeDetail: null });
  }
}

/** A newer entry from elsewhere replaces the detail unless it is older. */
export function offerDetail(entry: Entry) {
  const cur = get().activeDetail;
  if (!cur || cur.id !== entry.id) return;
  if (entry.revision >= cur.revision && entry.updatedAt >= cur.updatedAt) set({ activeDetail: entry });
}

export function clearActiveDetail() {
  detailSeq += 1;
  set({ activeDetail: null, requestedDetail: null, isLoadingDetail: false, detailError: null });
}

const conflict = () => new UserError("CONFLICT", "Reload the entry to resolve the edit conflict");

/** An update of one entry built on the newest revision this queue knows. */
export function updatePastEntry(id: string, base: EntrySummary | null, expectedRevision: number | null, patchOf: (base: EntrySummary) => UpdateEntryPatch): Promise<Entry> {
  return enqueue(id, async (q) => {
    let current: EntrySummary;
    if (q.last && (!base || q.last.revision >= base.revision)) current = q.last;
    else if (base) current = base;
    else current = await readEntry(id);
    const expected = expectedRevision ?? current.revision;
    const chainStart = q.firstRevision ?? current.revision;
    if (expected < chainStart || expected > current.revision) throw conflict();
    if (q.last === null && expected !== current.revision) throw conflict();
    if (q.firstRevision === null) q.firstRevision = current.revision;
    const entry = await updateEntry(id, current.revision, patchOf(current));
    q.last = entry;
    applyWritten(entry);
    void refreshEntries();
    return entry;
  });
}

export function toggleStar(id: string): Promise<Entry> {
  const base = get().entries.find((e) => e.id === id) ?? (get().activeDetail?.id === id ? get().activeDetail : null);
  return updatePastEntry(id, base, null, (current) => ({ starred: !current.starred }));
}

export function deletePastEntry(id: string): Promise<void> {
  return enqueue(id, async (q) => {
    await deleteEntry(id);
    q.last = null;
    if (get().activeDetail?.id === id) set({ activeDetail: null });
    set({ entries: get().entries.filter((e) => e.id !== id) });
    void refreshEntries();
  });
}

export function restorePastEntry(id: string): Promise<Entry> {
  return enqueue(id, async (q) => {
    const entry = await restoreEntry(id);
    q.last = entry;
    if (get().requestedDetail === id) set({ activeDetail: entry });
    void refreshEntries();
    return entry;
  });
}

async function created(run: () => Promise<Entry>): Promise<Entry> {
  set({ isSaving: true, writeError: null });
  try {
    const entry = await run();
    set({ activeDetail: entry, requestedDetail: entry.id });
    void refreshEntries();
    return entry;
  } catch (error) {
    const failure = asUserError(error);
    set({ writeError: failure });
    throw failure;
  } finally {
    refreshSaving();
  }
}

export const createPastEntry = (input: CreateEntryInput) => created(() => createEntry(input));

export interface MemoryImage {
  bytes: AttachmentBytes;
  fileName: string;
  caption: string;
  size: number;
}

export class MemoryUploadError extends Error {
  constructor(
    readonly entry: Entry,
    readonly clientRequestId: string,
    readonly failedIndex: number,
    readonly cause: unknown,
  ) {
    super("Memory saved with unfinished image uploads");
    this.name = "MemoryUploadError";
  }
}

const memoryRuns = new Map<string, Promise<Entry>>();
registerLibraryStore("memory uploads", memoryRuns, () => memoryRuns.clear());

/** Creates a memory and its images; a retry with the same request id resumes at the first missing image. */
export function createMemory(input: CreateEntryInput & { clientRequestId: string }, images: MemoryImage[]): Promise<Entry> {
  const running = memoryRuns.get(input.clientRequestId);
  if (running) return running;
  const run = (async () => {
    set({ isSaving: true, writeError: null });
    let entry = await createEntry(input);
    for (let i = 0; i < images.length; i++) {
      const image = images[i]!;
      const existing = entry.attachments[i];
      if (existing) {
        if (existing.originalName !== image.fileName.trim() || existing.sizeBytes !== image.size || (existing.caption ?? "") !== (image.caption ?? "")) {
          throw new UserError("CONFLICT", "Saved images differ from this upload request");
        }
        continue;
      }
      try {
        const attachment = await addAttachment({ entryId: entry.id, source: { type: "bytes", bytes: image.bytes, fileName: image.fileName }, caption: image.caption || undefined });
        const attachments = [...entry.attachments, attachment];
        entry = { ...entry, attachments, coverImages: attachments.filter((a) => a.kind === "image").slice(0, 4), attachmentCount: attachments.length };
      } catch (error) {
        set({ activeDetail: entry, requestedDetail: entry.id });
        void refreshEntries();
        throw new MemoryUploadError(entry, input.clientRequestId, i, error);
      }
    }
    set({ activeDetail: entry, requestedDetail: entry.id });
    void refreshEntries();
    return entry;
  })();
  memoryRuns.set(input.clientRequestId, run);
  const done = () => {
    if (memoryRuns.get(input.clientRequestId) === run) memoryRuns.delete(input.clientRequestId);
    refreshSaving();
  };
  run.then(done, done);
  return run;
}

/** Leaving a route drops the sheets that route opened. */
export function leaveRoute(routeId: string | null) {
  leaveListeners.forEach((l) => l(routeId));
  if (routeId !== null) clearActiveDetail();
}
const leaveListeners = new Set<(routeId: string | null) => void>();
export function onLeaveRoute(listener: (routeId: string | null) => void) {
  leaveListeners.add(listener);
  return () => leaveListeners.delete(listener);
}

export function resetPastStore() {
  resetAll();
}
