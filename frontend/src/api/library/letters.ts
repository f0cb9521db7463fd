// Sealed letters: what the page saw of each letter (fingerprints), blank
// copies of letters whose content may not show, and the checks that prove a
// letter was read again in the current library and seal epoch before its
// content is drawn. The real content of a guarded letter lives in a view
// record beside the object, never on it.
import type { Entry, EntrySummary, SearchHit } from "../types";
import { bodyPlainText } from "../../components/richtext";
import { getLibraryState } from "./state";
import { registerLibraryStore } from "./registry";

type AnyEntry = EntrySummary | Entry;
type SnippetPart = SearchHit["snippet"][number];

export function isFullEntry(entry: AnyEntry): entry is Entry {
  return "body" in entry;
}

/** Locked now: a blank view, or a sealed letter before its unlock time. */
export function isLetterLocked(entry: AnyEntry, now: number = Date.now()): boolean {
  if (entry.sealed === true) return true;
  return entry.kind === "letter" && entry.status === "sealed" && entry.unlockAt != null && now < entry.unlockAt;
}

function blankCopy<E extends AnyEntry>(entry: E): E {
  const copy: Record<string, unknown> = {
    ...entry,
    excerpt: "",
    bodyFormat: "plain",
    meta: {},
    tags: [],
    coverImages: [],
    parentId: null,
    openedAt: null,
    progress: null,
    attachmentCount: 0,
  };
  if (isFullEntry(entry)) {
    copy.body = "";
    copy.attachments = [];
    copy.children = [];
    copy.steps = [];
    if ("bodyText" in entry) copy.bodyText = "";
  }
  return copy as E;
}

/** A letter with blank content and sealed true; other entries unchanged. */
export function sealedLetterView<E extends AnyEntry>(entry: E): E {
  if (entry.kind !== "letter") return entry;
  return { ...blankCopy(entry), sealed: true };
}

interface ViewRecord {
  epoch: number;
  full: string;
  /** The stored body and its format, for an editor or a read-only rich view. */
  rich: { body: string; bodyFormat: string };
  summary: string;
  replyIds: string[];
}

const views = new WeakMap<object, ViewRecord>();
const hitSnippets = new WeakMap<object, SnippetPart[]>();

function letterFullText(entry: AnyEntry): string {
  if (!isFullEntry(entry)) return "";
  const withText = entry as Entry & { bodyText?: string };
  if (typeof withText.bodyText === "string" && withText.bodyText) return withText.bodyText;
  return bodyPlainText(entry.body, entry.bodyFormat);
}

/**
 * The page's copy of an entry: non-letters unchanged; a letter becomes a copy
 * with blank content whose real fields read through only while the seal epoch
 * of guarding holds and the letter is not locked at the moment of reading.
 */
export function guardLetter<E extends AnyEntry>(entry: E): E {
  if (entry.kind !== "letter") return entry;
  const epoch = getLibraryState().sealEpoch;
  const copy = blankCopy(entry) as Record<string, unknown>;
  const full = isFullEntry(entry);
  views.set(copy, {
    epoch,
    full: letterFullText(entry),
    rich: full ? { body: (entry as Entry).body ?? "", bodyFormat: entry.bodyFormat } : { body: "", bodyFormat: "plain" },
    summary: entry.excerpt ?? "",
    replyIds: full
      ? (entry as Entry).children.filter((c) => c.kind === "reflection").map((c) => c.id)
      : [],
  });
  if (entry.deletedAt != null || isLetterLocked(entry)) return copy as E;
  const live = ["bodyFormat", "meta", "tags", "coverImages", "parentId", "attachmentCount", "openedAt"];
  if (full) live.push("attachments");
  const source = entry as unknown as Record<string, unknown>;
  for (const key of live) {
    const blank = copy[key];
    Object.defineProperty(copy, key, {
      enumerable: true,
      configurable: true,
      get: () =>
        getLibraryState().sealEpoch === epoch && !isLetterLocked(entry) ? source[key] : blank,
    });
  }
  return copy as E;
}

function snippetOccursInTitle(parts: SnippetPart[], title: string): boolean {
  const text = parts
    .map((p) => p.text)
    .join("")
    .replace(/^…+/, "")
    .replace(/…+$/, "");
  return title.toLowerCase().includes(text.toLowerCase());
}

/** A search hit as pages may hold it; a letter's snippet is kept in its view record. */
export function guardSearchHit(hit: SearchHit): SearchHit {
  if (hit.entry.kind !== "letter") return hit;
  const entry = guardLetter(hit.entry);
  const guarded = { ...hit, entry, snippet: [] as SnippetPart[] };
  if (hit.field === "title") {
    const title = hit.entry.title ?? "";
    hitSnippets.set(
      guarded,
      snippetOccursInTitle(hit.snippet, title) ? hit.snippet : [{ text: title, hit: false }],
    );
  } else {
    hitSnippets.set(guarded, hit.snippet);
  }
  return guarded;
}

// Observed letter visibility: id -> fingerprint (null: trashed or gone).
const observed = new Map<string, string | null>();
registerLibraryStore("observed letter visibility", observed, () => observed.clear());

export function letterFingerprint(entry: AnyEntry | null, now: number = Date.now()): string | null {
  if (!entry || entry.deletedAt != null) return null;
  return JSON.stringify([entry.status, entry.unlockAt, entry.openedAt, isLetterLocked(entry, now)]);
}

export function isObservedLetter(id: string): boolean {
  return observed.has(id);
}

/** Records a letter only when it was not observed before. */
export function observeFirstSight(entry: AnyEntry): void {
  if (entry.kind === "letter" && !observed.has(entry.id)) observed.set(entry.id, letterFingerprint(entry));
}

