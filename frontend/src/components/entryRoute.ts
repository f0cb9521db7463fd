// The page address of an entry.
import type { EntrySummary } from "../api/types";

export function entryPath(entry: Pick<EntrySummary, "id" | "kind" | "dimension"> & { localDate?: string | null }): string {
  const id = encodeURIComponent(entry.id);
  if (entry.kind === "review") return `/review/${id}`;
  // A journal page is read and written on the page of its own day.
  if (entry.kind === "journal" && entry.localDate && /^\d{4}-\d{2}-\d{2}$/.test(entry.localDate)) return `/present/${entry.localDate}`;
  if (entry.dimension === "past") return `/past/${id}`;
  if (entry.dimension === "present") return "/present";
  if (entry.kind === "goal") return `/future/goals/${id}`;
  if (entry.kind === "letter") return `/future/letters/${id}`;
  return "/future";
}
