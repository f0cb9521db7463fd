// The life timeline: past, present and future entries on one line grouped by year or month, newest first, with
// the "today" marker, a jump rail of years and pages of older entries loaded as the end comes into view.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { motion } from "motion/react";
import { LocateFixed, Lock, Waypoints } from "lucide-react";
import {
  Button, Card, EmptyState, Icon, JumpNav, PageFrame, SegmentedControl, Skeleton, TimelineGroup, TimelineItem,
  TimelineMarker, entryPath, usePrefersReducedMotion, type JumpNavItem,
} from "../../components";
import { entryIcon } from "../../components/kindIcon";
import {
  dimensionMeta, entryDay, entryDisplayTitle, entrySummaryText, formatMonthDay, isLetterLocked, kindLabel,
  letterForView, unlockCountdown, useLetterGuard, useNow, useStore, weekdayLabel,
} from "../../api/libraryApi";
import type { Dimension, EntrySummary, TimelineBucket } from "../../api/types";
import {
  fetchBuckets, fetchEntries, loadMoreEntries, loadMoreEntriesUntil, setDimension, setGranularity, timelineStore,
  type DimensionChoice, type Granularity,
} from "./timelineStore";
import { DIMENSION_ORDER, buildGroups, correctedYears, dominantDimension, type TimelineGroupData } from "./timelineGroups";
import { CHUNK_ROWS, LineWindowContext, RowChunk, createLineWindow } from "./lineWindow";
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

const END_MARGIN_PX = 320;
const MARKER_ID = "timeline-now";

type JumpTarget = { kind: "year"; year: number } | { kind: "marker" };

const groupId = (key: string) => `timeline-${key}`;

/** How far the page's own scroll container must scroll to bring the element to its place. */
function offsetWithin(container: HTMLElement, element: HTMLElement, block: "start" | "center"): number {
  const box = container.getBoundingClientRect();
  const rect = element.getBoundingClientRect();
  return block === "start" ? rect.top - box.top - 16 : rect.top - box.top - (box.height - rect.height) / 2;
}

/**
 * Scrolls only the page's own scroll container (an element's scrollIntoView would also move the shell's frames
 * when the target cannot reach the wanted place).
 */
function scrollWithin(container: HTMLElement | null, element: HTMLElement, block: "start" | "center") {
  if (container) container.scrollTop += offsetWithin(container, element, block);
}

const GLIDE_MS = 320;
const SETTLE_MS = 1500;

/**
 * Brings the element to its place and holds it there while the rows around it are drawn and measured (their
 * heights were estimates). The glide is computed from the element's live position each frame, so rows appearing
 * above it during the glide do not throw it off; a long way is mostly skipped, only the last screen glides.
 * Stops when `going()` turns false (the user took over, another jump began) or once the place held a while.
 */
function holdInPlace(container: HTMLElement, element: HTMLElement, block: "start" | "center", smooth: boolean, going: () => boolean) {
  const started = performance.now();
  let glide = 0;
  if (smooth) {
    const far = container.clientHeight * 1.2;
    const offset = offsetWithin(container, element, block);
    if (Math.abs(offset) > far) container.scrollTop += offset - Math.sign(offset) * far;
    glide = offsetWithin(container, element, block);
  }
  let still = 0;
  const step = () => {
    if (!going() || !element.isConnected) return;
    const elapsed = performance.now() - started;
    const progress = smooth ? Math.min(1, elapsed / GLIDE_MS) : 1;
    const left = glide * (1 - progress) ** 3;
    const move = offsetWithin(container, element, block) - left;
    const before = container.scrollTop;
    if (Math.abs(move) >= 1) container.scrollTop += move;
    still = progress === 1 && container.scrollTop === before ? still + 1 : 0;
    if (elapsed < SETTLE_MS || still < 20) {
      if (elapsed < SETTLE_MS * 4) requestAnimationFrame(step);
    }
  };
  step();
}

function yearOfKey(key: string): number {
  return Number(key.slice(0, 4));
}

/** The date column of a row: at the entry's precision, shorter in month zoom. */
function rowDate(entry: EntrySummary, granularity: Granularity): string {
  const day = entryDay(entry);
  if (entry.occurredPrecision === "year") return "这一年";
  if (entry.occurredPrecision === "month") return granularity === "month" ? "这个月" : `${day.month}月`;
  return granularity === "month" ? `${day.day}日` : `${day.month}月${day.day}日`;
}

