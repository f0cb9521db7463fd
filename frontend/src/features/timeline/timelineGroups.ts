// The timeline's groups, built from the loaded entries by calendar day, and the years of the jump rail, whose
// bucket counts are moved to calendar years where the time-zone offset of the buckets put an entry elsewhere.
import { entryDay, listEntries } from "../../api/libraryApi";
import type { Dimension, EntrySummary, TimelineBucket } from "../../api/types";
import type { DimensionChoice, Granularity } from "./timelineStore";

export const DIMENSION_ORDER: readonly Dimension[] = ["past", "present", "future"];

export interface TimelineGroupData {
  key: string;
  entries: EntrySummary[];
  counts: Record<Dimension, number>;
  partial: boolean;
  hasNow: boolean;
  future: boolean;
}

const pad = (n: number, width: number) => String(n).padStart(width, "0");

export function dayKey(day: { year: number; month: number }, granularity: Granularity): string {
  return granularity === "year" ? pad(day.year, 4) : `${pad(day.year, 4)}-${pad(day.month, 2)}`;
}

export function todayKey(now: number, granularity: Granularity): string {
  const d = new Date(now);
  return dayKey({ year: d.getFullYear(), month: d.getMonth() + 1 }, granularity);
}

const dimensionOf = (e: EntrySummary): Dimension =>
  e.dimension === "past" || e.dimension === "present" ? e.dimension : "future";

/** What lies beyond a run of loaded entries: whether entries are missing below and above it, and whether the run
 * is the line's head (which holds the "today" marker once it reaches now or its end). */
export interface RunEnds {
  olderMissing: boolean;
  newerMissing?: boolean;
  head?: boolean;
}

/**
 * Groups a run of entries (newest first) by the key of each entry's calendar day, newest first; a group at an end
 * where entries are missing is partial.
 */
export function buildGroups(entries: readonly EntrySummary[], granularity: Granularity, now: number, ends: RunEnds): TimelineGroupData[] {
  const today = todayKey(now, granularity);
  const byKey = new Map<string, TimelineGroupData>();
  const groupOf = (key: string) => {
    let group = byKey.get(key);
    if (!group) {
      group = { key, entries: [], counts: { past: 0, present: 0, future: 0 }, partial: false, hasNow: false, future: key > today };
      byKey.set(key, group);
    }
    return group;
  };
  let reachedNow = false;
  for (const entry of entries) {
    const group = groupOf(dayKey(entryDay(entry), granularity));
    group.entries.push(entry);
    group.counts[dimensionOf(entry)] += 1;
    if (entry.occurredAt <= now) reachedNow = true;
  }
  if ((ends.head ?? true) && entries.length > 0 && (!ends.olderMissing || reachedNow)) groupOf(today).hasNow = true;
  const groups = [...byKey.values()].sort((a, b) => (a.key < b.key ? 1 : a.key > b.key ? -1 : 0));
  for (const group of groups) group.entries.sort((a, b) => b.occurredAt - a.occurredAt);
  const oldest = groups[groups.length - 1];
  if (ends.olderMissing && oldest) oldest.partial = true;
  if (ends.newerMissing && groups[0]) groups[0].partial = true;
  return groups;
}

/** The dimension with the most entries in a group (past, present, future on a tie), or none when empty. */
export function dominantDimension(counts: Record<Dimension, number>): Dimension | undefined {
  let best: Dimension | undefined;
  for (const d of DIMENSION_ORDER) if (counts[d] > 0 && (best === undefined || counts[d] > counts[best])) best = d;
  return best;
}

const BOUNDARY_WINDOW_MS = 172800000;
const CORRECTION_PAGE = 200;

/** The year of a bucket time: the UTC calendar of t shifted by the offset. */
function bucketYear(t: number, tzOffsetMinutes: number): number {
  return new Date(t + tzOffsetMinutes * 60000).getUTCFullYear();
}

/** The first instant of a year's bucket range. */
function yearStart(year: number, tzOffsetMinutes: number): number {
  const d = new Date(0);
  d.setUTCFullYear(year, 0, 1);
  d.setUTCHours(0, 0, 0, 0);
  return d.getTime() - tzOffsetMinutes * 60000;
}

/** Bucket counts summed per year. */
export function bucketYears(buckets: readonly TimelineBucket[]): Map<number, number> {
  const years = new Map<number, number>();
  for (const b of buckets) {
    const year = Number(b.key.slice(0, 4));
    years.set(year, (years.get(year) ?? 0) + b.counts.past + b.counts.present + b.counts.future);
  }
  return years;
}

/**
 * Per-year counts of the buckets, moved to calendar years: around every year boundary the entries within two
 * days on either side are read, and each whose bucket year differs from its calendar-day year moves one count.
 * `cancelled` stops the work between reads (the answer is then thrown away by the caller).
 */
export async function correctedYears(
  buckets: readonly TimelineBucket[],
  dimension: DimensionChoice,
  tzOffsetMinutes: number,
  cancelled: () => boolean,
): Promise<Map<number, number>> {
  const years = bucketYears(buckets);
  const boundaries = new Set<number>();
  for (const year of years.keys()) {
    boundaries.add(yearStart(year, tzOffsetMinutes));
    boundaries.add(yearStart(year + 1, tzOffsetMinutes));
  }
  const seen = new Set<string>();
  for (const boundary of [...boundaries].sort((a, b) => a - b)) {
    let cursor: string | undefined;
    do {
      if (cancelled()) return years;
      const page = await listEntries({
        dimension: dimension === "all" ? undefined : dimension,
        from: boundary - BOUNDARY_WINDOW_MS,
        to: boundary + BOUNDARY_WINDOW_MS,
        order: "desc",
        limit: CORRECTION_PAGE,
        cursor,
      });
      for (const entry of page.items) {
        if (seen.has(entry.id)) continue;
        seen.add(entry.id);
        const from = bucketYear(entry.occurredAt, tzOffsetMinutes);
        const to = entryDay(entry).year;
        if (from === to) continue;
        years.set(from, (years.get(from) ?? 0) - 1);
        years.set(to, (years.get(to) ?? 0) + 1);
      }
      cursor = page.nextCursor ?? undefined;
    } while (cursor);
  }
  return years;
}
