import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { ArrowLeft, RotateCcw, Trash2 } from "lucide-react";
import { Button, Card, EmptyState, PageFrame, RichTextEditor, Sheet, Skeleton, TagChip, attachmentThumbnailUrlOf } from "./kit";
import { useOptionalToast } from "./kit";
import {
  asUserError, dimensionMeta, entryDisplayTitle, entrySummaryText, formatEntryDate, kindLabel, letterBodyText, listEntries,
  purgeEntry, readEntry, restoreEntry, useNow,
} from "../../api/libraryApi";
import type { Entry, EntrySummary } from "../../api/types";

const DAY_MS = 86400000;
const KEEP_DAYS = 30;

/** "剩余 <n> 天" while days remain, else "今日清理". */
export function remainingDaysText(deletedAt: number, now: number): string {
  const days = Math.ceil((deletedAt + KEEP_DAYS * DAY_MS - now) / DAY_MS);
  return days > 0 ? `剩余 ${days} 天` : "今日清理";
}

const deletedFormat = new Intl.DateTimeFormat("zh-CN", { dateStyle: "medium", timeStyle: "short" });

type Outcome = { kind: "changed" } | { kind: "missing" } | { kind: "failed"; text: string };

async function outcomeOf(run: () => Promise<unknown>, journal: boolean): Promise<Outcome> {
  try {
    await run();
    return { kind: "changed" };
  } catch (error) {
    const e = asUserError(error);
    if (e.code === "NOT_FOUND") return { kind: "missing" };
    if (e.code === "CONFLICT") {
      return { kind: "failed", text: journal ? "这一天已经有一篇日记。请先移走现在的那篇，再恢复这篇。" : "这条记录的状态已变化，请重新读取回收站。" };
    }
    return { kind: "failed", text: "请稍后重试。" };
  }
}

type SheetState = null | { type: "detail"; entry: EntrySummary } | { type: "purge"; entry: EntrySummary };

