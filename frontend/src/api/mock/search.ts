// The word search: every term (the lower-cased text split at white space) must occur in the title, the body
// text or the extra text (tag names and the text values of meta); occurrences score, the title three times;
// each hit carries a 96-character snippet of the first field that matched.
import type { JsonValue, SearchHit, SnippetPart } from "../types";
import { type Args, given, jsonArg, readRecord } from "./args";
import { readLimit } from "./entries";
import { invalid } from "./errors";
import { buildSummary, isDimension, isLocked } from "./records";
import type { MockEntry, MockStore } from "./state";
import { chars, lowerText, splitWhiteSpace } from "./text";

const SEARCH_QUERY = {
  name: "struct SearchQuery",
  fields: [
    { key: "text", type: "string", required: true }, { key: "dimension", type: "string" }, { key: "kinds", type: "strings" },
    { key: "from", type: "int" }, { key: "to", type: "int" }, { key: "limit", type: "json" },
  ],
} as const;

const FIELDS = ["title", "body", "extra"] as const;

function metaTexts(value: JsonValue, out: string[]): void {
  if (typeof value === "string") out.push(value);
  else if (Array.isArray(value)) value.forEach((item) => metaTexts(item, out));
  else if (value !== null && typeof value === "object") Object.values(value).forEach((item) => metaTexts(item, out));
}

/** The three searchable texts; a sealed letter before its unlock time offers its title only. */
function fieldTexts(e: MockEntry, now: number): [string, string, string] {
  if (isLocked(e, now)) return [e.title, "", ""];
  const texts: string[] = [];
  metaTexts(e.meta, texts);
  const extra = `${e.tags.join(" ")} ${texts.join(" ")}`.replace(/^ +| +$/g, "");
  return [e.title, e.bodyText, extra];
}

/** Non-overlapping occurrences of a term, left to right. */
function occurrences(text: string, term: string): number[] {
  const found: number[] = [];
  for (let at = text.indexOf(term); at >= 0; at = text.indexOf(term, at + term.length)) found.push(at);
  return found;
}

/** The window of 96 characters from 24 before the first hit, cut into runs of hit and plain text. */
function snippet(text: string, terms: readonly string[]): SnippetPart[] {
  const cs = chars(text);
  if (cs.length === 0) return [];
  let lowered = "";
  const owner: number[] = [];
  cs.forEach((c, index) => {
    const low = c.toLowerCase();
    lowered += low;
    for (let i = 0; i < low.length; i += 1) owner.push(index);
  });
  const firsts = terms.map((t) => lowered.indexOf(t)).filter((at) => at >= 0);
  const hit = firsts.length > 0 ? owner[Math.min(...firsts)]! : 0;
  const start = hit >= 24 ? hit - 24 : 0;
  const end = Math.min(start + 96, cs.length);
  const marks = new Array<boolean>(end - start).fill(false);
  for (const term of terms) {
    for (const at of occurrences(lowered, term)) {
      const first = owner[at]!;
      if (first >= end) break;
      const last = owner[at + term.length - 1]!;
      for (let i = Math.max(first, start); i <= Math.min(last, end - 1); i += 1) marks[i - start] = true;
    }
  }
  const parts: SnippetPart[] = start > 0 ? [{ text: "…", hit: false }] : [];
  for (let i = start; i < end; i += 1) {
    const flag = marks[i - start]!;
    const lastPart = parts[parts.length - 1];
    if (lastPart && lastPart.hit === flag && (i > start || start === 0)) lastPart.text += cs[i];
    else parts.push({ text: cs[i]!, hit: flag });
  }
  if (start + 96 < cs.length) parts.push({ text: "…", hit: false });
  return parts;
}

export function search(store: MockStore, args: Args): SearchHit[] {
  const q = readRecord(SEARCH_QUERY, jsonArg("search", args, "query"));
  const limit = readLimit(q.limit, 30, 100);
  const terms = splitWhiteSpace(q.text as string).map(lowerText);
  if (terms.length === 0) return [];
  const dimension = given<string>(q, "dimension");
  if (dimension !== undefined && !isDimension(dimension)) throw invalid(`bad dimension: ${dimension}`);
  const kinds = given<string[]>(q, "kinds") ?? [];
  const from = given<number>(q, "from");
  const to = given<number>(q, "to");
  const state = store.state;
  const now = store.now();
  const candidates: { entry: MockEntry; score: number; field: number; texts: [string, string, string] }[] = [];
  for (const e of state.entries) {
    if (e.deletedAt !== null || (dimension !== undefined && e.dimension !== dimension)) continue;
    if (kinds.length > 0 && !kinds.includes(e.kind)) continue;
    if ((from !== undefined && e.occurredAt < from) || (to !== undefined && e.occurredAt > to)) continue;
    const texts = fieldTexts(e, now);
    const keys = texts.map(lowerText);
    if (!terms.every((t) => keys.some((k) => k.includes(t)))) continue;
    const field = keys.findIndex((k) => terms.some((t) => k.includes(t)));
    const score = terms.reduce((sum, t) => sum + keys.reduce((s, k, i) => s + occurrences(k, t).length * (i === 0 ? 3 : 1), 0), 0);
    candidates.push({ entry: e, score, field, texts });
  }
  candidates.sort((a, b) => b.score - a.score || b.entry.occurredAt - a.entry.occurredAt || b.entry.seq - a.entry.seq);
  return candidates.slice(0, limit).map((c) => ({
    entry: buildSummary(state, c.entry, now),
    field: FIELDS[c.field]!,
    snippet: snippet(c.texts[c.field]!, terms),
    score: c.score,
  }));
}
