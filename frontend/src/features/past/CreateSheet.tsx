import { Button, RichTextEditor, SegmentedControl, Sheet, TagChip, TextArea, TextInput } from "./kit";
import type { Entry } from "../../api/types";
import type { DatePrecision } from "./pastDates";
import { PAST_KINDS, pastKindMeta, type PastKindName } from "./pastStore";
import { DateGroup } from "./OutcomeSheet";
import { defaultPrecision, useCreatePastSheet } from "./useCreatePastSheet";
import { newRequestId } from "../../api/libraryApi";
import { MemoryUploadRetry } from "./MemoryUploadRetry";

const PLACEHOLDERS: Record<PastKindName, string> = {
  experience: "例如：大学四年、在杭州的第一份工作",
  memory: "例如：第一次看海、风吹过白桦林的声音",
  decision: "例如：全职转向独立开发",
  reflection: "例如：关于专注与拒绝的艺术",
};
export interface CreatePastSheetProps {
  open: boolean;
  initialKind: PastKindName;
  onClose: () => void;
  onSaved: (entry: Entry) => void;
}

/** The form for a new past entry; its input stays as a route draft until saved or cancelled. */
export function CreatePastSheet({ open, initialKind, onClose, onSaved }: CreatePastSheetProps) {
  const sheet = useCreatePastSheet(initialKind, onClose, onSaved);
  const { draft, d, errors, upload, change, close, save, pickPhotos } = sheet;
  if (upload) return <MemoryUploadRetry open={open} sheet={sheet} onSaved={onSaved} />;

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
        <TextInput label={d.kind === "reflection" ? "标题（可选）" : "标题"} data-autofocus="" placeholder={PLACEHOLDERS[d.kind]} value={d.title}
          error={errors.title} onChange={(e) => change({ title: e.target.value })} />
        <DateGroup legend={d.kind === "experience" ? "开始时间" : "发生时间"} value={d.start} onChange={(start) => change({ start })} error={errors.start} precisionControl={precisionControl("start")} />
        {d.kind === "experience" && (
          <>
            <TagChip pill className="tw-past-form__toggle" selected={d.hasEnd} onToggle={() => change({ hasEnd: !d.hasEnd })}>{d.hasEnd ? "包含结束时间（区间）" : "仅记录开始时间"}</TagChip>
            {d.hasEnd && <DateGroup legend="结束时间" value={{ ...d.end, precision: d.start.precision }} onChange={(end) => change({ end })} error={errors.end} />}
          </>
        )}
        {d.kind === "memory" ? (
          <>
            <RichTextEditor ariaLabel="回忆正文" placeholder="写下那个时刻的声音、气味与画面…" minHeight={140} toolbar
              defaultValue={d.bodyJson || null} docKey={d.requestId} onChange={(json) => change({ bodyJson: json })} />
            <fieldset className="tw-past-group tw-past-photos-group">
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
