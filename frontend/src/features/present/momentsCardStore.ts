// The moments card's state machine: the list (reconciled with the upload queue after each load), the composer's
// save (text first, the photo through the upload queue) and the removal of a moment's photo.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { EntrySummary } from "../../api/types";
import { ATTACHMENT_MAX_BYTES } from "../../api/contract";
import {
  createEntry,
  deleteAttachment,
  listEntries,
  newRequestId,
  readEntry,
  runLibraryWrite,
  useStore,
} from "../../api/libraryApi";
import { isComposingKey, type ToastApi } from "../../components";
import { discardUpload, makeUploadTask, momentComposer, momentUploads, startUpload } from "./momentStores";
import type { ListState } from "./heldLists";

export type MomentListState = ListState;

function newer(listed: EntrySummary, read: EntrySummary): boolean {
  return read.revision >= listed.revision;
}

export function useMomentsCard(toast: ToastApi) {
  const [list, setList] = useState<MomentListState>({ status: "loading" });
  const loadSeq = useRef(0);
  const composer = useStore(momentComposer, (s) => s);
  const uploads = useStore(momentUploads, (s) => s.uploads);
  const results = useStore(momentUploads, (s) => s.results);
  const fileInput = useRef<HTMLInputElement>(null);
  const composing = useRef(false);
  const [removing, setRemoving] = useState<{ moment: EntrySummary; attachmentId: string; name: string } | null>(null);
  const [removeBusy, setRemoveBusy] = useState(false);
  const [removeError, setRemoveError] = useState(false);
  const rows = useRef(new Map<string, HTMLLIElement | null>());

  const reconcile = useCallback(async (items: EntrySummary[]) => {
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
  }, []);

  const load = useCallback(async () => {
    const seq = ++loadSeq.current;
    setList({ status: "loading" });
    try {
      const page = await listEntries({ kinds: ["moment"] });
      if (seq !== loadSeq.current) return;
      setList({ status: "ready", items: page.items });
      void reconcile(page.items);
    } catch {
      if (seq === loadSeq.current) setList({ status: "error" });
    }
  }, [reconcile]);

  useEffect(() => {
    void load();
  }, [load]);

  const pick = (file: File | undefined) => {
    if (!file) return;
    if (file.size > ATTACHMENT_MAX_BYTES) {
      toast.show({ tone: "error", title: "图片太大了", description: "请选一张 50 MB 以内的图片。" });
      return;
    }
    momentComposer.setState({ picked: { file, key: newRequestId() } });
  };

  const saveMoment = async () => {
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
      setList((l) => (l.status === "ready" ? { status: "ready", items: [moment.created, ...l.items.filter((m) => m.id !== moment.created.id)] } : l));
      if (picked && moment.bytes) void startUpload(makeUploadTask(moment.created.id, moment.bytes, picked.file.name, picked.key));
    } catch {
      momentComposer.setState({ saving: false });
      toast.show({ tone: "error", title: "这个瞬间没能存下", description: "文字和图片都还在，再试一次就好。" });
    }
  };

  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !isComposingKey(event.nativeEvent) && !composing.current) {
      event.preventDefault();
      void saveMoment();
    }
  };

  const confirmRemove = async () => {
    if (!removing) return;
    const { moment, attachmentId } = removing;
    setRemoveBusy(true);
    setRemoveError(false);
    try {
      await deleteAttachment(attachmentId);
    } catch {
      setRemoveBusy(false);
      setRemoveError(true);
      return;
    }
    setRemoveBusy(false);
    setRemoving(null);
    const strip = (m: EntrySummary): EntrySummary => ({
      ...m,
      coverImages: m.coverImages.filter((a) => a.id !== attachmentId),
      attachmentCount: Math.max(0, m.attachmentCount - 1),
    });
    setList((l) => (l.status === "ready" ? { status: "ready", items: l.items.map((m) => (m.id === moment.id ? strip(m) : m)) } : l));
    momentUploads.setState((s) => {
      if (!s.results[moment.id]) return s;
      const { [moment.id]: _gone, ...rest } = s.results;
      return { results: rest };
    });
    toast.show({ tone: "success", title: "已移除图片" });
    try {
      const read = await readEntry(moment.id);
      setList((l) => {
        if (l.status !== "ready") return l;
        if (read.deletedAt !== null) return { status: "ready", items: l.items.filter((m) => m.id !== read.id) };
        return { status: "ready", items: l.items.map((m) => (m.id === read.id && newer(m, read) ? read : m)) };
      });
    } catch {
      toast.show({ tone: "info", title: "图片已移除，暂时没能重新读取瞬间" });
    }
  };

  const closeRemove = () => {
    if (removeBusy) return;
    const id = removing?.moment.id;
    setRemoving(null);
    setRemoveError(false);
    requestAnimationFrame(() => {
      if (id && (document.activeElement === document.body || !document.activeElement?.isConnected)) rows.current.get(id)?.focus();
    });
  };

  const shown = (m: EntrySummary): EntrySummary => {
    const result = results[m.id];
    return result && newer(m, result) ? result : m;
  };

  return {
    list,
    composer,
    uploads,
    fileInput,
    composing,
    removing,
    setRemoving,
    removeBusy,
    removeError,
    rows,
    load,
    pick,
    saveMoment,
    onKey,
    confirmRemove,
    closeRemove,
    shown,
  };
}
