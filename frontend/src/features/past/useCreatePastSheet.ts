// The create sheet's state machine: the route draft of a new past entry, its checks, the save (a memory with
// its photos through `createMemory`) and the retry of a memory's photos that did not upload.
import { useState } from "react";
import { docFromBody, docPlainText, useOptionalToast } from "./kit";
import { newRequestId, useRouteDraft, type UserError } from "../../api/libraryApi";
import type { CreateEntryInput, Entry, JsonObject } from "../../api/types";
import { ATTACHMENT_MAX_BYTES } from "../../api/vocabulary";
import { dateDraftToTimestamp, dayStamp, parseTags, type DateDraft, type DatePrecision } from "./pastDates";
import { createMemory, createPastEntry, MemoryUploadError, type MemoryImage, type PastKindName } from "./pastStore";

export interface PhotoDraft { bytes: Uint8Array; fileName: string; caption: string; size: number }
export interface CreateDraft {
  kind: PastKindName;
  title: string;
  start: DateDraft;
  end: DateDraft;
  hasEnd: boolean;
  bodyJson: string;
  text: string;
  place: string;
  people: string;
  options: string;
  expectation: string;
  prompt: string;
  tags: string;
  photos: PhotoDraft[];
  requestId: string;
}

export const defaultPrecision = (kind: PastKindName): DatePrecision => (kind === "memory" || kind === "experience" ? "month" : "day");
function today(precision: DatePrecision): DateDraft {
  const d = new Date();
  return { precision, year: String(d.getFullYear()), month: String(d.getMonth() + 1).padStart(2, "0"), day: String(d.getDate()).padStart(2, "0") };
}
function freshDraft(kind: PastKindName): CreateDraft {
  const p = defaultPrecision(kind);
  return { kind, title: "", start: today(p), end: today(p), hasEnd: true, bodyJson: "", text: "", place: "", people: "", options: "", expectation: "", prompt: "", tags: "", photos: [], requestId: newRequestId() };
}
const SAVED: Record<PastKindName, string> = { experience: "经历已保存", memory: "回忆已保存", decision: "重要决定已记录", reflection: "反思已保存" };

export interface UploadState { entry: Entry; failedIndex: number; message: string; images: MemoryImage[]; input: CreateEntryInput & { clientRequestId: string } }

