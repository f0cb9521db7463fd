import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { Camera, Plus, Star, Trash2 } from "lucide-react";
import {
  Button, Card, DimensionBadge, EmptyState, PageFrame, SegmentedControl, Skeleton, TagChip, attachmentThumbnailUrlOf, useOptionalToast,
} from "./kit";
import { countTrash, entrySummaryText, useLibraryState, type UserError } from "../../api/libraryApi";
import type { EntrySummary, JsonObject } from "../../api/types";
import {
  PAST_KINDS, deletePastEntry, fetchEntries, leaveRoute, loadMore, pastKindMeta, pastKindOf, pastStore,
  restorePastEntry, retryLoadMore, setFilter, toggleStar, type PastKindName,
} from "./pastStore";
import { useStore } from "../../api/libraryApi";
import { formatPastDate, formatPastRange } from "./pastDates";
import { CreatePastSheet } from "./CreateSheet";
import { OutcomeSheet } from "./OutcomeSheet";

type KindChoice = "all" | PastKindName;

export function useStarAndDelete() {
  const toast = useOptionalToast();
  const star = useCallback(async (entry: EntrySummary) => {
    try {
      const saved = await toggleStar(entry.id);
      toast?.show({ tone: "success", title: saved.starred ? "已加入星标" : "已取消星标", description: saved.title || undefined });
    } catch (error) {
      toast?.show({ tone: "error", title: "星标操作失败", description: (error as UserError).message || "请稍后重试" });
    }
  }, [toast]);
  const remove = useCallback(async (entry: EntrySummary): Promise<boolean> => {
    try {
      await deletePastEntry(entry.id);
    } catch (error) {
      toast?.show({ tone: "error", title: "删除失败", description: (error as UserError).message || "请稍后重试" });
      return false;
    }
    toast?.show({
      tone: "success",
      title: "已移入回收站",
      description: entry.title || "记录可以在 30 天内恢复。",
      action: {
        label: "撤销",
        onClick: () => {
          restorePastEntry(entry.id).then(
            (restored) => toast?.show({ tone: "success", title: "已恢复记录", description: restored.title || undefined }),
            (error) => toast?.show({ tone: "error", title: "恢复记录失败", description: (error as UserError).message || "请稍后重试" }),
          );
        },
      },
    });
    return true;
  }, [toast]);
  return { star, remove };
}

/** After a card left the list: focus the card that took its place (or the one before it) when focus fell out. */
function focusNeighbourCard(id: string | null) {
  requestAnimationFrame(() => {
    const active = document.activeElement;
    if (id === null || (active && active !== document.body && active.isConnected)) return;
    document.querySelector<HTMLElement>(`[data-entry-id="${CSS.escape(id)}"] .tw-past-card__title`)?.focus();
  });
}

