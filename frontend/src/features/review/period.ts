// Review periods in local time: a week from Monday to Sunday, a calendar month or a calendar year, with the
// label, the default title and the name the page shows for each.
import { formatMonthDay, UserError } from "../../api/libraryApi";

export type Period = "week" | "month" | "year";
export const PERIODS: readonly Period[] = ["week", "month", "year"];

export interface PeriodRange {
  period: Period;
  /** The local date the period starts on, "YYYY-MM-DD". */
  periodStart: string;
  /** Local midnight of the first day. */
  from: number;
  /** Local midnight of the next period's first day, minus 1 ms. */
  to: number;
}

export const PERIOD_NAMES: Record<Period, string> = { week: "周", month: "月", year: "年" };

export const BAD_DATES = "Review dates must be valid calendar dates";

function badDates(): UserError {
  return new UserError("INVALID_INPUT", BAD_DATES);
}

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

export function localDateText(d: Date): string {
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// "YYYY-MM-DD", optionally followed by "T" and a time of that day ("HH:MM", "HH:MM:SS" or with milliseconds).
const DATE_TEXT = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?)?$/;

/** The local moment a time or a date text stands for; an impossible date or time fails. */
export function localMoment(at: number | string): Date {
  if (typeof at === "number") {
    if (!Number.isFinite(at)) throw badDates();
    const d = new Date(at);
    if (Number.isNaN(d.getTime())) throw badDates();
    return d;
  }
  const m = DATE_TEXT.exec(at);
  if (!m) throw badDates();
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map((x) => (x === undefined ? 0 : Number(x))) as number[];
  const milli = m[7] === undefined ? 0 : Number(m[7].padEnd(3, "0"));
  if (hour! > 23 || minute! > 59 || second! > 59) throw badDates();
  const d = new Date(2000, 0, 1, hour, minute, second, milli);
  d.setFullYear(year!, month! - 1, day!); // years below 100 too, which the Date constructor would move to 19xx
  // 30 February silently becomes 2 March: the date must read back as written.
  if (d.getFullYear() !== year || d.getMonth() !== month! - 1 || d.getDate() !== day) throw badDates();
  return d;
}

/** Local midnight of a day; overflowing months and days roll over as the calendar does. */
function midnight(year: number, monthIndex: number, day: number): Date {
  const d = new Date(2000, 0, 1);
  d.setFullYear(year, monthIndex, day);
  return d;
}

function startOf(period: Period, d: Date): Date {
  if (period === "year") return midnight(d.getFullYear(), 0, 1);
  if (period === "month") return midnight(d.getFullYear(), d.getMonth(), 1);
  // Monday: the date minus (weekday + 6) mod 7 days, so a Sunday belongs to the week that began six days earlier.
  return midnight(d.getFullYear(), d.getMonth(), d.getDate() - ((d.getDay() + 6) % 7));
}

function nextStart(period: Period, start: Date): Date {
  if (period === "year") return midnight(start.getFullYear() + 1, 0, 1);
  if (period === "month") return midnight(start.getFullYear(), start.getMonth() + 1, 1);
  return midnight(start.getFullYear(), start.getMonth(), start.getDate() + 7);
}

/** The period of kind `period` that contains the local moment `at`. */
export function periodRange(period: Period, at: number | string): PeriodRange {
  if (!PERIODS.includes(period)) throw badDates();
  const start = startOf(period, localMoment(at));
  const from = start.getTime();
  const to = nextStart(period, start).getTime() - 1;
  if (!Number.isFinite(from) || !Number.isFinite(to) || from > to) throw badDates();
  return { period, periodStart: localDateText(start), from, to };
}

export const rangeContains = (range: PeriodRange, at: number) => range.from <= at && at <= range.to;
export const previousRange = (range: PeriodRange) => periodRange(range.period, range.from - 1);
export const nextRange = (range: PeriodRange) => periodRange(range.period, range.to + 1);

/** "2026年", "2026年6月", or "2026年6月29日 – 7月5日" (the last day with its year only when the year changes). */
export function rangeLabel(range: PeriodRange): string {
  const first = new Date(range.from);
  if (range.period === "year") return `${first.getFullYear()}年`;
  if (range.period === "month") return `${first.getFullYear()}年${first.getMonth() + 1}月`;
  const last = new Date(range.to);
  return `${formatMonthDay(range.from, true)} – ${formatMonthDay(range.to, last.getFullYear() !== first.getFullYear())}`;
}

/** The title a review gets when the user gives none: "2026年度回顾", "2026年6月回顾", "<week label> 周回顾". */
export function defaultReviewTitle(range: PeriodRange): string {
  // The year's label already ends in 年, and a year review reads "2026年度回顾", not "2026年年度回顾".
  if (range.period === "year") return `${new Date(range.from).getFullYear()}年度回顾`;
  if (range.period === "month") return `${rangeLabel(range)}回顾`;
  return `${rangeLabel(range)} 周回顾`;
}

/** The key of a period's draft: "<period>:<periodStart>". */
export const periodKey = (range: Pick<PeriodRange, "period" | "periodStart">) => `${range.period}:${range.periodStart}`;

export function isPeriod(value: unknown): value is Period {
  return typeof value === "string" && (PERIODS as readonly string[]).includes(value);
}
