// Reading a call's arguments the way the desktop program does: the bridge refuses a missing or mistyped
// text, boolean or JSON argument with its text; records are read strictly ("json: ..." on any fault).
import { argumentRefusal, badJson, describeJson, invalid } from "./errors";

export type Args = Record<string, unknown>;

function missing(command: string, key: string): string {
  return argumentRefusal(command, key, `command ${command} missing required key ${key}`);
}

/** A text argument: present and a string, else the bridge refuses the call. */
export function textArg(command: string, args: Args, key: string): string {
  if (!(key in args)) throw missing(command, key);
  const value = args[key];
  if (typeof value !== "string") throw argumentRefusal(command, key, `invalid type: ${describeJson(value)}, expected a string`);
  return value;
}

export function boolArg(command: string, args: Args, key: string): boolean {
  if (!(key in args)) throw missing(command, key);
  const value = args[key];
  if (typeof value !== "boolean") throw argumentRefusal(command, key, `invalid type: ${describeJson(value)}, expected a boolean`);
  return value;
}

/** A JSON argument: any value, null included, but present. */
export function jsonArg(command: string, args: Args, key: string): unknown {
  if (!(key in args)) throw missing(command, key);
  return args[key];
}

/** An optional JSON argument: a missing key reads as null. */
export const optionalJsonArg = (args: Args, key: string): unknown => (key in args ? args[key] : null);

export const isSafeInteger = (value: unknown): value is number =>
  typeof value === "number" && Number.isInteger(value) && Math.abs(value) <= Number.MAX_SAFE_INTEGER;

/** `expectedRevision`: a JSON number without fraction whose magnitude is at most 2^53 − 1. */
export function safeIntegerArg(value: unknown): number {
  if (!isSafeInteger(value)) throw invalid("expectedRevision must be a safe integer");
  return value;
}

/** An optional revision: absent or null means no check. */
export const optionalRevision = (value: unknown): number | null => (value === null || value === undefined ? null : safeIntegerArg(value));

/** A text converted from an optional JSON argument (the backup paths): anything else is a reader fault. */
export function jsonText(value: unknown): string {
  if (typeof value !== "string") throw badJson(`invalid type: ${describeJson(value)}, expected a string`);
  return value;
}

// ---- records --------------------------------------------------------------------------------------------

/** The JSON type a member must have. "int" is a JSON integer; "number" any number; "json" anything. */
export type FieldType = "string" | "int" | "number" | "bool" | "object" | "strings" | "json" | "revision";

export interface FieldSpec {
  key: string;
  type: FieldType;
  required?: boolean;
  /** Whether null is refused (a patch member that may be changed but not cleared by the reader itself). */
  noNull?: boolean;
}

export interface RecordSpec {
  name: string;
  fields: readonly FieldSpec[];
  /** How many values the array form takes: all of them, or up to all. */
  array?: "exact" | "atMost";
}

/** A read record: absent members are missing, members given as null are null. */
export type ReadRecord = Record<string, unknown>;

function typeOk(type: FieldType, value: unknown): boolean {
  switch (type) {
    case "string":
      return typeof value === "string";
    case "int":
      return typeof value === "number" && Number.isInteger(value);
    case "number":
      return typeof value === "number" && !Number.isNaN(value);
    case "bool":
      return typeof value === "boolean";
    case "object":
      return value !== null && typeof value === "object" && !Array.isArray(value);
    case "strings":
      return Array.isArray(value) && value.every((item) => typeof item === "string");
    default:
      return true;
  }
}

const EXPECTED: Record<FieldType, string> = {
  string: "a string",
  int: "i64",
  number: "f64",
  bool: "a boolean",
  object: "a map",
  strings: "a sequence of strings",
  json: "any value",
  revision: "a safe integer",
};

/** Reads a record strictly: unknown members, wrong types and missing required members are "json: ..." faults. */
export function readRecord(spec: RecordSpec, value: unknown): ReadRecord {
  const out: ReadRecord = {};
  let entries: [string, unknown][];
  if (Array.isArray(value)) {
    const n = spec.fields.length;
    const exact = (spec.array ?? "exact") === "exact";
    if (exact ? value.length !== n : value.length > n) {
      throw badJson(`invalid length ${value.length}, expected ${exact ? "" : "at most "}${n} elements in ${spec.name}`);
    }
    entries = value.map((item, i) => [spec.fields[i]!.key, item]);
  } else if (value !== null && typeof value === "object") {
    entries = Object.entries(value);
  } else {
    throw badJson(`invalid type: ${describeJson(value)}, expected ${spec.name}`);
  }
  for (const [key, item] of entries) {
    const field = spec.fields.find((f) => f.key === key);
    if (!field) {
      throw badJson(`unknown field \`${key}\`, expected one of ${spec.fields.map((f) => `\`${f.key}\``).join(", ")}`);
    }
    if (item === null) {
      if (field.noNull) throw badJson(`invalid type: null, expected ${EXPECTED[field.type]}`);
      out[key] = null;
      continue;
    }
    if (field.type === "revision") {
      if (!isSafeInteger(item)) throw badJson("expectedRevision must be a safe integer");
    } else if (!typeOk(field.type, item)) {
      throw badJson(`invalid type: ${describeJson(item)}, expected ${EXPECTED[field.type]}`);
    }
    out[key] = item;
  }
  for (const field of spec.fields) {
    if (field.required && (out[field.key] === undefined || out[field.key] === null)) {
      if (out[field.key] === null) throw badJson(`invalid type: null, expected ${EXPECTED[field.type]}`);
      throw badJson(`missing field \`${field.key}\``);
    }
  }
  return out;
}

/** A member that null or absence both leave unset. */
export function given<T>(record: ReadRecord, key: string): T | undefined {
  const value = record[key];
  return value === null || value === undefined ? undefined : (value as T);
}
