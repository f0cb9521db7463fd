// The entry commands of the imitation: create, read, the journal page of a day, update, lists with cursors,
// the timeline, the trash and opening letters.
import type { Entry, EntryPage, JsonObject, TimelineBucket } from "../types";
import { type Args, given, jsonArg, optionalJsonArg, readRecord, safeIntegerArg, textArg } from "./args";
import { conflict, fail, invalid, sealedError } from "./errors";
import {
  BODY_FORMATS, dimensionOf, isDimension, buildEntry, buildSummary, deriveLetterOccurrence, findEntry,
  isLocked, nextUpdatedAt, removeEntries, sealingInPast, statusOrDefault, untrashedEntry, validateEntry,
} from "./records";
import { type MockEntry, type MockState, type MockStore, sortedJson, uuidV7 } from "./state";
import { charCount, daysFromCivil, normalizeTagNames, parseLocalDate, plainText, tagKey } from "./text";

const CREATE_ENTRY_INPUT = {
  name: "struct CreateEntryInput",
  fields: [
    { key: "kind", type: "string", required: true }, { key: "title", type: "string" }, { key: "body", type: "string" },
    { key: "bodyFormat", type: "string" }, { key: "occurredAt", type: "int" }, { key: "occurredPrecision", type: "string" },
    { key: "endedAt", type: "int" }, { key: "mood", type: "int" }, { key: "status", type: "string" },
    { key: "unlockAt", type: "int" }, { key: "starred", type: "bool" }, { key: "parentId", type: "string" },
    { key: "meta", type: "object" }, { key: "tags", type: "strings" }, { key: "clientRequestId", type: "string" },
  ],
} as const;

const UPDATE_ENTRY_PATCH = {
  name: "struct UpdateEntryPatch",
  array: "atMost",
  fields: [
    { key: "title", type: "string" }, { key: "body", type: "string" }, { key: "bodyFormat", type: "string" },
    { key: "occurredAt", type: "int" }, { key: "occurredPrecision", type: "string" }, { key: "endedAt", type: "int" },
    { key: "mood", type: "int" }, { key: "status", type: "string" }, { key: "unlockAt", type: "int" },
    { key: "starred", type: "bool" }, { key: "parentId", type: "string" }, { key: "meta", type: "object" },
    { key: "tags", type: "strings" },
  ],
} as const;

const JOURNAL_INPUT = {
  name: "struct GetOrCreateJournalInput",
  fields: [{ key: "localDate", type: "string", required: true }, { key: "tzOffsetMinutes", type: "int", required: true }],
} as const;

const LIST_QUERY = {
  name: "struct ListEntriesQuery",
  fields: [
    { key: "dimension", type: "string" }, { key: "kinds", type: "strings" }, { key: "tags", type: "strings" },
    { key: "status", type: "strings" }, { key: "starred", type: "bool" }, { key: "parentId", type: "string" },
    { key: "from", type: "int" }, { key: "to", type: "int" }, { key: "localDate", type: "string" },
    { key: "order", type: "string" }, { key: "limit", type: "json" }, { key: "cursor", type: "string" },
    { key: "deleted", type: "bool" },
  ],
} as const;

const TIMELINE_QUERY = {
  name: "struct TimelineBucketQuery",
  fields: [
    { key: "granularity", type: "string", required: true }, { key: "dimension", type: "string" },
    { key: "from", type: "int" }, { key: "to", type: "int" }, { key: "tzOffsetMinutes", type: "int", required: true },
  ],
} as const;

export function validateClientRequestId(id: string): void {
  const n = charCount(id);
  if (n < 8 || n > 128) throw invalid("clientRequestId must be 8–128 chars");
}

/** A page size: absent or null gives the default, else a JSON integer 1..max. */
export function readLimit(value: unknown, fallback: number, max: number): number {
  if (value === null || value === undefined) return fallback;
  if (typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= max) return value;
  throw invalid(`limit must be an integer 1..${max}`);
}

const TZ_RANGE = "tzOffsetMinutes must be an integer in [-840, 840]";
const LOCAL_DATE_CHECK =
  "database: CHECK constraint failed: local_date IS NULL OR local_date GLOB '[0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9]'";

