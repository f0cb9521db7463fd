// Titles and dates as pages show them.
import { useEffect, useState } from "react";
import type { Entry, EntrySummary } from "../types";
import { entrySummaryText } from "./letters";
import { kindLabel, moodOf } from "./labels";

type AnyEntry = EntrySummary | Entry;

const DAY_MS = 86400000;
const TITLE_LIMIT = 40;

/** The title a page shows for an entry, never empty. */
export function entryDisplayTitle(entry: AnyEntry, now: number = Date.now()): string {
  const title = (entry.title ?? "").trim();
  if (title) return title;
  const mood = entry.kind === "mood" ? moodOf(entry.mood) : undefined;
  if (mood) return `心情：${mood.label}`;
  if (entry.kind === "journal" && entry.localDate) return `日记 · ${entry.localDate}`;
  if (entry.kind !== "letter") {
    const line = entrySummaryText(entry, now).trim().split(/\r?\n/)[0]?.trim() ?? "";
    if (line) {
      const chars = Array.from(line);
      return chars.length > TITLE_LIMIT ? `${chars.slice(0, TITLE_LIMIT).join("")}…` : line;
    }
  }
  return `未命名的${kindLabel(entry.kind)}`;
}

export interface CalendarDay {
  year: number;
  month: number;
  day: number;
}

function utcDay(ms: number): CalendarDay {
  const d = new Date(ms);
  return { year: d.getUTCFullYear(), month: d.getUTCMonth() + 1, day: d.getUTCDate() };
}

function localDay(ms: number): CalendarDay {
  const d = new Date(ms);
  return { year: d.getFullYear(), month: d.getMonth() + 1, day: d.getDate() };
}

function validDayPin(pin: unknown, occurredAt: number): pin is [number, number] {
  if (!Array.isArray(pin) || pin[0] !== occurredAt) return false;
  const second = pin[1];
  return (
    typeof second === "number" &&
    Number.isInteger(second) &&
    second % DAY_MS === 0 &&
    Math.abs(second - occurredAt) < DAY_MS
  );
}

/** The calendar day an entry belongs to (a journal's date, a past entry's pinned day, else local). */
export function entryDay(entry: AnyEntry): CalendarDay {
  if (entry.kind === "journal" && entry.localDate) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(entry.localDate);
    if (m) return { year: Number(m[1]), month: Number(m[2]), day: Number(m[3]) };
  }
  if (entry.dimension === "past" && entry.occurredPrecision !== "minute") {
    const pin = (entry.meta as Record<string, unknown> | undefined)?.["past.occurredDay"];
    if (validDayPin(pin, entry.occurredAt)) return utcDay(pin[1]);
    if (entry.occurredAt % DAY_MS === 0) return utcDay(entry.occurredAt);
  }
  return localDay(entry.occurredAt);
}

const WEEKDAYS = ["周日", "周一", "周二", "周三", "周四", "周五", "周六"];

/** The weekday of a calendar day. */
export function weekdayLabel(day: CalendarDay): string {
  return WEEKDAYS[new Date(day.year, day.month - 1, day.day).getDay()] ?? "";
}

/** "M月D日", with "Y年" in front when withYear (local day). */
export function formatMonthDay(ms: number, withYear = false): string {
  const d = localDay(ms);
  return `${withYear ? `${d.year}年` : ""}${d.month}月${d.day}日`;
}

/** An entry's date at its precision. */
export function formatEntryDate(entry: AnyEntry, withYear = true): string {
  const d = entryDay(entry);
  if (entry.occurredPrecision === "year") return `${d.year}年`;
  if (entry.occurredPrecision === "month") return withYear ? `${d.year}年${d.month}月` : `${d.month}月`;
  return `${withYear ? `${d.year}年` : ""}${d.month}月${d.day}日`;
}

function localMidnight(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Calendar days until a letter opens. */
export function unlockCountdown(unlockAt: number, now: number = Date.now()): string {
  const days = Math.round((localMidnight(unlockAt) - localMidnight(now)) / DAY_MS);
  if (days <= 0) return "今天启封";
  if (days === 1) return "明天启封";
  return `还有 ${days} 天启封`;
}

/** The current time, refreshed every interval, on window focus and when the page becomes visible. */
export function useNow(interval = 30000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const tick = () => setNow(Date.now());
    const timer = setInterval(tick, interval);
    const onVisible = () => {
      if (document.visibilityState === "visible") tick();
    };
    window.addEventListener("focus", tick);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", tick);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [interval]);
  return now;
}