function rowCaption(entry: EntrySummary, granularity: Granularity, planned: boolean): string | undefined {
  if (planned) return entry.kind === "letter" ? "启封" : "计划中";
  if (granularity === "month" && (entry.occurredPrecision === "day" || entry.occurredPrecision === "minute")) {
    return weekdayLabel(entryDay(entry));
  }
  return undefined;
}

function GroupCaption({ group, granularity }: { group: TimelineGroupData; granularity: Granularity }) {
  return (
    <>
      {granularity === "month" && <span className="tw-timeline-caption__year">{group.key.slice(0, 4)}年</span>}
      {DIMENSION_ORDER.filter((d) => group.counts[d] > 0).map((d) => {
        const n = group.counts[d];
        const spoken = group.partial ? `${dimensionMeta[d].label} 至少 ${n} 条` : `${dimensionMeta[d].label} ${n} 条`;
        return (
          <span key={d} className="tw-timeline-count" role="img" aria-label={spoken}>
            <span className="tw-timeline-dot" style={{ background: dimensionMeta[d].color }} aria-hidden="true" />
            {n}
            {group.partial ? "+" : ""}
          </span>
        );
      })}
    </>
  );
}

interface CardProps {
  entry: EntrySummary;
  granularity: Granularity;
  now: number;
  hidden: ReadonlySet<string>;
  onOpen: (entry: EntrySummary) => void;
}

function TimelineCard({ entry, granularity, now, hidden, onOpen }: CardProps) {
  const view = letterForView(entry, now, hidden);
  const dimension: Dimension = view.dimension;
  const sealed = view.kind === "letter" && view.unlockAt != null && (view.sealed === true || isLetterLocked(view, now));
  const title = entryDisplayTitle(view, now);
  const summary = sealed ? "" : entrySummaryText(view, now).trim();
  return (
    <Card interactive padding={granularity === "year" ? "sm" : "md"} className="tw-timeline-card" data-entry-id={entry.id} onClick={() => onOpen(entry)}>
      <span className="tw-timeline-card__kind" style={{ color: dimensionMeta[dimension].textColor }}>
        <Icon icon={entryIcon(view)} size={14} />
        {kindLabel(view.kind)}
      </span>
      {sealed && view.unlockAt != null && (
        <span className="tw-timeline-card__sealed">
          <Icon icon={Lock} size={12} />
          封存中 · {unlockCountdown(view.unlockAt, now)}
        </span>
      )}
      <span className="tw-timeline-card__title">{title}</span>
      {granularity === "month" && summary && summary !== title && <span className="tw-timeline-card__summary">{summary}</span>}
    </Card>
  );
}

interface GroupProps {
  group: TimelineGroupData;
  granularity: Granularity;
  now: number;
  hidden: ReadonlySet<string>;
  onOpen: (entry: EntrySummary) => void;
}

function GroupView({ group, granularity, now, hidden, onOpen }: GroupProps) {
  const label = granularity === "year" ? group.key : `${Number(group.key.slice(5, 7))}月`;
  const tone = group.future ? "future" : dominantDimension(group.counts);
  const count = group.entries.length;
  // The marker stands before the first entry at or before now, else at the end; its chunk is always drawn.
  const found = group.hasNow ? group.entries.findIndex((e) => e.occurredAt <= now) : -1;
  const markerAt = !group.hasNow ? -1 : found < 0 ? count : found;
  const chunks = Math.max(1, Math.ceil(count / CHUNK_ROWS));
  const markerChunk = markerAt < 0 ? -1 : Math.min(chunks - 1, Math.floor(markerAt / CHUNK_ROWS));
  const drawChunk = (index: number) => () => {
    const rows = group.entries.slice(index * CHUNK_ROWS, (index + 1) * CHUNK_ROWS).map((entry) => {
      const planned = entry.occurredAt > now;
      return (
        <TimelineItem key={entry.id} dimension={entry.dimension} planned={planned} date={rowDate(entry, granularity)}
          dateCaption={rowCaption(entry, granularity, planned)}>
          <TimelineCard entry={entry} granularity={granularity} now={now} hidden={hidden} onOpen={onOpen} />
        </TimelineItem>
      );
    });
    if (index === markerChunk) {
      rows.splice(markerAt - index * CHUNK_ROWS, 0,
        <TimelineMarker key={MARKER_ID} id={MARKER_ID} label="今天" date={granularity === "month" ? `${new Date(now).getDate()}日` : formatMonthDay(now)} />);
    }
    return rows;
  };
  return (
    <TimelineGroup id={groupId(group.key)} label={label} tone={tone} caption={<GroupCaption group={group} granularity={granularity} />}>
      {Array.from({ length: chunks }, (_, index) => {
        const rows = Math.min(CHUNK_ROWS, count - index * CHUNK_ROWS) + (index === markerChunk ? 1 : 0);
        const first = group.entries[index * CHUNK_ROWS]?.id ?? "";
        return (
          <RowChunk key={index} chunkKey={`${granularity}/${group.key}/${index}/${first}/${rows}`} rows={rows} zoom={granularity}
            pinned={index === markerChunk} render={drawChunk(index)} />
        );
      })}
    </TimelineGroup>
  );
}