export function TrashView() {
  const navigate = useNavigate();
  const toast = useOptionalToast();
  const now = useNow();
  const [items, setItems] = useState<EntrySummary[]>([]);
  const [cursor, setCursor] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const [sheet, setSheet] = useState<SheetState>(null);
  const [busy, setBusy] = useState(false);
  const [purgeError, setPurgeError] = useState<string | null>(null);
  const seq = useRef(0);
  const backRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const opener = useRef<HTMLElement | null>(null);
  const busyRef = useRef(false);

  const load = useCallback(async (more: boolean, from: string | null) => {
    const n = ++seq.current;
    const moreHadFocus = more && document.activeElement?.getAttribute("data-trash-more") === "";
    const focusedId = (document.activeElement as HTMLElement | null)?.closest("[data-entry-id]")?.getAttribute("data-entry-id") ?? null;
    setLoading(true);
    try {
      const page = await listEntries({ deleted: true, limit: 30, cursor: more ? from ?? undefined : undefined });
      if (n !== seq.current) return;
      let firstNew: string | null = null;
      setItems((old) => {
        if (!more) return page.items;
        const have = new Set(old.map((e) => e.id));
        const fresh = page.items.filter((e) => !have.has(e.id));
        firstNew = fresh[0]?.id ?? null;
        return [...old, ...fresh];
      });
      setCursor(page.nextCursor);
      setFailed(false);
      setLoaded(true);
      setLoading(false);
      requestAnimationFrame(() => {
        if (moreHadFocus) {
          const target = firstNew ? listRef.current?.querySelector<HTMLElement>(`[data-entry-id="${CSS.escape(firstNew)}"] button`) : null;
          (target ?? backRef.current)?.focus();
        } else if (!more && focusedId && !page.items.some((e) => e.id === focusedId)) backRef.current?.focus();
      });
    } catch {
      if (n !== seq.current) return;
      setFailed(true);
      setLoaded(true);
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load(false, null);
  }, [load]);

  const settle = (entry: EntrySummary, outcome: Outcome, action: "restore" | "purge") => {
    if (outcome.kind === "failed") return false;
    const hadFocus = !document.activeElement || document.activeElement === document.body ||
      (document.activeElement as HTMLElement).closest(`[data-entry-id]`)?.getAttribute("data-entry-id") === entry.id;
    setItems((old) => old.filter((e) => e.id !== entry.id));
    if (outcome.kind === "missing") toast?.show({ tone: "info", title: "这条记录已找不到", description: "记录可能已到期清理。" });
    else toast?.show({ tone: "success", title: action === "restore" ? "已恢复记录" : "已彻底删除" });
    void load(false, null);
    if (action === "restore" && hadFocus) requestAnimationFrame(() => backRef.current?.focus());
    return true;
  };

  async function restore(entry: EntrySummary) {
    if (busyRef.current || loading) return;
    busyRef.current = true;
    setBusy(true);
    const outcome = await outcomeOf(() => restoreEntry(entry.id), entry.kind === "journal");
    busyRef.current = false;
    setBusy(false);
    if (!settle(entry, outcome, "restore") && outcome.kind === "failed") {
      toast?.show({ tone: "error", title: "恢复记录失败", description: outcome.text });
    } else if (sheet?.entry.id === entry.id) setSheet(null);
  }

  async function purge(entry: EntrySummary) {
    if (busyRef.current || loading) return;
    busyRef.current = true;
    setBusy(true);
    setPurgeError(null);
    const outcome = await outcomeOf(() => purgeEntry(entry.id), entry.kind === "journal");
    busyRef.current = false;
    setBusy(false);
    if (outcome.kind === "failed") return setPurgeError(outcome.text);
    settle(entry, outcome, "purge");
    setSheet(null);
    opener.current = null;
    requestAnimationFrame(() => backRef.current?.focus());
  }

  const openSheet = (next: SheetState) => {
    opener.current = document.activeElement as HTMLElement | null;
    setPurgeError(null);
    setSheet(next);
  };
  const closeSheet = () => {
    setSheet(null);
    const back = opener.current;
    requestAnimationFrame(() => (back && back.isConnected ? back : backRef.current)?.focus());
  };

  let body;
  if (failed && items.length === 0) {
    body = <EmptyState tone="error" title="回收站没能读出来" description="请重新读取回收站。"
      action={<Button onClick={() => { backRef.current?.focus(); void load(false, null); }}>重试</Button>} />;
  } else if (!loaded) {
    body = <div aria-busy="true" aria-label="正在读取回收站"><Skeleton lines={4} /></div>;
  } else if (items.length === 0) {
    body = <EmptyState icon={Trash2} title="回收站是空的" description="删除的记录会在这里保留 30 天。" />;
  } else {
    const disabled = busy || loading;
    body = (
      <>
        <ul className="tw-trash-list" aria-label="已删除的记录" ref={listRef}>
          {items.map((entry) => {
            const title = entryDisplayTitle(entry, now);
            const summary = entrySummaryText(entry, now);
            const dim = dimensionMeta[entry.dimension];
            return (
              <li key={entry.id} data-entry-id={entry.id}>
                <Card className="tw-trash-row">
                  <div className="tw-past-card__head">
                    <TagChip tone={entry.dimension} icon={dim.icon}>{kindLabel(entry.kind)}</TagChip>
                    <span className="tw-past-card__date">{formatEntryDate(entry)}</span>
                  </div>
                  <button type="button" className="tw-past-card__title" onClick={() => openSheet({ type: "detail", entry })}>{title}</button>
                  {summary && summary !== title && <p>{summary}</p>}
                  <div className="tw-trash-row__meta">
                    <span>删除于 {entry.deletedAt !== null ? deletedFormat.format(entry.deletedAt) : ""}</span>
                    <span data-remaining="">{entry.deletedAt !== null ? remainingDaysText(entry.deletedAt, now) : ""}</span>
                  </div>
                  <div className="tw-trash-row__actions">
                    <Button icon={RotateCcw} disabled={disabled} onClick={() => void restore(entry)}>恢复</Button>
                    <Button tone="danger" disabled={disabled} aria-label={`彻底删除：${title}`} onClick={() => openSheet({ type: "purge", entry })}>彻底删除</Button>
                  </div>
                </Card>
              </li>
            );
          })}
        </ul>
        {cursor && !failed && (
          <div className="tw-past-sentinel">
            <Button data-trash-more="" disabled={loading} onClick={() => void load(true, cursor)}>{loading ? "正在读取…" : "加载更多"}</Button>
          </div>
        )}
      </>
    );
  }

  return (
    <PageFrame title="回收站" subtitle="删除的记录保留 30 天" width="reading"
      leading={<Button ref={backRef} variant="plain" icon={ArrowLeft} onClick={() => navigate("/past")}>返回过去</Button>}>
      {body}
      <Sheet open={sheet?.type === "purge"} onClose={closeSheet} title="彻底删除这条记录？" description="彻底删除后，记录及其附件将无法恢复。"
        footer={sheet?.type === "purge" ? (
          <>
            <Button data-autofocus="" onClick={closeSheet}>取消</Button>
            <Button tone="danger" variant="primary" loading={busy} onClick={() => void purge(sheet.entry)}>{busy ? "正在删除…" : "确认彻底删除"}</Button>
          </>
        ) : null}>
        {sheet?.type === "purge" && <p>{entryDisplayTitle(sheet.entry, now)}</p>}
        {purgeError && <p role="alert" className="tw-past-error">{purgeError}</p>}
      </Sheet>
      {sheet?.type === "detail" && <TrashDetail entry={sheet.entry} onClose={closeSheet} />}
    </PageFrame>
  );
}

function TrashDetail({ entry, onClose }: { entry: EntrySummary; onClose: () => void }) {
  const [full, setFull] = useState<Entry | null>(null);
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setFull(null);
    setFailed(false);
    readEntry(entry.id).then(
      (e) => live && (e.deletedAt === null ? setFailed(true) : setFull(e)),
      () => live && setFailed(true),
    );
    return () => { live = false; };
  }, [entry.id, attempt]);
  let content;
  if (failed) {
    content = <EmptyState tone="error" title="记录没能读出来" description="记录可能已经恢复或到期清理。" action={<Button onClick={() => setAttempt((a) => a + 1)}>重试</Button>} />;
  } else if (!full) {
    content = <div aria-label="正在读取记录"><Skeleton lines={3} /></div>;
  } else if (full.kind === "letter") {
    content = <p>恢复这封信后，可以在未来页查看它的状态。</p>;
  } else {
    const text = letterBodyText(full);
    const images = full.attachments.filter((a) => a.kind === "image");
    content = !text.trim() && full.attachments.length === 0 ? <p>这条记录没有正文。</p> : (
      <>
        {full.bodyFormat === "prosemirror" ? <RichTextEditor readOnly toolbar={false} value={full.body} ariaLabel="记录正文" /> : <p style={{ whiteSpace: "pre-wrap" }}>{full.body}</p>}
        <div className="tw-past-photos">{images.map((a) => <img key={a.id} src={attachmentThumbnailUrlOf(a)} crossOrigin="anonymous" alt={a.caption || a.originalName} loading="lazy" decoding="async" />)}</div>
      </>
    );
  }
  return (
    <Sheet open onClose={onClose} title={entryDisplayTitle(entry)} description={`${kindLabel(entry.kind)} · ${formatEntryDate(entry)}`}>
      {content}
    </Sheet>
  );
}
