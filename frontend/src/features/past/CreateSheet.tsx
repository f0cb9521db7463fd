import { useState } from "react";
import { Button, RichTextEditor, SegmentedControl, Sheet, TagChip, TextArea, TextInput, docFromBody, docPlainText, useOptionalToast } from "./kit";
import { newRequestId, useRouteDraft, type UserError } from "../../api/libraryApi";
import type { CreateEntryInput, Entry, JsonObject } from "../../api/types";
import { ATTACHMENT_MAX_BYTES } from "../../api/vocabulary";
import { dateDraftToTimestamp, dayStamp, parseTags, type DateDraft, type DatePrecision } from "./pastDates";
import { createMemory, createPastEntry, MemoryUploadError, PAST_KINDS, pastKindMeta, type MemoryImage, type PastKindName } from "./pastStore";
import { DateGroup } from "./OutcomeSheet";

interface PhotoDraft { bytes: Uint8Array; fileName: string; caption: string; size: number }
interface CreateDraft {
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

const defaultPrecision = (kind: PastKindName): DatePrecision => (kind === "memory" || kind === "experience" ? "month" : "day");
function today(precision: DatePrecision): DateDraft {
  const d = new Date();
  return { precision, year: String(d.getFullYear()), month: String(d.getMonth() + 1).padStart(2, "0"), day: String(d.getDate()).padStart(2, "0") };
}
function freshDraft(kind: PastKindName): CreateDraft {
  const p = defaultPrecision(kind);
  return { kind, title: "", start: today(p), end: today(p), hasEnd: true, bodyJson: "", text: "", place: "", people: "", options: "", expectation: "", prompt: "", tags: "", photos: [], requestId: newRequestId() };
}
const PLACEHOLDERS: Record<PastKindName, string> = {
  experience: "例如：大学四年、在杭州的第一份工作",
  memory: "例如：第一次看海、风吹过白桦林的声音",
  decision: "例如：全职转向独立开发",
  reflection: "例如：关于专注与拒绝的艺术",
};
const SAVED: Record<PastKindName, string> = { experience: "经历已保存", memory: "回忆已保存", decision: "重要决定已记录", reflection: "反思已保存" };

interface UploadState { entry: Entry; failedIndex: number; message: string; images: MemoryImage[]; input: CreateEntryInput & { clientRequestId: string } }

export interface CreatePastSheetProps {
  open: boolean;
  initialKind: PastKindName;
  onClose: () => void;
  onSaved: (entry: Entry) => void;
}

/** The form for a new past entry; its input stays as a route draft until saved or cancelled. */
export function CreatePastSheet({ open, initialKind, onClose, onSaved }: CreatePastSheetProps) {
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

  if (upload) {
    const saved = upload.failedIndex;
    return (
      <Sheet open={open} onClose={close} width={600} title="回忆已保存 · 待重试剩余图片" description="回忆文字与已成功的照片已经安全落盘，你可以重试或替换失败的那张图片。"
        footer={<>
          <Button onClick={() => { const e = upload.entry; draft.change(undefined); setUpload(null); onSaved(e); }}>保留已保存部分并关闭</Button>
          <Button variant="primary" loading={retrying} onClick={() => void retry()}>重试剩余图片</Button>
        </>}>
        <p>已保存回忆「{upload.entry.title}」及前 {saved} 张照片</p>
        <ul>
          {upload.images.map((img, i) => (
            <li key={i}>
              第 {i + 1} 张：{img.fileName} {i < saved ? "已保存" : i === saved ? "上传失败" : "待重试"}
              {i === saved && (
                <>
                  <p className="tw-past-error">失败原因：{upload.message}</p>
                  <label className="tw-button">替换图片<input type="file" accept="image/*" hidden onChange={(e) => void pickPhotos(e.target.files, i)} /></label>
                </>
              )}
            </li>
          ))}
        </ul>
      </Sheet>
    );
  }

  const precisionControl = (key: "start") => (
    <SegmentedControl<DatePrecision> aria-label={`${d.kind === "experience" ? "开始时间" : "发生时间"}精度`} value={d[key].precision}
      options={[{ value: "year", label: "按年" }, { value: "month", label: "按月" }, { value: "day", label: "按日" }]}
      onChange={(p) => change({ start: { ...d.start, precision: p }, end: { ...d.end, precision: p } })} />
  );
  const ranged = d.kind === "experience" || d.kind === "memory";
  return (
    <Sheet open={open} onClose={close} width={600} title={`记录${pastKindMeta[d.kind].label}`} description={pastKindMeta[d.kind].subtitle}
      footer={<><Button onClick={close}>取消</Button><Button variant="primary" loading={draft.saving} onClick={() => void save()}>保存记录</Button></>}>
      <div className="tw-past-form">
        <SegmentedControl<PastKindName> block aria-label="选择过去记录类别" value={d.kind}
          options={PAST_KINDS.map((k) => ({ value: k, label: pastKindMeta[k].label }))}
          onChange={(kind) => { const p = defaultPrecision(kind); change({ kind, requestId: newRequestId(), start: { ...d.start, precision: p }, end: { ...d.end, precision: p } }); }} />
        <TextInput label={d.kind === "reflection" ? "标题（可选）" : "标题"} autoFocus placeholder={PLACEHOLDERS[d.kind]} value={d.title}
          error={errors.title} onChange={(e) => change({ title: e.target.value })} />
        <DateGroup legend={d.kind === "experience" ? "开始时间" : "发生时间"} value={d.start} onChange={(start) => change({ start })} error={errors.start} precisionControl={precisionControl("start")} />
        {d.kind === "experience" && (
          <>
            <TagChip selected={d.hasEnd} onToggle={() => change({ hasEnd: !d.hasEnd })}>{d.hasEnd ? "包含结束时间（区间）" : "仅记录开始时间"}</TagChip>
            {d.hasEnd && <DateGroup legend="结束时间" value={{ ...d.end, precision: d.start.precision }} onChange={(end) => change({ end })} error={errors.end} />}
          </>
        )}
        {d.kind === "memory" ? (
          <>
            <RichTextEditor ariaLabel="回忆正文" placeholder="写下那个时刻的声音、气味与画面…" minHeight={140} toolbar
              defaultValue={d.bodyJson || null} docKey={d.requestId} onChange={(json) => change({ bodyJson: json })} />
            <fieldset className="tw-past-form">
              <legend>照片附件（可多选）</legend>
              <label className="tw-button tw-button--secondary">选择照片<input type="file" accept="image/*" multiple hidden aria-label="选择照片" onChange={(e) => void pickPhotos(e.target.files)} /></label>
              {d.photos.map((p, i) => (
                <div key={i}>
                  <span>{p.fileName}</span>
                  <Button variant="plain" aria-label={`移除照片 ${p.fileName}`} onClick={() => change({ photos: d.photos.filter((_, j) => j !== i) })}>移除</Button>
                  <TextInput label={`${p.fileName} 的照片说明`} placeholder="为这张照片写一句说明（可选）" value={p.caption}
                    onChange={(e) => change({ photos: d.photos.map((x, j) => (j === i ? { ...x, caption: e.target.value } : x)) })} />
                </div>
              ))}
            </fieldset>
          </>
        ) : (
          <TextArea rows={5} error={errors.text} value={d.text} onChange={(e) => change({ text: e.target.value })}
            label={d.kind === "decision" ? "当时的想法" : d.kind === "reflection" ? "反思内容" : "经历详情"}
            placeholder={d.kind === "decision" ? "当时面临怎样的处境？为什么做出了这个选择？" : d.kind === "reflection" ? "写下这一段经历带给你的思考与领悟…" : "记录这段经历里的故事与收获…"} />
        )}
        {ranged && (
          <>
            <TextInput label="地点（可选）" placeholder="例如：海边、杭州" value={d.place} onChange={(e) => change({ place: e.target.value })} />
            <TextInput label="同行人物（可选）" placeholder="用逗号分隔，例如：家人，挚友" value={d.people} onChange={(e) => change({ people: e.target.value })} />
          </>
        )}
        {d.kind === "decision" && (
          <>
            <TextInput label="当时考虑的选项（可选）" placeholder="用逗号分隔，例如：留下，离开" value={d.options} onChange={(e) => change({ options: e.target.value })} />
            <TextArea label="当时的预期（可选）" rows={3} placeholder="当时希望一年后达到怎样的状态？" value={d.expectation} onChange={(e) => change({ expectation: e.target.value })} />
          </>
        )}
        {d.kind === "reflection" && (
          <TextInput label="思考的问题 / 启发（可选）" placeholder="例如：在面对沉没成本时，如何保持清醒？" value={d.prompt} onChange={(e) => change({ prompt: e.target.value })} />
        )}
        <TextInput label="标签（可选）" placeholder="用逗号或空格分隔，例如：成长，旅行，里程碑" value={d.tags} onChange={(e) => change({ tags: e.target.value })} />
        {errors.form && <p className="tw-past-error" role="alert">{errors.form}</p>}
      </div>
    </Sheet>
  );
}
