// Small front-end preferences kept in local storage, and the shared timestamp format.
import { registerLibraryStore } from "../api/libraryApi";

const DISMISSED_KEY = "tw.future.completionDismissed";

/** Goal ids whose completion notice the user dismissed. */
export function dismissedGoalCompletions(): Set<string> {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(DISMISSED_KEY) ?? "[]");
    return new Set(Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);
  } catch {
    return new Set();
  }
}

export function dismissGoalCompletion(goalId: string): void {
  const ids = dismissedGoalCompletions();
  ids.add(goalId);
  try {
    localStorage.setItem(DISMISSED_KEY, JSON.stringify([...ids]));
  } catch {
    // storage refused: the notice may show again after a reload
  }
}

registerLibraryStore("goal completion dismissals", null, () => {
  try {
    localStorage.removeItem(DISMISSED_KEY);
  } catch {
    // nothing stored
  }
});

const timestampFormat = new Intl.DateTimeFormat("zh-CN", {
  year: "numeric",
  month: "2-digit",
  day: "2-digit",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hour12: false,
});

export function formatTimestamp(ms: unknown): string {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "未知时间";
  return timestampFormat.format(new Date(ms));
}
