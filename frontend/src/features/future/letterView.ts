// What a letter row or the letter page shows, by phase, and the texts of the
// phases: labels, countdowns, captions and dates. A phase with content holds
// the guarded entry; the others only its frame (id, title, unlock time).
import { isLetterLocked } from "../../api/libraryApi";
import type { Entry, EntrySummary } from "../../api/types";

type AnyEntry = EntrySummary | Entry;

export interface LetterFrame {
  id: string;
  title: string;
  unlockAt: number | null;
}

export type LetterView<E extends AnyEntry = AnyEntry> =
  | ({ phase: "loading" | "unavailable" | "sealed" | "verifying" } & LetterFrame)
  | { phase: "draft" | "available" | "opened"; entry: E };

export type LetterPhase = LetterView["phase"];

export function frameOf(view: LetterView): LetterFrame {
  if ("entry" in view) return { id: view.entry.id, title: view.entry.title, unlockAt: view.entry.unlockAt };
  return { id: view.id, title: view.title, unlockAt: view.unlockAt };
}

/** The view of an entry of kind "letter" at `now`. */
export function letterViewOf<E extends AnyEntry>(entry: E, now: number = Date.now()): LetterView<E> {
  if (entry.kind !== "letter") throw new Error("Expected a letter");
  const frame = { id: entry.id, title: entry.title, unlockAt: entry.unlockAt };
  if (isLetterLocked(entry, now) || (entry.deletedAt != null && entry.status === "sealed")) return { phase: "sealed", ...frame };
  if (entry.deletedAt != null) return { phase: "unavailable", ...frame };
  if (entry.status !== "sealed") return { phase: "draft", entry };
  if (entry.openedAt == null) return { phase: "available", entry };
  return { phase: "opened", entry };
}

/** The view without content: "verifying" once something was shown, else "loading". */
export function withoutContent(view: LetterView | null, fallback: LetterFrame): LetterView {
  if (!view || view.phase === "loading") return { phase: "loading", ...(view ? frameOf(view) : fallback) };
  return { phase: "verifying", ...frameOf(view) };
}

export const PHASE_LABEL: Record<LetterPhase, string> = {
  loading: "封存中",
  unavailable: "封存中",
  draft: "草稿",
  sealed: "封存中",
  verifying: "封存中",
  available: "可以拆开了",
  opened: "已拆开",
};

export const PHASE_SUBTITLE: Partial<Record<LetterPhase, string>> = {
  draft: "草稿 · 自动保存",
  sealed: "封存中",
  verifying: "封存中",
  available: "可以拆开了",
  opened: "已拆开",
};

export const letterTitle = (title: string | null | undefined) => title?.trim() || "未命名的信";

const longDate = new Intl.DateTimeFormat("zh-CN", { year: "numeric", month: "long", day: "numeric" });

/** "2027年12月12日" in local time. */
export function formatFutureDate(ms: number): string {
  return longDate.format(new Date(ms));
}

const DAY_MS = 86400000;

function localDateParts(ms: number): [number, number, number] {
  const d = new Date(ms);
  return [d.getFullYear(), d.getMonth(), d.getDate()];
}

function localMidnightOf(ms: number): number {
  const [y, m, d] = localDateParts(ms);
  return new Date(y, m, d).getTime();
}

/** Calendar days from the local date of `from` to that of `to` (on UTC midnights, so DST never bends it). */
export function calendarDaysBetween(from: number, to: number): number {
  const [y1, m1, d1] = localDateParts(from);
  const [y2, m2, d2] = localDateParts(to);
  return Math.round((Date.UTC(y2, m2, d2) - Date.UTC(y1, m1, d1)) / DAY_MS);
}

const HOUR_MS = 3600000;

/** The countdown to an unlock time `unlockAt` seen at `now`: in days, or in hours once less than a day is left. */
export function letterCountdown(unlockAt: number, now: number = Date.now()): string {
  if (unlockAt <= now) return "可以拆开了";
  const days = calendarDaysBetween(now, unlockAt);
  if (days === 1 && unlockAt === localMidnightOf(unlockAt)) return "今晚 0 点后可以拆开";
  const left = unlockAt - now;
  // A letter sealed for a few minutes is not a day away.
  if (left < HOUR_MS) return "还有不到 1 小时";
  if (left < DAY_MS) return `还有 ${Math.floor(left / HOUR_MS)} 小时`;
  return `还有 ${Math.max(1, days)} 天`;
}

/** "YYYY-MM-DD" of a time in local time. */
export function localDayOf(ms: number): string {
  const [y, m, d] = localDateParts(ms);
  return `${String(y).padStart(4, "0")}-${String(m + 1).padStart(2, "0")}-${String(d).padStart(2, "0")}`;
}

/** The local day after the one of `now`. */
export function tomorrowOf(now: number = Date.now()): string {
  const [y, m, d] = localDateParts(now);
  return localDayOf(new Date(y, m, d + 1).getTime());
}

/** The same date one year after the local day of `now`. */
export function oneYearFrom(now: number = Date.now()): string {
  const [y, m, d] = localDateParts(now);
  return localDayOf(new Date(y + 1, m, d).getTime());
}

/** The local midnight of an opening day "YYYY-MM-DD"; a date that does not map back to itself is refused. */
export function openingDayTime(day: string): number {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  const fail = () => Object.assign(new Error("Opening day must be a calendar date"), { code: "INVALID_INPUT" });
  if (!match) throw fail();
  const time = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3])).getTime();
  if (!Number.isFinite(time) || localDayOf(time) !== day) throw fail();
  return time;
}

/** The caption of a letter row. */
export function letterCaption(view: LetterView, now: number = Date.now()): string {
  switch (view.phase) {
    case "sealed":
    case "verifying":
    case "loading":
      return view.unlockAt != null ? `${letterCountdown(view.unlockAt, now)} · ${formatFutureDate(view.unlockAt)} 开启` : "封存中";
    case "unavailable":
      return "封存中";
    case "available":
      return "到开信的日子了，去拆开它吧";
    case "opened":
      return view.entry.openedAt != null ? `拆开于 ${formatFutureDate(view.entry.openedAt)}` : "已拆开";
    case "draft":
      return view.entry.unlockAt != null ? `草稿 · 打算 ${formatFutureDate(view.entry.unlockAt)} 开启` : "草稿 · 还没封存";
  }
}
