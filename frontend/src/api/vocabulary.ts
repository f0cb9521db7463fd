// The small vocabulary the front end shares with the back end.
import type { Dimension, Kind } from "./types";

export const CONTRACT_VERSION = "1.6.0";

export const DIMENSIONS: readonly Dimension[] = ["past", "present", "future"];

export const KINDS_BY_DIMENSION: Readonly<Record<Dimension, readonly Kind[]>> = {
  past: ["experience", "memory", "decision", "reflection", "review"],
  present: ["journal", "mood", "thought", "moment"],
  future: ["dream", "goal", "letter"],
};

export const ALL_KINDS: readonly Kind[] = DIMENSIONS.flatMap((d) => KINDS_BY_DIMENSION[d]);

export function isKind(value: unknown): value is Kind {
  return typeof value === "string" && (ALL_KINDS as readonly string[]).includes(value);
}

export function dimensionOfKind(kind: Kind): Dimension {
  const found = DIMENSIONS.find((d) => KINDS_BY_DIMENSION[d].includes(kind));
  if (found === undefined) throw new TypeError(`unknown kind: ${String(kind)}`);
  return found;
}

/** The kind a parent must have, per child kind; other kinds take no parent. */
export const PARENT_KINDS: Readonly<Partial<Record<Kind, Kind>>> = {
  goal: "dream",
  mood: "journal",
  reflection: "letter",
};

export const ATTACHMENT_MAX_BYTES = 52428800;

const two = (n: number) => String(n).padStart(2, "0");

/** The local calendar date "YYYY-MM-DD" of a time in ms (now by default). */
export function localDateOf(ms: number = Date.now()): string {
  const d = new Date(ms);
  return `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** Local midnight of a "YYYY-MM-DD" text in ms; days and months beyond the calendar roll over. */
export function parseLocalDate(text: string): number {
  const match = typeof text === "string" ? /^(\d{4})-(\d{2})-(\d{2})$/.exec(text) : null;
  if (match === null) throw { code: "INVALID_INPUT", message: `bad local date: ${String(text)}` };
  const d = new Date(0);
  d.setFullYear(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}