export function insertEntry(state: MockState, draft: MockEntry, tags: readonly string[]): MockEntry {
  state.seq += 1;
  const entry: MockEntry = { ...draft, seq: state.seq, revision: 1, updatedAt: draft.createdAt, tags: [...tags] };
  state.entries.push(entry);
  return entry;
}

export function createEntry(store: MockStore, args: Args): Entry {
  const input = readRecord(CREATE_ENTRY_INPUT, jsonArg("create_entry", args, "input"));
  return store.change((state) => {
    const now = store.now();
    const kind = input.kind as string;
    if (kind === "journal") throw invalid("use getOrCreateJournal for journal pages");
    const dimension = dimensionOf(kind);
    if (!dimension) throw invalid(`unknown kind: ${kind}`);
    const requestId = given<string>(input, "clientRequestId");
    if (requestId !== undefined) {
      validateClientRequestId(requestId);
      const earlier = state.entries.find((e) => e.clientRequestId === requestId);
      if (earlier) return buildEntry(state, earlier, now);
    }
    if (kind === "letter" && (given(input, "occurredAt") !== undefined || given(input, "occurredPrecision") !== undefined)) {
      throw invalid("a letter's occurredAt is derived from unlockAt");
    }
    checkOccurredAt(given<number>(input, "occurredAt"));
    const bodyFormat = given<string>(input, "bodyFormat") ?? "plain";
    if (!BODY_FORMATS.includes(bodyFormat)) throw invalid(`bad bodyFormat: ${bodyFormat}`);
    const body = given<string>(input, "body") ?? "";
    const draft: MockEntry = {
      seq: 0, id: uuidV7(now), dimension, kind, revision: 1, title: given<string>(input, "title") ?? "", body, bodyFormat,
      bodyText: plainText(body, bodyFormat), occurredAt: given<number>(input, "occurredAt") ?? now,
      occurredPrecision: given<string>(input, "occurredPrecision") ?? "minute", endedAt: given<number>(input, "endedAt") ?? null,
      localDate: null, mood: given<number>(input, "mood") ?? null, status: statusOrDefault(given<string>(input, "status"), kind),
      unlockAt: given<number>(input, "unlockAt") ?? null, openedAt: null, starred: given<boolean>(input, "starred") ?? false,
      parentId: given<string>(input, "parentId") ?? null, meta: sortedJson(given<JsonObject>(input, "meta") ?? {}) as JsonObject,
      tags: [], clientRequestId: requestId ?? null, createdAt: now, updatedAt: now, deletedAt: null,
    };
    deriveLetterOccurrence(draft);
    validateEntry(state, draft, now);
    if (draft.status === "sealed" && draft.unlockAt !== null && draft.unlockAt <= now) throw sealingInPast();
    const tags = normalizeTagNames(given<string[]>(input, "tags") ?? []);
    return buildEntry(state, insertEntry(state, draft, tags), now);
  });
}

export function getEntry(store: MockStore, args: Args): Entry {
  const id = textArg("get_entry", args, "id");
  return buildEntry(store.state, findEntry(store.state, id), store.now());
}

export function getOrCreateJournal(store: MockStore, args: Args): Entry {
  const input = readRecord(JOURNAL_INPUT, jsonArg("get_or_create_journal", args, "input"));
  const localDate = input.localDate as string;
  const offset = input.tzOffsetMinutes as number;
  const day = parseLocalDate(localDate);
  if (!day) throw invalid(`bad local date: ${localDate}`);
  if (offset < -840 || offset > 840) throw invalid(TZ_RANGE);
  return store.change((state) => {
    const now = store.now();
    const page = state.entries.find((e) => e.kind === "journal" && e.localDate === localDate && e.deletedAt === null);
    if (page) return buildEntry(state, page, now);
    // The journal's schema keeps local days as plain digits, a last guard behind the day rule's signed parts.
    if (!/^[0-9]{4}-[01][0-9]-[0-3][0-9]$/.test(localDate)) throw fail("DATABASE", LOCAL_DATE_CHECK);
    const occurredAt = daysFromCivil(day.year, day.month, day.day) * 86400000 - offset * 60000;
    const draft: MockEntry = {
      seq: 0, id: uuidV7(now), dimension: "present", kind: "journal", revision: 1, title: "", body: "",
      bodyFormat: "prosemirror", bodyText: "", occurredAt, occurredPrecision: "day", endedAt: null, localDate,
      mood: null, status: null, unlockAt: null, openedAt: null, starred: false, parentId: null, meta: {}, tags: [],
      clientRequestId: null, createdAt: now, updatedAt: now, deletedAt: null,
    };
    return buildEntry(state, insertEntry(state, draft, []), now);
  });
}

