// The rail's years and the letters the line shows: hooks of the timeline page that follow what is loaded.
import { useEffect, useMemo, useRef } from "react";
import type { JumpNavItem } from "../../components";
import type { EntrySummary, TimelineBucket } from "../../api/types";
import { setRailYears, type DimensionChoice, type TimelineState } from "./timelineStore";
import { correctedYears, type TimelineGroupData } from "./timelineGroups";

/**
 * The rail's years: corrected bucket counts for the buckets they were computed for. The store keeps them, so a
 * later visit whose buckets answered the same counts reads nothing around the year boundaries again (a read per
 * boundary, each as long as the journal is dense there).
 */
function useCorrectedYears(buckets: TimelineBucket[], known: TimelineState["railYears"], hasMore: boolean,
  dimension: DimensionChoice, tz: number) {
  const years = known && known.buckets === buckets ? known.years : null;
  const missing = years === null;
  useEffect(() => {
    if (!hasMore || buckets.length === 0 || !missing) return;
    let stopped = false;
    correctedYears(buckets, dimension, tz, () => stopped).then(
      (counted) => {
        if (!stopped) setRailYears(buckets, counted);
      },
      () => undefined,
    );
    return () => {
      stopped = true;
    };
  }, [buckets, missing, hasMore, dimension, tz]);
  return years;
}

/**
 * The letters among the entries, as the same list while they stay the same letters, so a page of other entries
 * does not make the guard check every loaded letter again.
 */
export function useSameLetters(entries: readonly EntrySummary[]): EntrySummary[] {
  const kept = useRef<EntrySummary[]>([]);
  return useMemo(() => {
    const letters = entries.filter((e) => e.kind === "letter");
    const before = kept.current;
    if (letters.length !== before.length || letters.some((l, i) => l !== before[i])) kept.current = letters;
    return kept.current;
  }, [entries]);
}

/**
 * The rail: the years of the drawn groups and, while entries are missing, the years the buckets know of (their
 * counts moved to calendar years), newest first; future years in the future's tone.
 */
export function useRailItems(groups: readonly TimelineGroupData[], buckets: TimelineBucket[], railYears: TimelineState["railYears"],
  missing: boolean, dimension: DimensionChoice, tz: number, now: number): JumpNavItem[] {
  const corrected = useCorrectedYears(buckets, railYears, missing, dimension, tz);
  const currentYear = new Date(now).getFullYear();
  return useMemo(() => {
    const years = new Set(groups.map((g) => Number(g.key.slice(0, 4))));
    if (missing && corrected) for (const [year, count] of corrected) if (count > 0) years.add(year);
    return [...years].sort((a, b) => b - a).map((year) => ({
      key: String(year),
      label: String(year),
      ariaLabel: `跳到 ${year} 年`,
      tone: year > currentYear ? ("future" as const) : undefined,
    }));
  }, [groups, corrected, missing, currentYear]);
}