export function PastOverview() {
  const navigate = useNavigate();
  const s = useStore(pastStore, (x) => x);
  const generation = useLibraryState().generation;
  const [trashCount, setTrashCount] = useState<number | null>(null);
  const [createOpen, setCreateOpen] = useState(false);
  const [outcomeFor, setOutcomeFor] = useState<EntrySummary | null>(null);
  const { star, remove } = useStarAndDelete();
  const countSeq = useRef(0);
  const removeCard = async (entry: EntrySummary) => {
    const ids = pastStore.getState().entries.map((e) => e.id);
    const at = ids.indexOf(entry.id);
    const neighbour = ids[at + 1] ?? ids[at - 1] ?? null;
    if (await remove(entry)) focusNeighbourCard(neighbour);
  };

  useEffect(() => {
    void fetchEntries(true).catch(() => undefined);
    return () => leaveRoute(null);
  }, []);

  const recount = useCallback(() => {
    const seq = ++countSeq.current;
    countTrash().then(
      (n) => seq === countSeq.current && setTrashCount(n),
      () => seq === countSeq.current && setTrashCount(null),
    );
  }, []);
  useEffect(() => {
    if (!s.isLoading) recount();
  }, [s.entries, s.isLoading, generation, recount]);
  useEffect(() => {
    window.addEventListener("focus", recount);
    return () => window.removeEventListener("focus", recount);
  }, [recount]);

  const kinds = s.filter.kinds;
  const kindChoice: KindChoice = kinds.length === 1 ? pastKindOf(kinds[0]!) : "all";
  const createKind: PastKindName = kindChoice === "all" ? "experience" : kindChoice;
  const label = kindChoice === "all" ? "记录" : pastKindMeta[kindChoice].label;

  const sentinel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const node = sentinel.current;
    if (!node || !s.hasMore) return;
    const observer = new IntersectionObserver((items) => {
      if (items.some((i) => i.isIntersecting)) void loadMore().catch(() => undefined);
    });
    observer.observe(node);
    return () => observer.disconnect();
  }, [s.hasMore, s.entries.length, s.isLoading]);

  let body;
  if (s.isLoading && s.entries.length === 0) {
    body = (
      <div className="tw-past-grid" aria-busy="true" aria-label="正在加载过去记录">
        {[0, 1, 2].map((i) => <Card key={i}><Skeleton lines={4} /></Card>)}
      </div>
    );
  } else if (s.listError && s.entries.length === 0) {
    body = (
      <EmptyState tone="error" title="加载过去记录时遇到问题" description={s.listError.message || "无法读取本地数据，请检查连接并重试。"}
        action={<Button onClick={() => void fetchEntries(true).catch(() => undefined)}>重试</Button>} />
    );
  } else if (s.entries.length === 0) {
    const starred = s.filter.starred === true;
    body = (
      <EmptyState dimension="past"
        title={starred ? "还没有星标的过去记录" : kindChoice === "all" ? "过去的篇章还是一片空白" : pastKindMeta[kindChoice].emptyTitle}
        description={starred ? "在重要经历、回忆、决定或反思上点亮星标，即可在这里快速回顾。" : kindChoice === "all" ? "从一段经历、一帧回忆、一次重要决定或一则反思开始，慢慢拼起走过的路。" : pastKindMeta[kindChoice].emptyText}
        action={
          <>
            {starred && <Button onClick={() => void setFilter({ starred: undefined }).catch(() => undefined)}>查看全部记录</Button>}
            <Button variant="primary" icon={Plus} onClick={() => setCreateOpen(true)}>写下第一条{label}</Button>
          </>
        } />
    );
  } else {
    body = (
      <>
        <div className="tw-past-grid">
          {s.entries.map((entry) => (
            <PastCard key={entry.id} entry={entry} onOpen={() => navigate(`/past/${encodeURIComponent(entry.id)}`)}
              onStar={() => void star(entry)} onDelete={() => void removeCard(entry)} onOutcome={() => setOutcomeFor(entry)}
              onTag={(tag) => void setFilter({ tags: [tag] }).catch(() => undefined)} />
          ))}
        </div>
        {s.hasMore && (
          <div ref={sentinel} className="tw-past-sentinel" data-past-sentinel="">
            {s.listError ? (
              <Card role="alert">
                <p><strong>加载更多记录失败</strong></p>
                <p>{s.listError.message || "翻页读取数据时遇到问题，请重试。"}</p>
                <Button onClick={() => void retryLoadMore().catch(() => undefined)}>重试加载更多</Button>
              </Card>
            ) : (
              <Button variant="plain" loading={s.isLoading} onClick={() => void loadMore().catch(() => undefined)}>加载更多</Button>
            )}
          </div>
        )}
      </>
    );
  }

  return (
    <PageFrame title="过去" subtitle="经历、回忆、重要决定与反思" width="wide"
      leading={<DimensionBadge dimension="past" />}
      actions={
        <>
          <Button icon={Trash2} onClick={() => navigate("/past/trash")}>{trashCount === null ? "回收站" : `回收站（${trashCount}）`}</Button>
          <Button icon={Plus} variant={createOpen || outcomeFor ? "secondary" : "primary"} onClick={() => setCreateOpen(true)}>记录过去</Button>
        </>
      }>
      <div className="tw-past-filters">
        <SegmentedControl<KindChoice> aria-label="过去记录分类" value={kindChoice}
          options={[{ value: "all", label: "全部" }, ...PAST_KINDS.map((k) => ({ value: k, label: pastKindMeta[k].label }))]}
          onChange={(v) => void setFilter({ kinds: v === "all" ? [...PAST_KINDS] : [v] }).catch(() => undefined)} />
        <TagChip icon={Star} selected={s.filter.starred === true}
          onToggle={() => void setFilter({ starred: s.filter.starred ? undefined : true }).catch(() => undefined)}>仅看星标</TagChip>
        {s.filter.tags?.map((tag) => (
          <TagChip key={tag} tone="past" removeLabel="移除标签筛选" onRemove={() => void setFilter({ tags: undefined }).catch(() => undefined)}>#{tag}</TagChip>
        ))}
      </div>
      {body}
      <p className="tw-past-status" role="status">
        {s.isLoading && s.entries.length > 0 ? "正在加载更多记录" : `已显示 ${s.entries.length} 条过去记录${s.hasMore ? "" : "，已全部加载"}`}
      </p>
      <CreatePastSheet open={createOpen} initialKind={createKind} onClose={() => setCreateOpen(false)} onSaved={() => setCreateOpen(false)} />
      {outcomeFor && <OutcomeSheet entry={outcomeFor} routeId={null} onClose={() => setOutcomeFor(null)} />}
    </PageFrame>
  );
}

