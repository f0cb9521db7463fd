// The page address of an entry.
import type { EntrySummary } from "../api/types";

export function entryPath(entry: Pick<EntrySummary, "id" | "kind" | "dimension">): string {
  const id = encodeURIComponent(entry.id);
  if (entry.kind === "review") return `/review/${id}`;
  if (entry.dimension === "past") return `/past/${id}`;
  if (entry.dimension === "present") return "/present";
  if (entry.kind === "goal") return `/future/goals/${id}`;
  if (entry.kind === "letter") return `/future/letters/${id}`;
  return "/future";
}