/** Records a fingerprint; answers whether it differs from an earlier observation. */
export function recordFingerprint(id: string, fingerprint: string | null): boolean {
  const known = observed.has(id);
  const before = observed.get(id);
  observed.set(id, fingerprint);
  return known && before !== fingerprint;
}

export function observedLetterIds(): string[] {
  return [...observed.keys()];
}

// Letter checks: id -> the current check, confirmed with revision, unlockAt and epoch.
export interface LetterCheck {
  readonly id: string;
  readonly generation: number;
}

interface CheckRecord {
  check: LetterCheck;
  revision?: number;
  unlockAt?: number | null;
  epoch?: number;
}

const checks = new Map<string, CheckRecord>();
const checkListeners = new Set<() => void>();
let checksVersion = 0;

function checksChanged(): void {
  checksVersion += 1;
  for (const l of [...checkListeners]) l();
}

registerLibraryStore("letter text permissions", checks, () => {
  checks.clear();
  checksChanged();
});

export function subscribeLetterChecks(listener: () => void): () => void {
  checkListeners.add(listener);
  return () => checkListeners.delete(listener);
}

export function letterChecksVersion(): number {
  return checksVersion;
}

export function beginLetterCheck(id: string): LetterCheck {
  const check = { id, generation: getLibraryState().generation };
  checks.set(id, { check });
  checksChanged();
  return check;
}

export function endLetterCheck(check: LetterCheck): void {
  if (checks.get(check.id)?.check === check) {
    checks.delete(check.id);
    checksChanged();
  }
}

function guardedInCurrentEpoch(entry: object): boolean {
  return views.get(entry)?.epoch === getLibraryState().sealEpoch;
}

export function confirmLetterCheck(check: LetterCheck, entry: AnyEntry): boolean {
  const record = checks.get(check.id);
  const { generation, sealEpoch } = getLibraryState();
  if (!record || record.check !== check || check.generation !== generation) return false;
  if (entry.kind !== "letter" || entry.id !== check.id) return false;
  if (!guardedInCurrentEpoch(entry) || entry.deletedAt != null || isLetterLocked(entry)) return false;
  record.revision = entry.revision;
  record.unlockAt = entry.unlockAt;
  record.epoch = sealEpoch;
  checksChanged();
  return true;
}

export function confirmLetterDraft(check: LetterCheck, entry: AnyEntry): boolean {
  const record = checks.get(check.id);
  if (!record || record.check !== check || record.revision === undefined) return false;
  return entry.status === "draft" && confirmLetterCheck(check, entry);
}

/**
 * Whether a letter's content may be drawn: only for a letter object guarded
 * in the current epoch whose confirmed check matches it (epoch, generation,
 * revision, unlock time). A draft without an unlock time has unlockAt null,
 * which counts as a value; only an absent field counts as missing.
 */
export function canShowLetterContent(entry: AnyEntry, now: number = Date.now()): boolean {
  if (entry.sealed === true) return false;
  if (entry.kind !== "letter") return true;
  if (!entry.id || entry.revision === undefined || entry.unlockAt === undefined) return false;
  if (entry.deletedAt != null || isLetterLocked(entry, now)) return false;
  if (!guardedInCurrentEpoch(entry)) return false;
  const record = checks.get(entry.id);
  const { generation, sealEpoch } = getLibraryState();
  return (
    record !== undefined &&
    record.epoch === sealEpoch &&
    record.check.generation === generation &&
    record.revision === entry.revision &&
    record.unlockAt === entry.unlockAt
  );
}

export function letterBodyText(entry: AnyEntry, now: number = Date.now()): string {
  if (entry.kind !== "letter") return isFullEntry(entry) ? letterFullText(entry) : "";
  return canShowLetterContent(entry, now) ? (views.get(entry)?.full ?? "") : "";
}

/** The stored body of a letter with its format, under the same rule as its text; blank when it may not show. */
export function letterRichBody(entry: AnyEntry, now: number = Date.now()): { body: string; bodyFormat: string } {
  if (entry.kind !== "letter") return isFullEntry(entry) ? { body: entry.body, bodyFormat: entry.bodyFormat } : { body: "", bodyFormat: "plain" };
  const rich = canShowLetterContent(entry, now) ? views.get(entry)?.rich : undefined;
  return rich ? { ...rich } : { body: "", bodyFormat: "plain" };
}

export function entrySummaryText(entry: AnyEntry, now: number = Date.now()): string {
  if (entry.kind !== "letter") return entry.excerpt ?? "";
  return canShowLetterContent(entry, now) ? (views.get(entry)?.summary ?? "") : "";
}

export function letterReplyIds(entry: AnyEntry, now: number = Date.now()): string[] {
  if (entry.kind !== "letter") {
    return isFullEntry(entry) ? entry.children.filter((c) => c.kind === "reflection").map((c) => c.id) : [];
  }
  return canShowLetterContent(entry, now) ? [...(views.get(entry)?.replyIds ?? [])] : [];
}

export function searchHitParts(hit: SearchHit, now: number = Date.now()): SnippetPart[] {
  if (hit.entry.kind !== "letter") return hit.snippet;
  const kept = hitSnippets.get(hit) ?? [];
  if (hit.field === "title") return kept;
  return canShowLetterContent(hit.entry, now) ? kept : [];
}

/** The body of a form value (an object with neither id nor entry), else nothing. */
export function plainBody(value: unknown): unknown {
  if (value === null || typeof value !== "object") return undefined;
  if ("id" in value || "entry" in value) return undefined;
  return (value as { body?: unknown }).body;
}