interface CardProps {
  entry: EntrySummary;
  onOpen: () => void;
  onStar: () => void;
  onDelete: () => void;
  onOutcome: () => void;
  onTag: (tag: string) => void;
}

function PastCard({ entry, onOpen, onStar, onDelete, onOutcome, onTag }: CardProps) {
  const kind = pastKindOf(entry.kind);
  const meta = entry.meta as JsonObject;
  const title = entry.title || pastKindMeta[kind].label;
  const place = typeof meta.place === "string" && meta.place ? meta.place : null;
  const summary = entrySummaryText(entry);
  const outcome = typeof meta.outcome === "string" && meta.outcome ? meta.outcome : null;
  return (
    <Card className="tw-past-card" data-entry-id={entry.id} as="article">
      {kind === "memory" && entry.coverImages.length > 0 && (
        <div className="tw-past-card__covers">
          {entry.coverImages.slice(0, 2).map((a) => <img key={a.id} src={attachmentThumbnailUrlOf(a)} crossOrigin="anonymous" alt={a.caption || a.originalName} loading="lazy" decoding="async" />)}
        </div>
      )}
      <div className="tw-past-card__head">
        <TagChip tone="past">{pastKindMeta[kind].label}</TagChip>
        <span className="tw-past-card__date">{formatPastRange(entry)}{place ? ` · ${place}` : ""}</span>
        <span className="tw-past-card__actions">
          <Button variant="plain" icon={Star} aria-pressed={entry.starred} aria-label={entry.starred ? `取消星标：${title}` : `星标：${title}`} onClick={onStar} />
          <Button variant="plain" icon={Trash2} aria-label={`删除：${title}`} onClick={onDelete} />
        </span>
      </div>
      <button type="button" className="tw-past-card__title" onClick={onOpen}>{title}</button>
      {kind === "decision" ? (
        <>
          <div className="tw-past-block">
            <h3>当时的想法 <span className="tw-past-card__date">{formatPastDate(entry.occurredAt, entry.occurredPrecision, meta["past.occurredDay"])}</span></h3>
            <p>{summary || "（点击详情查看当时的想法）"}</p>
          </div>
          <div className="tw-past-block">
            {outcome ? (
              <>
                <h3>后来的结果 <span className="tw-past-card__date">{typeof meta.outcomeAt === "number" ? formatPastDate(meta.outcomeAt, "day", meta["past.outcomeDay"]) : ""}</span></h3>
                <p>{outcome}</p>
              </>
            ) : (
              <>
                <h3>后来的结果</h3>
                {entry.deletedAt === null && <Button onClick={onOutcome}>补写结果</Button>}
                <p className="tw-past-card__date">当时种下的决定，后来可以在有答案时随时回来补写。</p>
              </>
            )}
          </div>
        </>
      ) : kind === "reflection" && typeof meta.prompt === "string" && meta.prompt ? (
        <div className="tw-past-block">
          <h3>思考的问题</h3>
          <p>{meta.prompt}</p>
        </div>
      ) : (
        summary && <p>{summary}</p>
      )}
      <div className="tw-past-card__foot">
        {entry.tags.map((tag) => <TagChip key={tag} onToggle={() => onTag(tag)}>#{tag}</TagChip>)}
        {kind === "memory" && entry.attachmentCount > 0 && <span><Camera size={12} /> {entry.attachmentCount} 张照片</span>}
        <Button variant="plain" onClick={onOpen} style={{ marginLeft: "auto" }}>详情</Button>
      </div>
    </Card>
  );
}