const SEALED_FROZEN = ["title", "body", "bodyFormat", "occurredAt", "occurredPrecision", "endedAt", "mood", "status", "unlockAt", "parentId", "meta"];

/** The years the timeline can place, 1 to 9999 (UTC), as the desktop commands refuse others. */
const MIN_OCCURRED_AT = -62135596800000;
const MAX_OCCURRED_AT = 253402300799999;
function checkOccurredAt(value: number | undefined): void {
  if (value !== undefined && (value < MIN_OCCURRED_AT || value > MAX_OCCURRED_AT)) {
    throw invalid("occurredAt must be within the years 1 to 9999");
  }
}

function nonNull<T>(patch: Record<string, unknown>, key: string, current: T): T {
  if (!(key in patch)) return current;
  if (patch[key] === null) throw invalid(`${key} can't be null`);
  return patch[key] as T;
}

function clearable<T>(patch: Record<string, unknown>, key: string, current: T | null): T | null {
  return key in patch ? (patch[key] as T | null) : current;
}

export function updateEntry(store: MockStore, args: Args): Entry {
  const id = textArg("update_entry", args, "id");
  const revisionValue = optionalJsonArg(args, "expectedRevision");
  const patchValue = jsonArg("update_entry", args, "patch");
  const expected = safeIntegerArg(revisionValue);
  const patch = readRecord(UPDATE_ENTRY_PATCH, patchValue);
  return store.change((state) => {
    const now = store.now();
    const stored = untrashedEntry(state, id);
    if (stored.revision !== expected) throw conflict(`revision is ${stored.revision}, expected ${expected}`);
    if (stored.status === "sealed") {
      const frozen = SEALED_FROZEN.filter((key) => key in patch);
      if (frozen.length > 0) throw sealedError(`a sealed letter can't change: ${frozen.join(", ")}`);
      if ("tags" in patch && isLocked(stored, now)) throw sealedError("tags can't change until the letter is unsealed");
    }
    if ((stored.kind === "letter" || stored.kind === "journal") && ("occurredAt" in patch || "occurredPrecision" in patch)) {
      throw invalid(`${stored.kind}'s occurredAt is derived`);
    }
    const d: MockEntry = structuredClone(stored);
    d.title = nonNull(patch, "title", d.title);
    d.bodyFormat = nonNull(patch, "bodyFormat", d.bodyFormat);
    d.body = nonNull(patch, "body", d.body);
    if (!BODY_FORMATS.includes(d.bodyFormat)) throw invalid(`bad bodyFormat: ${d.bodyFormat}`);
    if ("body" in patch || d.bodyFormat !== stored.bodyFormat) d.bodyText = plainText(d.body, d.bodyFormat);
    d.occurredAt = nonNull(patch, "occurredAt", d.occurredAt);
    if (patch.occurredAt !== undefined) checkOccurredAt(d.occurredAt);
    d.occurredPrecision = nonNull(patch, "occurredPrecision", d.occurredPrecision);
    d.endedAt = clearable(patch, "endedAt", d.endedAt);
    d.mood = nonNull(patch, "mood", d.mood);
    d.status = nonNull(patch, "status", d.status);
    d.unlockAt = clearable(patch, "unlockAt", d.unlockAt);
    d.starred = nonNull(patch, "starred", d.starred);
    d.parentId = clearable(patch, "parentId", d.parentId);
    d.meta = sortedJson(nonNull(patch, "meta", d.meta)) as JsonObject;
    const tags = nonNull<string[] | undefined>(patch, "tags", undefined);
    const normalized = tags === undefined ? undefined : normalizeTagNames(tags);
    if (stored.status !== "sealed") deriveLetterOccurrence(d);
    validateEntry(state, d, now);
    if (stored.status !== "sealed" && d.status === "sealed" && d.unlockAt !== null && d.unlockAt <= now) throw sealingInPast();
    d.revision = stored.revision + 1;
    d.updatedAt = nextUpdatedAt(stored.updatedAt, now);
    if (normalized !== undefined) d.tags = normalized;
    Object.assign(stored, d);
    return buildEntry(state, stored, now);
  });
}

