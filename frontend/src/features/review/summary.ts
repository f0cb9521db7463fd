// What a period holds: counts by dimension, kind and mood, tags and stars, and the entries worth rereading.
import { entrySummaryText, entryDisplayTitle, isLetterLocked, UserError } from "../../api/libraryApi";
import type { Dimension, EntrySummary, JsonObject, JsonValue } from "../../api/types";
import type { Period, PeriodRange } from "./period";

export type MoodValue = 1 | 2 | 3 | 4 | 5;

export interface MoodSummary {
  counts: Record<MoodValue, number>;
  /** Rounded to two decimals; null without moods. */
  average: number | null;
  /** The most frequent mood, the lower value on a tie; null without moods. */
  dominant: MoodValue | null;
}

export interface PeriodSummary {
  period: Period;
  periodStart: string;
  from: number;
  to: number;
  totalCount: number;
  dimensionCounts: Record<Dimension, number>;
  kindCounts: Record<string, number>;
  moodSummary: MoodSummary;
  tagCounts: Record<string, number>;
  starredCount: number;
  entries: EntrySummary[];
}

const MOODS: readonly MoodValue[] = [1, 2, 3, 4, 5];

export function moodSummaryOf(entries: readonly EntrySummary[]): MoodSummary {
  const counts: Record<MoodValue, number> = { 1: 0, 2: 0, 3: 0, 4: 0, 5: 0 };
  let sum = 0;
  let n = 0;
  for (const e of entries) {
    const mood = e.mood;
    if (typeof mood !== "number" || !MOODS.includes(mood as MoodValue)) continue;
    counts[mood as MoodValue] += 1;
    sum += mood;
    n += 1;
  }
  if (n === 0) return { counts, average: null, dominant: null };
  let dominant: MoodValue = 1;
  for (const m of MOODS) if (counts[m] > counts[dominant]) dominant = m;
  return { counts, average: Math.round((sum / n) * 100) / 100, dominant };
}

/** The summary of `entries` (the whole period, oldest first) for `range`. */
export function buildSummary(range: PeriodRange, entries: readonly EntrySummary[], now: number = Date.now()): PeriodSummary {
  const dimensionCounts: Record<Dimension, number> = { past: 0, present: 0, future: 0 };
  const kindCounts: Record<string, number> = {};
  const tagCounts: Record<string, number> = {};
  let starredCount = 0;
  for (const e of entries) {
    if (e.dimension in dimensionCounts) dimensionCounts[e.dimension] += 1;
    kindCounts[e.kind] = (kindCounts[e.kind] ?? 0) + 1;
    if (e.starred) starredCount += 1;
    if (e.sealed || isLetterLocked(e, now)) continue;
    for (const tag of e.tags) {
      const key = tag.toLowerCase();
      tagCounts[key] = (tagCounts[key] ?? 0) + 1;
    }
  }
  return {
    period: range.period,
    periodStart: range.periodStart,
    from: range.from,
    to: range.to,
    totalCount: entries.length,
    dimensionCounts,
    kindCounts,
    moodSummary: moodSummaryOf(entries),
    tagCounts,
    starredCount,
    entries: [...entries],
  };
}

export const PICK_LIMIT = 4;
const DIMENSIONS: readonly Dimension[] = ["past", "present", "future"];

function newestFirst(a: EntrySummary, b: EntrySummary): number {
  return b.occurredAt - a.occurredAt || b.createdAt - a.createdAt || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0);
}

/**
 * Up to four entries worth rereading, newest first: for each dimension its newest starred entry, else its newest
 * one; then the other starred entries; then those with the longest summaries. Reviews are never picked, and a
 * mood at most once: check-ins look alike, so a second one would read as the same card again.
 */
export function pickEntries(entries: readonly EntrySummary[], now: number = Date.now()): EntrySummary[] {
  const pool = entries.filter((e) => e.kind !== "review").sort(newestFirst);
  const chosen: EntrySummary[] = [];
  const take = (e: EntrySummary | undefined) => {
    if (!e || chosen.length >= PICK_LIMIT || chosen.includes(e)) return;
    if (e.kind === "mood" && chosen.some((c) => c.kind === "mood")) return;
    chosen.push(e);
  };
  for (const dimension of DIMENSIONS) {
    const mine = pool.filter((e) => e.dimension === dimension);
    take(mine.find((e) => e.starred) ?? mine[0]);
  }
  for (const e of pool) if (e.starred) take(e);
  const lengths = new Map(pool.map((e) => [e, Array.from(entrySummaryText(e, now).trim()).length]));
  const byLength = pool.filter((e) => lengths.get(e)! > 0).sort((a, b) => lengths.get(b)! - lengths.get(a)! || newestFirst(a, b));
  for (const e of byLength) take(e);
  return chosen.sort(newestFirst);
}

/** The summary line a pick shows: its text when that says more than its title. */
export function pickSummary(entry: EntrySummary, now: number = Date.now()): string {
  const summary = entrySummaryText(entry, now).trim();
  return summary && summary !== entryDisplayTitle(entry, now) ? summary : "";
}

export const BAD_EXTENSIONS = "Review extensions require review-prefixed keys and JSON values";

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function isJson(value: unknown, path: Set<object>): boolean {
  if (value === null || typeof value === "string" || typeof value === "boolean") return true;
  if (typeof value === "number") return Number.isFinite(value);
  if (Array.isArray(value) || isPlainObject(value)) {
    if (path.has(value)) return false; // a cycle
    path.add(value);
    const ok = (Array.isArray(value) ? value : Object.values(value)).every((v) => isJson(v, path));
    path.delete(value);
    return ok;
  }
  return false;
}

/** The meta of a saved review: its period, and extensions whose keys begin with "review.". */
export function reviewMeta(period: Period, periodStart: string, extensions?: unknown): JsonObject {
  const meta: JsonObject = { period, periodStart };
  if (extensions === undefined) return meta;
  if (!isPlainObject(extensions)) throw new UserError("INVALID_INPUT", BAD_EXTENSIONS);
  for (const [key, value] of Object.entries(extensions)) {
    if (!key.startsWith("review.") || key.length <= "review.".length || !isJson(value, new Set())) {
      throw new UserError("INVALID_INPUT", BAD_EXTENSIONS);
    }
    meta[key] = value as JsonValue;
  }
  return meta;
}
