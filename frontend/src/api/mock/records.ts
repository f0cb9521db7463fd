// Entries as the commands answer them, and the rules every whole-entry write passes: the same records,
// masking and texts as the desktop program.
import type { Attachment, Entry, EntrySummary, JsonObject, PlanStep } from "../types";
import { DIMENSIONS, PARENT_KINDS, dimensionOfKind, isKind } from "../vocabulary";
import { entryNotFound, invalid, notFound, trashed } from "./errors";
import { compareText, excerptOf, listTitleOf } from "./text";
import type { MockAttachment, MockEntry, MockState, MockStep } from "./state";

/** The dimension of a kind the commands know, else undefined. */
export const dimensionOf = (kind: string): string | undefined => (isKind(kind) ? dimensionOfKind(kind) : undefined);
export const isDimension = (text: string) => (DIMENSIONS as readonly string[]).includes(text);
export const BODY_FORMATS = ["plain", "markdown", "html", "prosemirror"];
const PRECISIONS = ["minute", "day", "month", "year"];
const STATUS_RULES: Record<string, { allowed: string[]; fallback: string }> = {
  goal: { allowed: ["active", "done", "paused", "dropped"], fallback: "active" },
  dream: { allowed: ["active", "done", "paused", "dropped"], fallback: "active" },
  letter: { allowed: ["draft", "sealed"], fallback: "draft" },
};

export const statusOrDefault = (status: string | null | undefined, kind: string) =>
  status ?? STATUS_RULES[kind]?.fallback ?? null;

/** A sealed letter before its unlock time shows nothing but its frame. */
export const isLocked = (entry: MockEntry, now: number) =>
  entry.status === "sealed" && entry.unlockAt !== null && now < entry.unlockAt;

export const byPosition = <T extends { position: number; createdAt: number; id: string }>(a: T, b: T) =>
  a.position - b.position || a.createdAt - b.createdAt || compareText(a.id, b.id);

export function attachmentRecord(a: MockAttachment): Attachment {
  return {
    id: a.id, entryId: a.entryId, kind: a.kind, path: `mock-attachment:${a.id}`, originalName: a.originalName,
    mime: a.mime, sizeBytes: a.sizeBytes, width: a.width, height: a.height, caption: a.caption,
    position: a.position, createdAt: a.createdAt,
  };
}

export const stepRecord = (s: MockStep): PlanStep => ({ ...s });

export const entryAttachments = (state: MockState, entryId: string) =>
  state.attachments.filter((a) => a.entryId === entryId).sort(byPosition);
export const goalSteps = (state: MockState, entryId: string) =>
  state.steps.filter((s) => s.entryId === entryId).sort(byPosition);

export function buildSummary(state: MockState, e: MockEntry, now: number): EntrySummary {
  const locked = isLocked(e, now);
  const attachments = locked ? [] : entryAttachments(state, e.id);
  const steps = e.kind === "goal" ? goalSteps(state, e.id) : [];
  return {
    id: e.id,
    dimension: e.dimension as EntrySummary["dimension"],
    kind: e.kind as EntrySummary["kind"],
    revision: e.revision,
    title: listTitleOf(e.title),
    excerpt: locked ? "" : excerptOf(e.bodyText),
    bodyFormat: (locked ? "plain" : e.bodyFormat) as EntrySummary["bodyFormat"],
    occurredAt: e.occurredAt,
    occurredPrecision: e.occurredPrecision as EntrySummary["occurredPrecision"],
    endedAt: e.endedAt,
    localDate: e.localDate,
    mood: e.mood,
    status: e.status,
    unlockAt: e.unlockAt,
    sealed: locked,
    openedAt: e.openedAt,
    starred: e.starred,
    parentId: locked ? null : e.parentId,
    meta: locked ? {} : (structuredClone(e.meta) as JsonObject),
    tags: locked ? [] : [...e.tags],
    coverImages: attachments.slice(0, 4).map(attachmentRecord),
    attachmentCount: attachments.length,
    progress: steps.length > 0 ? { done: steps.filter((s) => s.doneAt !== null).length, total: steps.length } : null,
    createdAt: e.createdAt,
    updatedAt: e.updatedAt,
    deletedAt: e.deletedAt,
  };
}

/** Newest first, ties by the later-made entry. */
export const byTimeDesc = (a: MockEntry, b: MockEntry) => b.occurredAt - a.occurredAt || b.seq - a.seq;