// ---- lists ----------------------------------------------------------------------------------------------

function parseCursor(text: string, letter: string): { time: number; seq: number } | null {
  const pieces = text.split(".");
  if (pieces.length !== 3 || pieces[0] !== letter) return null;
  if (!/^[+-]?[0-9]+$/.test(pieces[1]!) || !/^[0-9]+$/.test(pieces[2]!)) return null;
  const time = Number(pieces[1]);
  const seq = Number(pieces[2]);
  if (!Number.isSafeInteger(time) || !Number.isSafeInteger(seq)) return null;
  return { time, seq };
}

export function listEntries(store: MockStore, args: Args): EntryPage {
  const raw = optionalJsonArg(args, "query");
  const q = readRecord(LIST_QUERY, raw === null ? {} : raw);
  const state = store.state;
  const now = store.now();
  const limit = readLimit(q.limit, 50, 200);
  const order = given<string>(q, "order") ?? "desc";
  if (order !== "asc" && order !== "desc") throw invalid(`bad order: ${order}`);
  const dimension = given<string>(q, "dimension");
  if (dimension !== undefined && !isDimension(dimension)) throw invalid(`bad dimension: ${dimension}`);
  const localDate = given<string>(q, "localDate");
  if (localDate !== undefined && !parseLocalDate(localDate)) throw invalid(`bad local date: ${localDate}`);
  const cursorText = given<string>(q, "cursor");
  const letter = order === "desc" ? "d" : "a";
  const cursor = cursorText ? parseCursor(cursorText, letter) : null;
  if (cursorText && !cursor) throw invalid("bad cursor for this query");
  const kinds = given<string[]>(q, "kinds") ?? [];
  const statuses = given<string[]>(q, "status") ?? [];
  const tagKeys = (given<string[]>(q, "tags") ?? []).map(tagKey);
  const starred = given<boolean>(q, "starred");
  const from = given<number>(q, "from");
  const to = given<number>(q, "to");
  const deleted = given<boolean>(q, "deleted") ?? false;
  const sign = order === "desc" ? -1 : 1;
  const rows = state.entries
    .filter((e) => (deleted ? e.deletedAt !== null : e.deletedAt === null))
    .filter((e) => dimension === undefined || e.dimension === dimension)
    .filter((e) => kinds.length === 0 || kinds.includes(e.kind))
    .filter((e) => statuses.length === 0 || (e.status !== null && statuses.includes(e.status)))
    .filter((e) => starred === undefined || e.starred === starred)
    .filter((e) => !("parentId" in q) || (q.parentId === null ? e.parentId === null : e.parentId === q.parentId))
    .filter((e) => (from === undefined || e.occurredAt >= from) && (to === undefined || e.occurredAt <= to))
    .filter((e) => localDate === undefined || e.localDate === localDate)
    .filter((e) => tagKeys.length === 0 || (!isLocked(e, now) && tagKeys.every((k) => e.tags.some((t) => tagKey(t) === k))))
    .filter((e) => !cursor || sign * (e.occurredAt - cursor.time) > 0 || (e.occurredAt === cursor.time && sign * (e.seq - cursor.seq) > 0))
    .sort((a, b) => sign * (a.occurredAt - b.occurredAt || a.seq - b.seq));
  const page = rows.slice(0, limit);
  const last = page[page.length - 1];
  return {
    items: page.map((e) => buildSummary(state, e, now)),
    nextCursor: rows.length > limit && last ? `${letter}.${last.occurredAt}.${last.seq}` : null,
  };
}

function pad(value: number, width: number): string {
  const text = String(Math.abs(value)).padStart(width, "0");
  return value < 0 ? `-${text}` : text;
}

