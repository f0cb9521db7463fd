// The timeline's year or month groups as drawn: a group's caption of counts, its rows in chunks that the line
// window draws near the view, the "today" marker among them, and the card of each entry.
import { memo } from "react";
import { Lock } from "lucide-react";
import { Card, Icon, TimelineGroup, TimelineItem, TimelineMarker } from "../../components";
import { entryIcon } from "../../components/kindIcon";
import {
  dimensionMeta, entryDay, entryDisplayTitle, entrySummaryText, formatMonthDay, isLetterLocked, kindLabel,
  letterForView, unlockCountdown, weekdayLabel,
} from "../../api/libraryApi";
import type { Dimension, EntrySummary } from "../../api/types";
import type { Granularity } from "./timelineStore";
import { DIMENSION_ORDER, dominantDimension, type TimelineGroupData } from "./timelineGroups";
import { CHUNK_ROWS, GroupRows } from "./lineWindow";

export const MARKER_ID = "timeline-now";

/** The id of a group's section; a group cut by the gap has a second section below it, with `suffix`. */
export const groupId = (key: string, suffix = "") => `timeline-${key}${suffix}`;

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
  /** Suffix of the section's id (see groupId). */
  idSuffix?: string;
  /** The group grows at its top (the far part's first group): its chunks are counted from its end, so that
   * rows arriving above keep the chunks below as they were drawn. */
  growsUp?: boolean;
  granularity: Granularity;
  now: number;
  hidden: ReadonlySet<string>;
  onOpen: (entry: EntrySummary) => void;
}

function GroupView({ group, idSuffix = "", growsUp = false, granularity, now, hidden, onOpen }: GroupProps) {
  const label = granularity === "year" ? group.key : `${Number(group.key.slice(5, 7))}月`;
  const tone = group.future ? "future" : dominantDimension(group.counts);
  const count = group.entries.length;
  // The marker stands before the first entry at or before now, else at the end; its chunk is always drawn.
  const found = group.hasNow ? group.entries.findIndex((e) => e.occurredAt <= now) : -1;
  const markerAt = !group.hasNow ? -1 : found < 0 ? count : found;
  // Chunk i holds rows [starts[i], starts[i + 1]); counted from the end when the group grows at its top.
  const lead = growsUp && count % CHUNK_ROWS !== 0 ? count % CHUNK_ROWS : Math.min(CHUNK_ROWS, count);
  const starts = [0];
  for (let at = lead; at < count; at += CHUNK_ROWS) starts.push(at);
  starts.push(Math.max(count, 0));
  const chunks = Math.max(1, starts.length - 1);
  let markerChunk = -1;
  if (markerAt >= 0) {
    markerChunk = chunks - 1;
    for (let i = 0; i < chunks; i += 1) if (markerAt < starts[i + 1]!) {
      markerChunk = i;
      break;
    }
  }
  const drawChunk = (index: number) => () => {
    const from = starts[index]!;
    const rows = group.entries.slice(from, starts[index + 1]).map((entry) => {
      const planned = entry.occurredAt > now;
      return (
        <TimelineItem key={entry.id} dimension={entry.dimension} planned={planned} date={rowDate(entry, granularity)}
          dateCaption={rowCaption(entry, granularity, planned)}>
          <TimelineCard entry={entry} granularity={granularity} now={now} hidden={hidden} onOpen={onOpen} />
        </TimelineItem>
      );
    });
    if (index === markerChunk) {
      rows.splice(markerAt - from, 0,
        <TimelineMarker key={MARKER_ID} id={MARKER_ID} label="今天" date={granularity === "month" ? `${new Date(now).getDate()}日` : formatMonthDay(now)} />);
    }
    return rows;
  };
  return (
    <TimelineGroup id={groupId(group.key, idSuffix)} label={label} tone={tone} caption={<GroupCaption group={group} granularity={granularity} />}>
      <GroupRows zoom={granularity} chunks={Array.from({ length: chunks }, (_, index) => {
        const rows = (starts[index + 1] ?? 0) - (starts[index] ?? 0) + (index === markerChunk ? 1 : 0);
        const first = group.entries[starts[index]!]?.id ?? "";
        return { key: `${granularity}/${group.key}/${first}/${rows}`, rows, pinned: index === markerChunk, render: drawChunk(index) };
      })} />
    </TimelineGroup>
  );
}

// A group only grows at its ends, by pages of older or newer entries, so its size and ends tell whether it changed.
export const MemoGroup = memo(GroupView, (a, b) =>
  a.idSuffix === b.idSuffix && a.growsUp === b.growsUp && a.granularity === b.granularity && a.now === b.now && a.hidden === b.hidden && a.onOpen === b.onOpen &&
  a.group.key === b.group.key && a.group.entries.length === b.group.entries.length &&
  a.group.entries[0] === b.group.entries[0] && a.group.entries[a.group.entries.length - 1] === b.group.entries[b.group.entries.length - 1] &&
  a.group.partial === b.group.partial && a.group.hasNow === b.group.hasNow && a.group.future === b.group.future &&
  DIMENSION_ORDER.every((d) => a.group.counts[d] === b.group.counts[d]));

