import { useState } from "react";
import { Button, Sheet, TextArea, TextInput, useOptionalToast } from "./kit";
import { letterBodyText, readEntry, useLibraryFormDraft, type UserError } from "../../api/libraryApi";
import type { Entry, EntrySummary, JsonObject } from "../../api/types";
import { dateDraftOf, dateDraftToTimestamp, dayStamp, formatPastDate, type DateDraft } from "./pastDates";
import { updatePastEntry } from "./pastStore";

function todayDraft(now: number): DateDraft {
  const d = new Date(now);
  return { precision: "day", year: String(d.getFullYear()), month: String(d.getMonth() + 1).padStart(2, "0"), day: String(d.getDate()).padStart(2, "0") };
}

/** The decision's later outcome, saved beside what was thought at the time. */
export function OutcomeSheet({ entry, routeId, onClose }: { entry: EntrySummary | Entry; routeId: string | null; onClose: () => void }) {
  void routeId;
  const toast = useOptionalToast();
  const meta0 = entry.meta as JsonObject;
  const [baseline, setBaseline] = useState<EntrySummary | Entry>(entry);
  const stored = typeof meta0.outcome === "string" ? meta0.outcome : "";
  const [outcome, setOutcome] = useState(stored);
  const [date, setDate] = useState<DateDraft>(() =>
    typeof meta0.outcomeAt === "number" ? dateDraftOf(meta0.outcomeAt, "day", meta0["past.outcomeDay"]) : todayDraft(Date.now()),
  );
  const [remote, setRemote] = useState<Entry | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const storedOutcome = typeof (baseline.meta as JsonObject).outcome === "string" ? ((baseline.meta as JsonObject).outcome as string) : "";
  useLibraryFormDraft("决定结果草稿", outcome !== storedOutcome);

  const contextText = ("body" in entry ? letterBodyText(entry) : "") || entry.excerpt || "（无正文）";
  const occurredLabel = formatPastDate(entry.occurredAt, entry.occurredPrecision, meta0["past.occurredDay"]);

  async function save(mode: "normal" | "overwrite", base: EntrySummary | Entry = baseline) {
    if (!outcome.trim()) return setError("请写下后来的实际结果与复盘。");
    const at = dateDraftToTimestamp(date);
    if (at === null) return setError("请填写有效的复盘日期（年份 1900–2200）。");
    setSending(true);
    setError(null);
    try {
      await updatePastEntry(entry.id, base, base.revision, (current) => ({
        meta: { ...(current.meta as JsonObject), outcome: outcome.trim(), outcomeAt: at, "past.outcomeDay": dayStamp(at, "day") ?? null },
      }));
      if (mode === "overwrite") toast?.show({ tone: "success", title: "已用本地输入覆盖保存", description: "「当时 → 后来」的对照已经更新为你的版本。" });
      else toast?.show({ tone: "success", title: "决定结果已更新", description: "「当时 → 后来」的对照已经保存。" });
      onClose();
    } catch (failure) {
      const e = failure as UserError;
      if (e.code === "CONFLICT") {
        try {
          const fresh = await readEntry(entry.id);
          setBaseline(fresh);
          setRemote(fresh);
        } catch {
          setError("检测到版本冲突，且重新读取最新记录失败，请稍后重试。");
        }
      } else setError(e.message || "保存失败，请重试。");
    } finally {
      setSending(false);
    }
  }

  const remoteMeta = remote ? (remote.meta as JsonObject) : null;
  return (
    <Sheet open onClose={onClose} title={stored ? "更新后来的结果" : "补写后来的结果"} description={`决定：${entry.title}`}
      footer={remote ? (
        <>
          <Button onClick={onClose}>取消</Button>
          <Button onClick={() => {
            const m = remote.meta as JsonObject;
            setOutcome(typeof m.outcome === "string" ? m.outcome : "");
            if (typeof m.outcomeAt === "number") setDate(dateDraftOf(m.outcomeAt, "day", m["past.outcomeDay"]));
            setRemote(null);
            toast?.show({ tone: "info", title: "已加载远端最新内容", description: "你可以继续检查或补充后再保存。" });
          }}>采用远端最新内容</Button>
          <Button variant="primary" loading={sending} onClick={() => void save("overwrite", remote)}>用我的输入覆盖</Button>
        </>
      ) : (
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" loading={sending} onClick={() => void save("normal")}>保存结果</Button>
        </>
      )}>
      <div className="tw-past-form">
        {remote && (
          <div role="alert" className="tw-past-block">
            <h3>检测到版本冲突（最新为 v{remote.revision}）</h3>
            <p>检测到版本冲突：该决定已被其他操作更新。已保留你当前输入的复盘内容，请选择用本地输入覆盖，或采用远端最新内容。</p>
            <p>{remoteMeta && typeof remoteMeta.outcome === "string" && remoteMeta.outcome ? `远端最新结果：${remoteMeta.outcome}` : "远端最新状态：尚未填写后来的结果"}</p>
          </div>
        )}
        <div className="tw-past-block">
          <h3>当时的想法 ({occurredLabel})</h3>
          <p>{contextText}</p>
        </div>
        <TextArea label="后来的结果与复盘" rows={5} data-autofocus="" value={outcome} onChange={(e) => setOutcome(e.target.value)}
          placeholder="时间过去之后，这个决定带来了怎样的转变？回头看有什么新的体会？" />
        <DateGroup legend="复盘日期" value={date} onChange={setDate} />
        {error && <p className="tw-past-error" role="alert">{error}</p>}
      </div>
    </Sheet>
  );
}

export function DateGroup({ legend, value, onChange, error, precisionControl }: { legend: string; value: DateDraft; onChange: (d: DateDraft) => void; error?: string; precisionControl?: React.ReactNode }) {
  return (
    <fieldset className="tw-past-group tw-past-dategroup" aria-label={legend}>
      <legend>{legend}</legend>
      {precisionControl}
      <TextInput label="年份" type="number" min={1900} max={2200} placeholder="例如 2009" value={value.year} onChange={(e) => onChange({ ...value, year: e.target.value })} />
      {value.precision !== "year" && (
        <TextInput label="月份" type="number" min={1} max={12} placeholder="1–12" value={value.month} onChange={(e) => onChange({ ...value, month: e.target.value })} />
      )}
      {value.precision === "day" && (
        <TextInput label="日" type="number" min={1} max={31} placeholder="1–31" value={value.day} onChange={(e) => onChange({ ...value, day: e.target.value })} />
      )}
      {error && <p className="tw-past-error" role="alert">{error}</p>}
    </fieldset>
  );
}