// A group only grows by pages of older entries, so its size and ends tell whether it changed.
const MemoGroup = memo(GroupView, (a, b) =>
  a.granularity === b.granularity && a.now === b.now && a.hidden === b.hidden && a.onOpen === b.onOpen &&
  a.group.key === b.group.key && a.group.entries.length === b.group.entries.length &&
  a.group.entries[0] === b.group.entries[0] && a.group.entries[a.group.entries.length - 1] === b.group.entries[b.group.entries.length - 1] &&
  a.group.partial === b.group.partial && a.group.hasNow === b.group.hasNow && a.group.future === b.group.future &&
  DIMENSION_ORDER.every((d) => a.group.counts[d] === b.group.counts[d]));

/** The rail's years: corrected bucket counts for the buckets they were computed for. */
function useCorrectedYears(buckets: TimelineBucket[], hasMore: boolean, dimension: DimensionChoice, tz: number) {
  const [result, setResult] = useState<{ buckets: TimelineBucket[]; years: Map<number, number> } | null>(null);
  useEffect(() => {
    if (!hasMore || buckets.length === 0) return;
    let stopped = false;
    correctedYears(buckets, dimension, tz, () => stopped).then(
      (years) => {
        if (!stopped) setResult({ buckets, years });
      },
      () => undefined,
    );
    return () => {
      stopped = true;
    };
  }, [buckets, hasMore, dimension, tz]);
  return result && result.buckets === buckets ? result.years : null;
}

/**
 * The letters among the entries, as the same list while they stay the same letters, so a page of other entries
 * does not make the guard check every loaded letter again.
 */
function useSameLetters(entries: readonly EntrySummary[]): EntrySummary[] {
  const kept = useRef<EntrySummary[]>([]);
  return useMemo(() => {
    const letters = entries.filter((e) => e.kind === "letter");
    const before = kept.current;
    if (letters.length !== before.length || letters.some((l, i) => l !== before[i])) kept.current = letters;
    return kept.current;
  }, [entries]);
}

/** The first section whose bottom lies below `top` (sections follow each other down the line). */
function firstBelow(sections: ArrayLike<HTMLElement>, top: number): HTMLElement | undefined {
  let low = 0;
  let high = sections.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (sections[mid]!.getBoundingClientRect().bottom > top) high = mid;
    else low = mid + 1;
  }
  return sections[low];
}