export function timelineBuckets(store: MockStore, args: Args): TimelineBucket[] {
  const q = readRecord(TIMELINE_QUERY, jsonArg("get_timeline_buckets", args, "query"));
  const granularity = q.granularity as string;
  const offset = q.tzOffsetMinutes as number;
  if (granularity !== "month" && granularity !== "year") throw invalid(`granularity must be year or month, got ${granularity}`);
  if (offset < -840 || offset > 840) throw invalid(TZ_RANGE);
  const dimension = given<string>(q, "dimension");
  const from = given<number>(q, "from");
  const to = given<number>(q, "to");
  const buckets = new Map<string, TimelineBucket>();
  for (const e of store.state.entries) {
    if (e.deletedAt !== null || (dimension !== undefined && e.dimension !== dimension)) continue;
    if ((from !== undefined && e.occurredAt < from) || (to !== undefined && e.occurredAt > to)) continue;
    const local = new Date(e.occurredAt + offset * 60000);
    const year = local.getUTCFullYear();
    const month = granularity === "month" ? local.getUTCMonth() + 1 : 1;
    const key = granularity === "month" ? `${pad(year, 4)}-${pad(month, 2)}` : pad(year, 4);
    let bucket = buckets.get(key);
    if (!bucket) {
      bucket = { key, start: daysFromCivil(year, month, 1) * 86400000 - offset * 60000, counts: { past: 0, present: 0, future: 0 } };
      buckets.set(key, bucket);
    }
    const which = e.dimension === "past" || e.dimension === "present" ? e.dimension : "future";
    bucket.counts[which] += 1;
  }
  return [...buckets.values()].sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

// ---- trash and letters --------------------------------------------------------------------------------------

export function deleteEntry(store: MockStore, args: Args): null {
  const id = textArg("delete_entry", args, "id");
  return store.change((state) => {
    const entry = findEntry(state, id);
    if (entry.deletedAt === null) {
      const now = store.now();
      entry.deletedAt = now;
      entry.updatedAt = nextUpdatedAt(entry.updatedAt, now);
    }
    return null;
  });
}

export function restoreEntry(store: MockStore, args: Args): Entry {
  const id = textArg("restore_entry", args, "id");
  return store.change((state) => {
    const now = store.now();
    const entry = findEntry(state, id);
    if (entry.deletedAt !== null) {
      if (entry.kind === "journal" && state.entries.some((e) => e !== entry && e.kind === "journal" && e.deletedAt === null && e.localDate === entry.localDate)) {
        throw conflict(`a live journal page for ${entry.localDate ?? ""} already exists`);
      }
      entry.deletedAt = null;
      entry.updatedAt = nextUpdatedAt(entry.updatedAt, now);
    }
    return buildEntry(state, entry, now);
  });
}

export function countTrash(store: MockStore): number {
  return store.state.entries.filter((e) => e.deletedAt !== null).length;
}

export function purgeEntry(store: MockStore, args: Args): null {
  const id = textArg("purge_entry", args, "id");
  return store.change((state) => {
    const entry = findEntry(state, id);
    if (entry.deletedAt === null) throw conflict("only trashed entries can be purged");
    removeEntries(state, new Set([id]));
    return null;
  });
}

export function openLetter(store: MockStore, args: Args): Entry {
  const id = textArg("open_letter", args, "id");
  return store.change((state) => {
    const now = store.now();
    const entry = findEntry(state, id);
    if (entry.kind !== "letter" || entry.status !== "sealed") throw invalid("only a sealed letter can be opened");
    if (isLocked(entry, now)) throw sealedError(`letter is sealed until ${entry.unlockAt ?? 0}`);
    if (entry.openedAt === null && entry.deletedAt === null) {
      entry.openedAt = now;
      entry.updatedAt = nextUpdatedAt(entry.updatedAt, now);
    }
    return buildEntry(state, entry, now);
  });
}

/** Entries 30 days or more in the trash go for good; answers whether any went. */
export function purgeExpiredTrash(store: MockStore, retentionMs: number): boolean {
  const cutoff = store.now() - retentionMs;
  const expired = new Set(store.state.entries.filter((e) => e.deletedAt !== null && e.deletedAt <= cutoff).map((e) => e.id));
  if (expired.size === 0) return false;
  store.change((state) => removeEntries(state, expired));
  return true;
}

