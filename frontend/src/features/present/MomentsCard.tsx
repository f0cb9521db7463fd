// The moments card: a sentence and maybe a photo of the moment. The text is
// saved first; the photo follows through the upload queue, so a failed upload
// never costs the text and a retry sends the same request again.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Camera, ImagePlus, RotateCw, Trash2, X } from "lucide-react";
import type { EntrySummary } from "../../api/types";
import { ATTACHMENT_MAX_BYTES, attachmentUrl } from "../../api/contract";
import {
  createEntry,
  deleteAttachment,
  listEntries,
  newRequestId,
  readEntry,
  runLibraryWrite,
  useStore,
} from "../../api/libraryApi";
import { Button, Card, EmptyState, Sheet, Skeleton, isComposingKey, type ToastApi } from "../../components";
import { smartTime } from "./text";
import { discardUpload, makeUploadTask, momentComposer, momentUploads, retryUpload, startUpload } from "./momentStores";

type ListState = { status: "loading" } | { status: "error" } | { status: "ready"; items: EntrySummary[] };

function newer(listed: EntrySummary, read: EntrySummary): boolean {
  return read.revision >= listed.revision;
}

export function MomentsCard({ toast }: { toast: ToastApi }) {
  const [list, setList] = useState<ListState>({ status: "loading" });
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
        if (!text) throw { code: "INVALID_INPUT", message: "Nothing to save" };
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

  return (
    <Card as="section" className="tw-present-card" aria-labelledby="present-moments-title">
      <header className="tw-present-card__head">
        <h2 id="present-moments-title">瞬间</h2>
        {list.status === "ready" && <span className="tw-present-card__count">{list.items.length} 条</span>}
      </header>
      <div className="tw-present-composer">
        <input
          className="tw-present-input"
          aria-label="写下这个瞬间"
          placeholder="此刻看见了什么？"
          maxLength={200}
          value={composer.text}
          onChange={(e) => momentComposer.setState({ text: e.target.value })}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          onKeyDown={onKey}
        />
        <Button variant="primary" loading={composer.saving} onClick={() => void saveMoment()}>记下</Button>
      </div>
      <div className="tw-present-composer__extras">
        <input
          ref={fileInput}
          type="file"
          accept="image/*"
          className="tw-visually-hidden"
          tabIndex={-1}
          aria-label="选择图片"
          data-testid="moment-file"
          onChange={(e) => {
            pick(e.target.files?.[0]);
            e.target.value = "";
          }}
        />
        <Button variant="plain" icon={ImagePlus} onClick={() => fileInput.current?.click()}>配一张图</Button>
        {composer.picked && (
          <span className="tw-chip tw-chip--pill tw-present-picked">
            <span>{composer.picked.file.name}</span>
            {!composer.saving && (
              <button type="button" className="tw-chip__remove" aria-label={`移除 ${composer.picked.file.name}`} onClick={() => momentComposer.setState({ picked: null })}>
                <X size={12} aria-hidden="true" />
              </button>
            )}
          </span>
        )}
      </div>
      {list.status === "loading" && <Skeleton lines={3} />}
      {list.status === "error" && <EmptyState tone="error" title="瞬间没能读出来" action={<Button onClick={() => void load()}>重试</Button>} />}
      {list.status === "ready" && list.items.length === 0 && (
        <EmptyState icon={Camera} dimension="present" title="还没有瞬间" description="一句话，或者一张照片，留住今天的某一刻。" />
      )}
      {list.status === "ready" && list.items.length > 0 && (
        <ul className="tw-present-list">
          {list.items.map((listed) => {
            const m = shown(listed);
            const upload = uploads[m.id];
            const cover = m.coverImages[0];
            return (
              <li
                key={m.id}
                className="tw-present-moment"
                tabIndex={-1}
                ref={(el) => {
                  rows.current.set(m.id, el);
                }}
              >
                {cover && (
                  <figure className="tw-present-moment__image">
                    <img src={attachmentUrl(cover)} crossOrigin="anonymous" alt={cover.caption || "瞬间的照片"} loading="lazy" />
                    <Button
                      variant="plain"
                      tone="danger"
                      icon={Trash2}
                      className="tw-present-moment__remove"
                      aria-label={`移除图片：${cover.originalName}`}
                      disabled={upload !== undefined || removeBusy}
                      onClick={() => setRemoving({ moment: m, attachmentId: cover.id, name: cover.originalName })}
                    >
                      移除图片
                    </Button>
                  </figure>
                )}
                {upload?.status === "uploading" && (
                  <p className="tw-present-upload" role="status">
                    <RotateCw className="tw-spin" size={14} aria-hidden="true" /> 图片上传中…
                  </p>
                )}
                {upload?.status === "failed" && (
                  <div className="tw-present-upload tw-present-upload--failed" role="alert">
                    <span>{upload.task.isAttached() ? "图片已经存好，只是还没显示出来。" : "图片没能存好，文字已经保存。"}</span>
                    <Button onClick={() => void retryUpload(m.id)}>重试</Button>
                    <Button variant="plain" onClick={() => discardUpload(m.id)}>放弃这张图片</Button>
                  </div>
                )}
                <p className="tw-present-moment__text">{m.excerpt?.trim() || m.title}</p>
                <time className="tw-present-time">{smartTime(m.occurredAt)}</time>
              </li>
            );
          })}
        </ul>
      )}
      <Sheet
        open={removing !== null}
        onClose={closeRemove}
        title="移除这张图片？"
        description="这个瞬间的文字会保留。"
        footer={
          <>
            <Button data-autofocus onClick={closeRemove} disabled={removeBusy}>取消</Button>
            <Button variant="primary" tone="danger" loading={removeBusy} onClick={() => void confirmRemove()}>
              {removeBusy ? "正在移除…" : "确认移除图片"}
            </Button>
          </>
        }
      >
        {removeError && <p role="alert" className="tw-present-error">图片没能移除，请稍后重试。</p>}
      </Sheet>
    </Card>
  );
}