export function buildEntry(state: MockState, e: MockEntry, now: number): Entry {
  const summary = buildSummary(state, e, now);
  const children = summary.sealed
    ? []
    : state.entries.filter((c) => c.parentId === e.id && c.deletedAt === null).sort(byTimeDesc).map((c) => buildSummary(state, c, now));
  return {
    ...summary,
    body: summary.sealed ? "" : e.body,
    attachments: summary.sealed ? [] : entryAttachments(state, e.id).map(attachmentRecord),
    steps: e.kind === "goal" ? goalSteps(state, e.id).map(stepRecord) : [],
    children,
  };
}

export function findEntry(state: MockState, id: string): MockEntry {
  const entry = state.entries.find((e) => e.id === id);
  if (!entry) throw entryNotFound(id);
  return entry;
}

export function untrashedEntry(state: MockState, id: string): MockEntry {
  const entry = findEntry(state, id);
  if (entry.deletedAt !== null) throw trashed(id);
  return entry;
}

/** The debug form the status message uses: None, or Some("text"). */
const debugStatus = (status: string | null) =>
  status === null ? "None" : `Some("${status.replace(/[\\"]/g, (c) => `\\${c}`)}")`;

/** Every rule of a whole entry that the schema cannot state, in the desktop program's order. */
export function validateEntry(state: MockState, d: MockEntry, now: number): void {
  if (!BODY_FORMATS.includes(d.bodyFormat)) throw invalid(`bad bodyFormat: ${d.bodyFormat}`);
  if (!PRECISIONS.includes(d.occurredPrecision)) throw invalid(`bad occurredPrecision: ${d.occurredPrecision}`);
  const rule = STATUS_RULES[d.kind];
  if (d.kind === "mood") {
    if (d.mood === null || d.mood < 1 || d.mood > 5) throw invalid("a mood entry needs mood 1..5");
    if (d.status !== null) throw invalid("mood has no status");
    if (d.unlockAt !== null) throw invalid("unlockAt is only for letters");
  } else {
    if (d.mood !== null) throw invalid(`${d.kind} can't have mood (record a separate mood entry)`);
    if (!rule && d.status !== null) throw invalid(`${d.kind} has no status`);
    if (rule && (d.status === null || !rule.allowed.includes(d.status))) {
      throw invalid(`status ${debugStatus(d.status)} not allowed for ${d.kind}`);
    }
    if (d.kind !== "letter" && d.unlockAt !== null) throw invalid("unlockAt is only for letters");
  }
  if (rule && d.status === "sealed" && d.unlockAt === null) throw invalid("a sealed letter needs unlockAt");
  if (d.endedAt !== null) {
    if (d.kind !== "memory" && d.kind !== "experience") throw invalid(`${d.kind} can't have endedAt`);
    if (d.endedAt < d.occurredAt) throw invalid("endedAt must be ≥ occurredAt");
  }
  if (d.parentId !== null) {
    const parentKind = isKind(d.kind) ? PARENT_KINDS[d.kind] : undefined;
    if (!parentKind) throw invalid(`${d.kind} can't have a parent`);
    const parent = state.entries.find((e) => e.id === d.parentId);
    if (!parent) throw notFound(`parent ${d.parentId}`);
    if (parent.kind !== parentKind) throw invalid(`a ${d.kind} can only belong to a ${parentKind}`);
    if (parent.deletedAt !== null) throw invalid("parent is in the trash");
    if (parent.kind === "letter" && (parent.status !== "sealed" || isLocked(parent, now))) {
      throw invalid("you can only reply to a letter after it has been unsealed");
    }
  }
}

/** A letter sits on the timeline at its unlock time, or at its creation while it has none. */
export function deriveLetterOccurrence(d: MockEntry): void {
  if (d.kind !== "letter") return;
  if (d.unlockAt !== null) {
    d.occurredAt = d.unlockAt;
    d.occurredPrecision = "day";
  } else {
    d.occurredAt = d.createdAt;
    d.occurredPrecision = "minute";
  }
}

export const sealingInPast = () => invalid("unlockAt must be in the future when sealing");

/** An entry row change's time: never back, always forward. */
export const nextUpdatedAt = (old: number, now: number) => Math.max(now, old + 1);

/** Removes entries for good, with their steps and attachments; their children lose their parent. */
export function removeEntries(state: MockState, ids: ReadonlySet<string>): void {
  if (ids.size === 0) return;
  state.entries = state.entries.filter((e) => !ids.has(e.id));
  state.steps = state.steps.filter((s) => !ids.has(s.entryId));
  state.attachments = state.attachments.filter((a) => !ids.has(a.entryId));
  for (const e of state.entries) if (e.parentId !== null && ids.has(e.parentId)) e.parentId = null;
}
