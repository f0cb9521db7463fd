// The life timeline: past, present and future entries on one line grouped by year or month, newest first, with
// the "today" marker, a jump rail of years and pages of entries loaded as the ends of what is loaded come into view.
import { useCallback, useMemo, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { motion } from "motion/react";
import { LocateFixed, Waypoints } from "lucide-react";
import { Button, Card, EmptyState, JumpNav, PageFrame, SegmentedControl, Skeleton, entryPath, usePrefersReducedMotion } from "../../components";
import { useLetterGuard, useNow } from "../../api/libraryApi";
import type { EntrySummary } from "../../api/types";
import { loadMoreEntries, loadNewerFar, loadOlderFar, loadedEntries, setDimension, setGranularity, type DimensionChoice, type Granularity } from "./timelineStore";
import { LineWindowContext, createLineWindow } from "./lineWindow";
import { MemoGroup } from "./TimelineGroupView";
import { useRailItems, useSameLetters } from "./useRailItems";
import { useTimelineLine } from "./useTimelineLine";
import "./timeline.css";

const DIMENSION_OPTIONS = [
  { value: "all", label: "全部" },
  { value: "past", label: "过去" },
  { value: "present", label: "现在" },
  { value: "future", label: "未来" },
] as const;

const ZOOM_OPTIONS = [
  { value: "year", label: "年" },
  { value: "month", label: "月" },
] as const;

const EMPTY_TEXTS: Record<DimensionChoice, [string, string]> = {
  all: ["时间线还是空的", "写下一段回忆、今天的日记或一个梦想，它们会按时间串在这里。"],
  past: ["还没有过去的记录", "去「过去」记下一段经历或回忆，时间线会替你收好。"],
  present: ["还没有现在的记录", "去「现在」写今天的日记，或记一下此刻的心情。"],
  future: ["还没有未来的计划", "去「未来」写下一个梦想、一个目标，或一封给未来的信。"],
};

const retry = (load: () => Promise<void>) => () => void load().catch(() => undefined);

export default function TimelinePage() {
  const navigate = useNavigate();
  const now = useNow(30000);
  const reduceMotion = usePrefersReducedMotion();
  const root = useRef<HTMLDivElement>(null);
  const { s, loaded, reload, busy, activeYear, jump, cancelJump, keepFarStill, headGroups, farGroups } = useTimelineLine(root, reduceMotion, now);
  const loaded_ = useMemo(() => loadedEntries(s), [s]);
  const hidden = useLetterGuard(useSameLetters(loaded_));
  const [line] = useState(createLineWindow);
  const far = s.far;
  const groups = useMemo(() => headGroups.concat(farGroups), [headGroups, farGroups]);
  const viewKey = `${s.granularity}/${s.dimension}`;
  const onOpen = useCallback((entry: EntrySummary) => navigate(entryPath(entry)), [navigate]);
  const missing = s.hasMore || far !== null;
  const railItems = useRailItems(groups, s.buckets, s.railYears, missing, s.dimension, s.tzOffsetMinutes, now);
  // A group cut by the gap is drawn twice: its second section takes another id and key.
  const cutGroup = far && farGroups[0] && headGroups[headGroups.length - 1]?.key === farGroups[0].key;

  const shownNothing = loaded_.length === 0;
  const farLoading = far !== null && (far.isLoadingOlder || far.isLoadingNewer);
  let body;
  if (!loaded || ((s.isLoadingEntries || s.isLoadingBuckets) && shownNothing)) {
    body = (
      <div className="tw-timeline-skeleton" aria-busy="true" aria-label="正在加载时间线">
        {[0, 1, 2].map((i) => <Card key={i}><Skeleton lines={2} /></Card>)}
      </div>
    );
  } else if (s.error && shownNothing) {
    body = (
      <EmptyState tone="error" title="时间线暂时没能打开" description="可能是数据读取出了点问题，稍后再试一次就好。"
        action={<Button onClick={reload}>重新加载</Button>} />
    );
  } else if (shownNothing) {
    const [title, text] = EMPTY_TEXTS[s.dimension];
    body = <EmptyState icon={Waypoints} title={title} description={text} dimension={s.dimension === "all" ? undefined : s.dimension} />;
  } else {
    const olderMore = far ? far.nextCursor !== null : s.hasMore;
    const loadOlder = far ? loadOlderFar : loadMoreEntries;
    body = (
      <div className="tw-timeline-layout">
        <div className="tw-timeline-rail">
          <JumpNav aria-label="按年份跳转" items={railItems} active={activeYear}
            busy={busy?.kind === "year" ? String(busy.year) : undefined}
            onJump={(key) => void jump({ kind: "year", year: Number(key) })} />
        </div>
        <div className="tw-timeline-line" aria-busy={busy ? true : undefined}>
          <LineWindowContext.Provider value={line}>
            {headGroups.map((group) => (
              <MemoGroup key={group.key} group={group} granularity={s.granularity} now={now} hidden={hidden} onOpen={onOpen} />
            ))}
            {far && (
              <div key="gap" className="tw-timeline-gap" data-timeline-gap="">
                <Button variant="plain" loading={s.isLoadingEntries || far.isLoadingNewer}
                  onClick={() => void loadNewerFar(keepFarStill)}>加载中间的记录</Button>
              </div>
            )}
            {farGroups.map((group, i) => (
              <MemoGroup key={i === 0 && cutGroup ? `${group.key}-more` : group.key} idSuffix={i === 0 && cutGroup ? "-more" : ""}
                growsUp={i === 0} group={group} granularity={s.granularity} now={now} hidden={hidden} onOpen={onOpen} />
            ))}
          </LineWindowContext.Provider>
          <div className="tw-timeline-end" data-timeline-end="">
            {s.error ? (
              <>
                <p>更早的记录没能加载。</p>
                <Button onClick={retry(loadOlder)}>重试</Button>
              </>
            ) : olderMore ? (
              <Button variant="plain" loading={far ? far.isLoadingOlder : s.isLoadingEntries} onClick={retry(loadOlder)}>加载更早的记录</Button>
            ) : (
              <p>时间线的起点</p>
            )}
          </div>
        </div>
      </div>
    );
  }

  const status = (s.isLoadingEntries || farLoading) && !shownNothing
    ? "正在加载更多记录"
    : `已显示 ${loaded_.length} 条时间线记录${missing ? "" : "，已全部加载"}`;
  return (
    <PageFrame title="人生时间线" width="wide"
      actions={
        <>
          <SegmentedControl<DimensionChoice> aria-label="按维度筛选" value={s.dimension} options={DIMENSION_OPTIONS}
            onChange={(v) => {
              cancelJump();
              void setDimension(v).catch(() => undefined);
            }} />
          <SegmentedControl<Granularity> aria-label="时间缩放" value={s.granularity} options={ZOOM_OPTIONS}
            onChange={(v) => {
              cancelJump();
              void setGranularity(v).catch(() => undefined);
            }} />
          <Button variant="plain" icon={LocateFixed} disabled={shownNothing} onClick={() => void jump({ kind: "marker" })}>今天</Button>
        </>
      }>
      <div ref={root} className="tw-timeline">
        <motion.div key={viewKey} initial={{ opacity: 0 }} animate={{ opacity: 1 }} transition={{ duration: reduceMotion ? 0.01 : 0.22 }}>
          {body}
        </motion.div>
        <p className="tw-timeline-sr" role="status">{status}</p>
      </div>
    </PageFrame>
  );
}
