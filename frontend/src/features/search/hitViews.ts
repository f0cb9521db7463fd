// What the search page shows of each hit: its title and snippet parts with the terms (and quoted phrases) marked,
// or nothing at all where a letter's content may not show.
import { canShowLetterContent, entrySummaryText, isLetterLocked, letterForView, searchHitParts } from "../../api/libraryApi";
import type { SearchHit, SnippetPart } from "../../api/types";
import { holdsPhrases, markPhrases, splitPhrases } from "./phrases";

export interface HitView {
  hit: SearchHit;
  titleParts: SnippetPart[] | null;
  match: SnippetPart[] | null;
  summary: string;
  sealed: boolean;
}

const textOf = (parts: readonly SnippetPart[] | null) => (parts ?? []).map((p) => p.text).join("");

/**
 * What of a hit may be shown: letters whose content is hidden keep only title hits that hold every term; with
 * quoted phrases, only hits whose shown title or snippet holds each phrase.
 */
export function viewOf(hit: SearchHit, text: string, now: number, hidden: ReadonlySet<string>): HitView | null {
  const { text: words, phrases } = splitPhrases(text);
  const entry = letterForView(hit.entry, now, hidden);
  const sealed = entry.kind === "letter" && entry.unlockAt != null && (entry.sealed === true || isLetterLocked(entry, now));
  let view: HitView;
  if (!canShowLetterContent(entry, now)) {
    if (hit.field !== "title") return null;
    const title = (hit.entry.title ?? "").toLowerCase();
    const terms = words.toLowerCase().split(/\s+/).filter(Boolean);
    if (!terms.every((t) => title.includes(t))) return null;
    view = { hit, titleParts: searchHitParts(hit, now), match: null, summary: "", sealed };
  } else if (hit.field === "title") {
    view = { hit, titleParts: searchHitParts(hit, now), match: null, summary: entrySummaryText(entry, now), sealed };
  } else {
    view = { hit, titleParts: null, match: searchHitParts(hit, now), summary: "", sealed };
  }
  if (phrases.length === 0) return view;
  const shownTitle = view.titleParts ? textOf(view.titleParts) : hit.entry.title ?? "";
  if (!holdsPhrases([shownTitle, textOf(view.match)], phrases)) return null;
  return {
    ...view,
    titleParts: view.titleParts && markPhrases(view.titleParts, phrases),
    match: view.match && markPhrases(view.match, phrases),
  };
}
