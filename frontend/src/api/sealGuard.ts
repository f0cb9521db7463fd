// Hooks that keep sealed letters honest on screen: a letter's content shows
// only after a fresh read in the current seal epoch confirms it.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import type { Entry, EntrySummary } from "./types";
import {
  beginLetterCheck,
  canShowLetterContent,
  confirmLetterCheck,
  endLetterCheck,
  letterChecksVersion,
  sealedLetterView,
  subscribeLetterChecks,
  type LetterCheck,
} from "./library/letters";
import { readEntry, refreshLetterVisibility } from "./library/operations";
import { invalidateSealedViews } from "./library/registry";
import { getLibraryState, useSealEpoch } from "./library/state";

type AnyEntry = EntrySummary | Entry;

function onWake(run: () => void, interval: number): () => void {
  const timer = setInterval(run, interval);
  const onVisible = () => {
    if (document.visibilityState === "visible") run();
  };
  window.addEventListener("focus", run);
  document.addEventListener("visibilitychange", onVisible);
  return () => {
    clearInterval(timer);
    window.removeEventListener("focus", run);
    document.removeEventListener("visibilitychange", onVisible);
  };
}

/**
 * Ids of the letters among `entries` whose content may not be shown now.
 * Each round reads every letter again and confirms what is on screen when the
 * revision still matches; a moved revision invalidates sealed views.
 */
export function useLetterGuard(entries: readonly AnyEntry[], interval = 30000): Set<string> {
  const letters = useMemo(() => entries.filter((e) => e.kind === "letter"), [entries]);
  const sealEpoch = useSealEpoch();
  const checksVersion = useLetterChecks();

  useEffect(() => {
    if (letters.length === 0) return;
    let round = 0;
    let previous: LetterCheck[] = [];
    let stopped = false;
    const runRound = () => {
      if (stopped) return;
      const current = ++round;
      const epoch = getLibraryState().sealEpoch;
      const started = letters.map((letter) => beginLetterCheck(letter.id));
      for (const check of previous) endLetterCheck(check);
      previous = started;
      letters.forEach((shown, i) => {
        readEntry(shown.id).then(
          (entry) => {
            if (stopped || current !== round || getLibraryState().sealEpoch !== epoch) return;
            if (entry.revision === shown.revision) confirmLetterCheck(started[i]!, entry);
            else invalidateSealedViews();
          },
          () => undefined,
        );
      });
    };
    runRound();
    const stop = onWake(runRound, interval);
    return () => {
      stopped = true;
      stop();
      for (const check of previous) endLetterCheck(check);
    };
  }, [letters, interval]);

  return useMemo(() => {
    const now = Date.now();
    return new Set(letters.filter((l) => !canShowLetterContent(l, now)).map((l) => l.id));
    // the checks and the epoch decide what may show
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [letters, sealEpoch, checksVersion]);
}

/** Re-renders when letter checks begin, end or are confirmed; answers a version number. */
export function useLetterChecks(): number {
  return useSyncExternalStore(subscribeLetterChecks, letterChecksVersion, letterChecksVersion);
}

/** The entry, or its blank view when hidden or not confirmed. */
export function letterForView<E extends AnyEntry>(entry: E, now: number, hidden?: ReadonlySet<string>): E {
  if (entry.kind !== "letter") return entry;
  if (hidden?.has(entry.id) || !canShowLetterContent(entry, now)) return sealedLetterView(entry);
  return entry;
}

/** Refreshes letter visibility every 30 s, on focus and when the page shows (and at once when immediate). */
export function useLetterVisibilityRefresh(immediate = false): void {
  useEffect(() => {
    const run = () => {
      refreshLetterVisibility().catch(() => undefined);
    };
    if (immediate) run();
    return onWake(run, 30000);
  }, [immediate]);
}