export function useCreatePastSheet(initialKind: PastKindName, onClose: () => void, onSaved: (entry: Entry) => void) {
  const draft = useRouteDraft<CreateDraft>("past-create", "过去的记录草稿");
  const toast = useOptionalToast();
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [upload, setUpload] = useState<UploadState | null>(null);
  const [retrying, setRetrying] = useState(false);
  const d = draft.value ?? freshDraft(initialKind);
  const change = (patch: Partial<CreateDraft>) => draft.change((old) => ({ ...(old ?? freshDraft(initialKind)), ...patch }));
  const close = () => {
    if (draft.saving) return;
    draft.change(undefined);
    setErrors({});
    setUpload(null);
    onClose();
  };

  const bodyText = d.bodyJson ? docPlainText(docFromBody(d.bodyJson)) : "";

  function build(): { input: CreateEntryInput; title: string } | null {
    const e: Record<string, string> = {};
    const start = dateDraftToTimestamp(d.start);
    if (start === null) e.start = "请填写有效的日期（年份 1900–2200）。";
    let title = d.title.trim();
    let end: number | null = null;
    if (start !== null) {
      if (d.kind === "experience") {
        if (!title) e.title = "请为这段经历填写一个标题。";
        if (d.hasEnd) {
          end = dateDraftToTimestamp({ ...d.end, precision: d.start.precision });
          if (end === null) e.end = "请填写有效的结束时间。";
          else if (end < start) e.end = "结束时间不能早于开始时间。";
        }
      } else if (d.kind === "memory") {
        title = title || Array.from(bodyText.trim()).slice(0, 32).join("");
        // The form offers no end for a memory, so none is sent: a default of today would read as a range.
        if (!title) e.title = "请填写回忆标题或正文内容。";
      } else if (d.kind === "decision") {
        if (!title) e.title = "请填写重要决定的标题。";
        else if (!d.text.trim()) e.text = "请写下做出决定时当时的想法。";
      } else {
        if (!d.text.trim() && !title) e.text = "请写下你的反思内容。";
        const firstLine = d.text.trim().split(/\r?\n/)[0]?.trim() ?? "";
        title = title || Array.from(firstLine).slice(0, 36).join("") || "未命名反思";
      }
    }
    setErrors(e);
    if (Object.keys(e).length || start === null) return null;
    const meta: JsonObject = {};
    const put = (k: string, v: string | string[] | undefined | null | [number, number]) => {
      if (v === undefined || v === null || v === "" || (Array.isArray(v) && v.length === 0)) return;
      meta[k] = v as never;
    };
    const precision = d.start.precision;
    put("past.occurredDay", dayStamp(start, precision));
    if (d.kind === "experience" || d.kind === "memory") {
      put("place", d.place.trim());
      put("people", parseTags(d.people));
      if (end !== null) put("past.endedDay", dayStamp(end, precision));
    }
    if (d.kind === "decision") {
      put("options", parseTags(d.options));
      put("expectation", d.expectation.trim());
    }
    if (d.kind === "reflection") put("prompt", d.prompt.trim());
    const input: CreateEntryInput = {
      kind: d.kind,
      title,
      body: d.kind === "memory" ? d.bodyJson || undefined : d.text.trim() || undefined,
      bodyFormat: d.kind === "memory" ? "prosemirror" : "plain",
      occurredAt: start,
      occurredPrecision: precision,
      endedAt: d.kind === "experience" || d.kind === "memory" ? end : undefined,
      starred: false,
      tags: parseTags(d.tags),
      meta,
    };
    return { input, title };
  }

  async function save() {
    const built = build();
    if (!built) return;
    try {
      const entry = await draft.submit(async (value) => {
        const input = { ...built.input, clientRequestId: value.requestId };
        if (value.kind === "memory") {
          const images = value.photos.map((p) => ({ bytes: p.bytes, fileName: p.fileName, caption: p.caption, size: p.size }));
          try {
            return await createMemory(input, images);
          } catch (error) {
            if (error instanceof MemoryUploadError) {
              const cause = error.cause as UserError | undefined;
              setUpload({ entry: error.entry, failedIndex: error.failedIndex, message: cause?.message || "图片上传失败", images, input });
            }
            throw error;
          }
        }
        return createPastEntry(input);
      });
      toast?.show({ tone: "success", title: SAVED[d.kind], description: entry.title });
      setErrors({});
      onSaved(entry);
    } catch (error) {
      if (error instanceof MemoryUploadError) return;
      setErrors((e) => ({ ...e, form: (error as UserError).message || "保存失败，请稍后重试。" }));
    }
  }

  async function retry() {
    if (!upload) return;
    setRetrying(true);
    try {
      const entry = await createMemory(upload.input, upload.images);
      toast?.show({ tone: "success", title: "回忆与全部照片已保存", description: `共上传 ${upload.images.length} 张照片。` });
      draft.change(undefined);
      setUpload(null);
      onSaved(entry);
    } catch (error) {
      if (error instanceof MemoryUploadError) {
        const cause = error.cause as UserError | undefined;
        setUpload({ ...upload, entry: error.entry, failedIndex: error.failedIndex, message: cause?.message || "图片写入失败" });
      } else setUpload({ ...upload, message: (error as UserError).message || "图片写入失败" });
    } finally {
      setRetrying(false);
    }
  }

  async function pickPhotos(files: FileList | null, replaceIndex?: number) {
    if (!files) return;
    // An image the journal cannot take is refused at once, before its bytes are read.
    const fitting = [...files].filter((f) => f.size <= ATTACHMENT_MAX_BYTES);
    if (fitting.length < files.length) toast?.show({ tone: "error", title: "图片太大了", description: "请选一张 50 MB 以内的图片。" });
    const read = await Promise.all(fitting.map(async (f) => ({ bytes: new Uint8Array(await f.arrayBuffer()), fileName: f.name, caption: "", size: f.size })));
    if (upload && replaceIndex !== undefined && read[0]) {
      const images = upload.images.map((img, i) => (i === replaceIndex ? { ...read[0]!, caption: img.caption } : img));
      setUpload({ ...upload, images });
      return;
    }
    change({ photos: [...d.photos, ...read] });
  }

  return { draft, d, errors, upload, setUpload, retrying, change, close, save, retry, pickPhotos };
}

export type CreatePastSheetState = ReturnType<typeof useCreatePastSheet>;