export default function TimelinePage() {
  const navigate = useNavigate();
  const s = useStore(timelineStore, (x) => x);
  const now = useNow(30000);
  const reduceMotion = usePrefersReducedMotion();
  const [loaded, setLoaded] = useState(false);
  const [activeYear, setActiveYear] = useState<string | undefined>(undefined);
  const [scrollTarget, setScrollTarget] = useState<JumpTarget | null>(null);
  const jumpToken = useRef(0);
  const root = useRef<HTMLDivElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const centred = useRef(new Set<string>());
  // After a jump the rail keeps the jumped-to year until the user scrolls by hand.
  const pinned = useRef(false);

  useEffect(() => {
    void Promise.allSettled([fetchBuckets(), fetchEntries(true)]).then(() => setLoaded(true));
  }, []);

  // While a jump loads page after page, the line keeps what it shows and is drawn once the target is there.
  const [jumping, setJumping] = useState(false);
  const frozen = useRef<EntrySummary[]>(s.entries);
  if (!jumping) frozen.current = s.entries;
  const shown = frozen.current;
  const hidden = useLetterGuard(useSameLetters(shown));
  const [line] = useState(createLineWindow);
  const groups = useMemo(() => buildGroups(shown, s.granularity, now, s.hasMore), [shown, s.granularity, now, s.hasMore]);
  const viewKey = `${s.granularity}/${s.dimension}`;
  const onOpen = useCallback((entry: EntrySummary) => navigate(entryPath(entry)), [navigate]);

  const corrected = useCorrectedYears(s.buckets, s.hasMore, s.dimension, s.tzOffsetMinutes);
  const currentYear = new Date(now).getFullYear();
  const railItems: JumpNavItem[] = useMemo(() => {
    const years = new Set(groups.map((g) => yearOfKey(g.key)));
    if (s.hasMore && corrected) for (const [year, count] of corrected) if (count > 0) years.add(year);
    return [...years].sort((a, b) => b - a).map((year) => ({
      key: String(year),
      label: String(year),
      ariaLabel: `跳到 ${year} 年`,
      tone: year > currentYear ? ("future" as const) : undefined,
    }));
  }, [groups, corrected, s.hasMore, currentYear]);

  const scroller = () => root.current?.closest<HTMLElement>(".tw-page__scroll") ?? null;

  // The active year: the top-most group section in the band from 80 px below the top to 60 % above the bottom.
  useEffect(() => {
    const container = scroller();
    if (!container) return;
    let frame = 0;
    const update = () => {
      frame = 0;
      if (pinned.current) return;
      const box = container.getBoundingClientRect();
      const top = box.top + 80;
      const bottom = box.bottom - box.height * 0.6;
      const section = firstBelow(container.querySelectorAll<HTMLElement>("section.tw-tl-group"), top);
      if (section && section.getBoundingClientRect().top < Math.max(bottom, top + 1)) {
        setActiveYear(section.id.slice("timeline-".length, "timeline-".length + 4));
      }
    };
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(update);
    };
    const unpin = () => {
      pinned.current = false;
    };
    const byHand = ["wheel", "touchstart", "keydown", "pointerdown"] as const;
    container.addEventListener("scroll", onScroll, { passive: true });
    for (const name of byHand) container.addEventListener(name, unpin, { passive: true });
    update();
    return () => {
      container.removeEventListener("scroll", onScroll);
      for (const name of byHand) container.removeEventListener(name, unpin);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [loaded && groups.length > 0]); // eslint-disable-line react-hooks/exhaustive-deps

  // A jump loads page after page until its target is among the loaded entries, then scrolls once it is drawn.
  const jump = useCallback(async (target: JumpTarget) => {
    const token = ++jumpToken.current;
    setScrollTarget(null);
    setJumping(true);
    try {
      if (await loadUntil(target, token)) setScrollTarget(target);
    } finally {
      if (token === jumpToken.current) setJumping(false);
    }
  }, []);

  /** Loads pages until the target is among the loaded entries; false when it gave up or was cancelled. */
  const loadUntil = async (target: JumpTarget, token: number): Promise<boolean> => {
    const holds = (entries: readonly EntrySummary[]) => target.kind === "year"
      ? entries.some((e) => entryDay(e).year === target.year)
      : entries.some((e) => e.occurredAt <= Date.now());
    let scanned = 0;
    let found = false;
    for (;;) {
      if (token !== jumpToken.current) return false;
      const st = timelineStore.getState();
      if (target.kind === "year") {
        for (; scanned < st.entries.length && !found; scanned += 1) found = entryDay(st.entries[scanned]!).year === target.year;
      } else {
        found = st.entries.length > 0 && (!st.hasMore || st.entries.some((e) => e.occurredAt <= Date.now()));
      }
      if (found) return true;
      if (!st.hasMore || st.error) return false;
      try {
        if (st.isLoadingEntries) {
          await new Promise<void>((resolve) => {
            const stop = timelineStore.subscribe((next) => {
              if (!next.isLoadingEntries) {
                stop();
                resolve();
              }
            });
          });
        } else {
          await loadMoreEntriesUntil(holds, () => token === jumpToken.current);
        }
      } catch {
        return false;
      }
    }
  };

  const cancelJump = () => {
    jumpToken.current += 1;
    setJumping(false);
    setScrollTarget(null);
  };

  useLayoutEffect(() => {
    if (!scrollTarget) return;
    const container = scroller();
    let element: HTMLElement | null = null;
    if (scrollTarget.kind === "marker") element = document.getElementById(MARKER_ID);
    else element = container?.querySelector<HTMLElement>(`section[id^="timeline-${String(scrollTarget.year).padStart(4, "0")}"]`) ?? null;
    if (!element || !container) return;
    setScrollTarget(null);
    const token = jumpToken.current;
    pinned.current = true;
    holdInPlace(container, element, scrollTarget.kind === "marker" ? "center" : "start", !reduceMotion,
      () => pinned.current && token === jumpToken.current);
    const focusable = scrollTarget.kind === "marker" ? element : element.querySelector<HTMLElement>("h2");
    if (focusable) {
      focusable.tabIndex = -1;
      focusable.focus({ preventScroll: true });
    }
    if (scrollTarget.kind === "year") setActiveYear(String(scrollTarget.year));
    else setActiveYear(String(new Date(Date.now()).getFullYear()));
  }, [scrollTarget, groups, reduceMotion]);

  // First view: the marker to the centre once per view.
  useLayoutEffect(() => {
    // Only once the line itself is drawn (the first page may come before the buckets, while the skeleton still shows).
    if (!loaded || groups.length === 0 || shown !== s.entries || centred.current.has(viewKey)) return;
    centred.current.add(viewKey);
    const marker = document.getElementById(MARKER_ID);
    if (marker) scrollWithin(scroller(), marker, "center");
  }, [loaded, groups, viewKey, shown, s.entries]);

  // The end of the line loads the next page as it comes within 320 px of the visible area.
  useEffect(() => {
    const node = endRef.current;
    const container = scroller();
    if (!node || !container || jumping || !s.hasMore || s.isLoadingEntries || s.error) return;
    const observer = new IntersectionObserver(
      (items) => {
        if (items.some((i) => i.isIntersecting)) void loadMoreEntries().catch(() => undefined);
      },
      { root: container, rootMargin: `${END_MARGIN_PX}px 0px` },
    );
    observer.observe(node);
    return () => observer.disconnect();
  }, [jumping, s.hasMore, s.isLoadingEntries, s.error, s.entries.length]); // eslint-disable-line react-hooks/exhaustive-deps

  const shownNothing = s.entries.length === 0;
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
        action={<Button onClick={() => void Promise.allSettled([fetchBuckets(), fetchEntries(true)])}>重新加载</Button>} />
    );
  } else if (shownNothing) {
    const [title, text] = EMPTY_TEXTS[s.dimension];
    body = <EmptyState icon={Waypoints} title={title} description={text} dimension={s.dimension === "all" ? undefined : s.dimension} />;
  } else {
    body = (
      <div className="tw-timeline-layout">
        <div className="tw-timeline-rail">
          <JumpNav aria-label="按年份跳转" items={railItems} active={activeYear}
            onJump={(key) => void jump({ kind: "year", year: Number(key) })} />
        </div>
        <div className="tw-timeline-line">
          <LineWindowContext.Provider value={line}>
            {groups.map((group) => (
              <MemoGroup key={group.key} group={group} granularity={s.granularity} now={now} hidden={hidden} onOpen={onOpen} />
            ))}
          </LineWindowContext.Provider>
          <div ref={endRef} className="tw-timeline-end" data-timeline-end="">
            {s.error ? (
              <>
                <p>更早的记录没能加载。</p>
                <Button onClick={() => void loadMoreEntries().catch(() => undefined)}>重试</Button>
              </>
            ) : s.hasMore ? (
              <Button variant="plain" loading={s.isLoadingEntries} onClick={() => void loadMoreEntries().catch(() => undefined)}>加载更早的记录</Button>
            ) : (
              <p>时间线的起点</p>
            )}
          </div>
        </div>
      </div>
    );
  }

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
        <p className="tw-timeline-sr" role="status">
          {s.isLoadingEntries && !shownNothing ? "正在加载更早的记录" : `已显示 ${s.entries.length} 条时间线记录${s.hasMore ? "" : "，已全部加载"}`}
        </p>
      </div>
    </PageFrame>
  );
}
