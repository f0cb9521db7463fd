// The moments card's state machine, one per card on screen: the list (reconciled with the upload queue after each
// load), the composer's save (text first, the photo through the upload queue) and the removal of a moment's photo.
// `useMomentsCard` binds it to React and keeps the focus; everything here runs without React.
import type { EntrySummary } from "../../api/types";
import { ATTACHMENT_MAX_BYTES } from "../../api/contract";
import {
  createEntry,
  createStore,
  deleteAttachment,
  listEntries,
  newRequestId,
  readEntry,
  runLibraryWrite,
  type Store,
} from "../../api/libraryApi";
import type { ToastApi } from "../../components";
import { discardUpload, makeUploadTask, momentComposer, momentUploads, startUpload } from "./momentStores";
import type { ListState } from "./heldLists";

export type MomentListState = ListState;

export interface RemovingImage {
  moment: EntrySummary;
  attachmentId: string;
  name: string;
}

export interface MomentsCardState {
  list: MomentListState;
  /** The photo whose removal waits for confirmation. */
  removing: RemovingImage | null;
  removeBusy: boolean;
  removeError: boolean;
}

export interface MomentsCard {
  readonly store: Store<MomentsCardState>;
  readonly toast: ToastApi;
  /** Gives the focus back to a moment's row once the removal sheet closed. */
  readonly refocusRow: (id: string) => void;
  /** Raised per list read: an older answer lands nowhere. */
  readonly seq: { load: number };
}

export function createMomentsCard(toast: ToastApi, refocusRow: (id: string) => void): MomentsCard {
  return {
    store: createStore<MomentsCardState>({ list: { status: "loading" }, removing: null, removeBusy: false, removeError: false }),
    toast,
    refocusRow,
    seq: { load: 0 },
  };
}

function newer(listed: EntrySummary, read: EntrySummary): boolean {
  return read.revision >= listed.revision;
}

/** What a row shows: the moment as listed, or the newer one an upload answered. */
export function shownMoment(results: Record<string, EntrySummary>, m: EntrySummary): EntrySummary {
  const result = results[m.id];
  return result && newer(m, result) ? result : m;
}

function updateList(card: MomentsCard, change: (items: EntrySummary[]) => EntrySummary[]): void {
  card.store.setState(({ list }) => ({ list: list.status === "ready" ? { status: "ready", items: change(list.items) } : list }));
}

/** A failed upload whose moment shows its photo by now, or is gone, is dropped from the queue. */
export async function reconcileUploads(items: EntrySummary[]): Promise<void> {
  for (const [id, upload] of Object.entries(momentUploads.getState().uploads)) {
    if (upload.status !== "failed") continue;
    const listed = items.find((m) => m.id === id);
    const shows = (m: EntrySummary) => upload.task.attachmentId !== null && m.coverImages.some((a) => a.id === upload.task.attachmentId);
    if (listed) {
      if (shows(listed)) discardUpload(id);
      continue;
    }
    try {
      const read = await readEntry(id);
      if (read.deletedAt !== null || shows(read)) discardUpload(id);
    } catch (error) {
      const code = (error as { code?: string }).code;
      if (code === "NOT_FOUND" || code === "TRASHED") discardUpload(id);
    }
  }
}

export async function loadMoments(card: MomentsCard): Promise<void> {
  const seq = ++card.seq.load;
  card.store.setState({ list: { status: "loading" } });
  try {
    const page = await listEntries({ kinds: ["moment"] });
    if (seq !== card.seq.load) return;
    card.store.setState({ list: { status: "ready", items: page.items } });
    void reconcileUploads(page.items);
  } catch {
    if (seq === card.seq.load) card.store.setState({ list: { status: "error" } });
  }
}

export function pickImage(card: MomentsCard, file: File | undefined): void {
  if (!file) return;
  if (file.size > ATTACHMENT_MAX_BYTES) {
    card.toast.show({ tone: "error", title: "图片太大了", description: "请选一张 50 MB 以内的图片。" });
    return;
  }
  momentComposer.setState({ picked: { file, key: newRequestId() } });
}

/** Saves the composer: the text as a new moment (a retry under the same request), then its photo as an upload. */
export async function saveMoment(card: MomentsCard): Promise<void> {
  const state = momentComposer.getState();
  if (state.saving) return;
  const text = state.text.trim();
  const picked = state.picked;
  momentComposer.setState({ saving: true });
  try {
    const moment = await runLibraryWrite(async (commit) => {
      // A sentence or a photo makes a moment; only neither is nothing to save.
      if (!text && !picked) throw { code: "INVALID_INPUT", message: "Nothing to save" };
      const request = state.request && state.request.text === text ? state.request : { text, id: newRequestId() };
      momentComposer.setState({ request });
      const bytes = picked ? new Uint8Array(await picked.file.arrayBuffer()) : null;
      const created = await createEntry({ kind: "moment", title: "", body: text, clientRequestId: request.id });
      return commit(() => ({ created, bytes }));
    });
    const now = momentComposer.getState();
    momentComposer.setState({
      saving: false,
      request: null,
      text: now.text.trim() === text ? "" : now.text,
      picked: now.picked === picked ? null : now.picked,
    });
    updateList(card, (items) => [moment.created, ...items.filter((m) => m.id !== moment.created.id)]);
    if (picked && moment.bytes) void startUpload(makeUploadTask(moment.created.id, moment.bytes, picked.file.name, picked.key));
  } catch {
    momentComposer.setState({ saving: false });
    card.toast.show({ tone: "error", title: "这个瞬间没能存下", description: "文字和图片都还在，再试一次就好。" });
  }
}

export function askRemoveImage(card: MomentsCard, removing: RemovingImage): void {
  card.store.setState({ removing });
}

/** Removes the photo waiting for confirmation, then reads its moment again (which may be gone by now). */
export async function confirmRemoveImage(card: MomentsCard): Promise<void> {
  const { removing } = card.store.getState();
  if (!removing) return;
  const { moment, attachmentId } = removing;
  card.store.setState({ removeBusy: true, removeError: false });
  try {
    await deleteAttachment(attachmentId);
  } catch {
    card.store.setState({ removeBusy: false, removeError: true });
    return;
  }
  card.store.setState({ removeBusy: false, removing: null });
  const strip = (m: EntrySummary): EntrySummary => ({
    ...m,
    coverImages: m.coverImages.filter((a) => a.id !== attachmentId),
    attachmentCount: Math.max(0, m.attachmentCount - 1),
  });
  updateList(card, (items) => items.map((m) => (m.id === moment.id ? strip(m) : m)));
  momentUploads.setState((s) => {
    if (!s.results[moment.id]) return s;
    const { [moment.id]: _gone, ...rest } = s.results;
    return { results: rest };
  });
  card.toast.show({ tone: "success", title: "已移除图片" });
  try {
    const read = await readEntry(moment.id);
    updateList(card, (items) =>
      read.deletedAt !== null ? items.filter((m) => m.id !== read.id) : items.map((m) => (m.id === read.id && newer(m, read) ? read : m)),
    );
  } catch {
    card.toast.show({ tone: "info", title: "图片已移除，暂时没能重新读取瞬间" });
  }
}

/** Closes the removal sheet, unless the removal runs. */
export function closeRemoveImage(card: MomentsCard): void {
  const { removeBusy, removing } = card.store.getState();
  if (removeBusy) return;
  card.store.setState({ removing: null, removeError: false });
  if (removing) card.refocusRow(removing.moment.id);
}
