// One-line accessors for the content of an entry, a summary or a search hit.
import type { Entry, EntrySummary, SearchHit, SnippetPart } from "../api/types";

/** The stored body; "" for a summary or a missing record. */
export const body = (entry: Partial<Entry> | null | undefined): string => entry?.body ?? "";
/** The plain body text a record carries (the browser imitation's bodyText), else "". */
export const bodyText = (entry: (Partial<Entry> & { bodyText?: string }) | null | undefined): string => entry?.bodyText ?? "";
export const excerpt = (entry: Pick<EntrySummary, "excerpt"> | null | undefined): string => entry?.excerpt ?? "";
export const snippet = (hit: Pick<SearchHit, "snippet"> | null | undefined): SnippetPart[] => hit?.snippet ?? [];
