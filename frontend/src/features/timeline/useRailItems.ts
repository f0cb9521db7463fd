// The rail's years and the letters the line shows: hooks of the timeline page that follow what is loaded.
import { useEffect, useMemo, useRef, useState } from "react";
import type { JumpNavItem } from "../../components";
import type { EntrySummary, TimelineBucket } from "../../api/types";
import type { DimensionChoice } from "./timelineStore";
import { correctedYears, type TimelineGroupData } from "./timelineGroups";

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
export function useRailItems(groups: readonly TimelineGroupData[], buckets: TimelineBucket[], missing: boolean,
  dimension: DimensionChoice, tz: number, now: number): JumpNavItem[] {
  const corrected = useCorrectedYears(buckets, missing, dimension, tz);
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
