// Past entries keep the calendar date the user typed: a local midnight is pinned to the UTC midnight of the
// same date, so the journal read in another time zone still shows that date.
import type { EntrySummary, JsonObject, OccurredPrecision } from "../../api/types";

const DAY_MS = 86400000;
export type DatePrecision = "year" | "month" | "day";

export interface DateDraft {
  precision: DatePrecision;
  year: string;
  month: string;
  day: string;
}

export type DayPin = [number, number];

function isLocalMidnight(time: number): boolean {
  const d = new Date(time);
  return d.getHours() === 0 && d.getMinutes() === 0 && d.getSeconds() === 0 && d.getMilliseconds() === 0;
}

/** The pin of a time at a precision, or undefined. */
export function dayStamp(time: number, precision: OccurredPrecision = "day"): DayPin | undefined {
  if (precision === "minute" || !Number.isFinite(time) || !isLocalMidnight(time)) return undefined;
  const d = new Date(time);
  const year = d.getFullYear();
  if (year < 1900 || year > 2200) return undefined;
  return [time, Date.UTC(year, d.getMonth(), d.getDate())];
}

interface Ymd {
  year: number;
  month: number;
  day: number;
}

/** The calendar date of a time read with its pin. */
export function pinnedDate(time: number, pin: unknown, precision: OccurredPrecision = "day"): Ymd {
  const utc = (ms: number) => {
    const d = new Date(ms);
    return { year: d.getUTCFullYear(), month: d.getUTCMonth() + 1, day: d.getUTCDate() };
  };
  if (precision !== "minute") {
    if (Array.isArray(pin) && pin[0] === time && typeof pin[1] === "number" && Number.isInteger(pin[1]) &&
        pin[1] % DAY_MS === 0 && Math.abs(pin[1] - time) < DAY_MS) return utc(pin[1]);
    if (time % DAY_MS === 0) return utc(time);
  }
  const d = new Date(time);
  return { year: d.getFullYear(), month: d.getMonth() + 1, day: d.getDate() };
}

export function formatPastDate(time: number | null | undefined, precision: OccurredPrecision, pin?: unknown): string {
  if (typeof time !== "number" || !Number.isFinite(time)) return "";
  const d = pinnedDate(time, pin, precision);
  if (precision === "year") return `${d.year}年`;
  if (precision === "month") return `${d.year}年${d.month}月`;
  return `${d.year}年${d.month}月${d.day}日`;
}

/** "<start> — <end>", or the start alone when the end is missing or reads the same. */
export function formatPastRange(entry: Pick<EntrySummary, "occurredAt" | "occurredPrecision" | "endedAt" | "meta">): string {
  const meta = entry.meta as JsonObject;
  const start = formatPastDate(entry.occurredAt, entry.occurredPrecision, meta["past.occurredDay"]);
  const end = formatPastDate(entry.endedAt, entry.occurredPrecision, meta["past.endedDay"]);
  return end && end !== start ? `${start} — ${end}` : start;
}

const pad = (n: number) => String(n).padStart(2, "0");

export function dateDraftOf(time: number, precision: DatePrecision, pin?: unknown): DateDraft {
  const d = pinnedDate(time, pin, precision);
  return { precision, year: String(d.year), month: pad(d.month), day: pad(d.day) };
}

/** Local midnight of the draft's date, or null when it is not a valid date. */
export function dateDraftToTimestamp(draft: DateDraft): number | null {
  const isInt = (s: string) => /^\s*\d+\s*$/.test(s);
  if (!isInt(draft.year)) return null;
  const year = Number(draft.year);
  if (year < 1900 || year > 2200) return null;
  if (draft.precision === "year") return new Date(year, 0, 1).setFullYear(year, 0, 1);
  if (!isInt(draft.month)) return null;
  const month = Number(draft.month);
  if (month < 1 || month > 12) return null;
  if (draft.precision === "month") return new Date(year, month - 1, 1).setFullYear(year, month - 1, 1);
  if (!isInt(draft.day)) return null;
  const day = Number(draft.day);
  const last = new Date(year, month, 0).getDate();
  if (day < 1 || day > last) return null;
  return new Date(year, month - 1, day).setFullYear(year, month - 1, day);
}

/** Split at commas, full-width commas and white space; duplicates (any case) dropped, first spelling kept. */
export function parseTags(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const part of text.split(/[,，\s]+/)) {
    const t = part.trim();
    if (!t || seen.has(t.toLowerCase())) continue;
    seen.add(t.toLowerCase());
    out.push(t);
  }
  return out;
}
