// The timeline page's behaviour over its store: the first load and the first view at the "today" marker, jumps
// to a year (by a cursor at the year's end, not page after page) or to the marker with the pressed year busy
// meanwhile, the rail's active year as the line scrolls, and loading at the ends of the loaded window (the line's
// end, and either side of the gap after a jump) as they come within 320 px of the view.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { entryDay, useStore } from "../../api/libraryApi";
import type { EntrySummary } from "../../api/types";
import {
  fetchBuckets, fetchEntries, holdsLine, loadMoreEntries, loadNewerFar, loadOlderFar, loadedEntries, placeFar, timelineStore,
  yearEndCursor, type TimelineState,
} from "./timelineStore";
import { MARKER_ID } from "./TimelineGroupView";
import { buildGroups } from "./timelineGroups";
import { firstBelow, holdInPlace, scrollWithin } from "./scrollPlace";

export type JumpTarget = { kind: "year"; year: number } | { kind: "marker" };

const END_MARGIN_PX = 320;

const scrollerOf = (root: RefObject<HTMLElement | null>) => root.current?.closest<HTMLElement>(".tw-page__scroll") ?? null;

/**
 * Loads the buckets and the head of the line; `loaded` once both answered. A line the store still holds from an
 * earlier visit shows at once, at its marker, and is loaded again behind it: a page switch waits for no command.
 */
function useFirstLoad(): [boolean, () => void] {
  const [held] = useState(holdsLine);
  const [loaded, setLoaded] = useState(held);
  const load = useCallback(() => {
    void Promise.allSettled([fetchBuckets(), fetchEntries(held)]).then(() => setLoaded(true));
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(load, [load]);
  return [loaded, load];
}

/** The rail's active year: the top-most group section in the band from 80 px below the top to 60 % above the bottom. */
function useActiveYear(root: RefObject<HTMLElement | null>, ready: boolean, pinned: RefObject<boolean>) {
  const [activeYear, setActiveYear] = useState<string | undefined>(undefined);
  useEffect(() => {
    const container = scrollerOf(root);
    if (!container || !ready) return;
    let frame = 0;
    const update = () => {
      frame = 0;
      if (pinned.current) return;
      const box = container.getBoundingClientRect();
      const top = box.top + 80;
      const bottom = box.bottom - box.height * 0.6;
      const section = firstBelow(container.querySelectorAll<HTMLElement>("section.tw-tl-group"), top);
      if (section && section.getBoundingClientRect().top < Math.max(bottom, top + 1)) {
        setActiveYear(section.id.slice("timeline-".length, "timeline-".length + 4));
      }
    };
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(update);
    };
    // After a jump the rail keeps the jumped-to year until the person scrolls by hand.
    const unpin = () => {
      pinned.current = false;
    };
    const byHand = ["wheel", "touchstart", "keydown", "pointerdown"] as const;
    container.addEventListener("scroll", onScroll, { passive: true });
    for (const name of byHand) container.addEventListener(name, unpin, { passive: true });
    update();
    return () => {
      container.removeEventListener("scroll", onScroll);
      for (const name of byHand) container.removeEventListener(name, unpin);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [ready]); // eslint-disable-line react-hooks/exhaustive-deps
  return [activeYear, setActiveYear] as const;
}

/**
 * Loads at the ends of the window whenever one comes within reach of the view: on scrolling, and after every
 * change of the window (a page that did not fill the view asks for the next). At the gap, the side the person
 * comes from loads: moving up, the far part grows up (with the view kept still), moving down the head grows down;
 * before they moved, the side of the view's middle decides.
 */
function useEndLoading(root: RefObject<HTMLElement | null>, s: TimelineState, active: boolean, pinned: RefObject<boolean>, rendered: unknown) {
  const anchor = useRef<{ id: string; bottom: number } | null>(null);

  const keepFarStill = useCallback(() => {
    const container = scrollerOf(root);
    const gap = root.current?.querySelector<HTMLElement>("[data-timeline-gap]");
    const first = gap?.nextElementSibling;
    if (!container || !gap || !(first instanceof HTMLElement)) return;
    // The rows arrive between the gap and the far part: the far part stays, the gap and all above it move up.
    anchor.current = { id: first.id, bottom: first.getBoundingClientRect().bottom - container.getBoundingClientRect().top };
  }, [root]);

  // Which way the person last moved the line (-1 up, 1 down, 0 not yet): the side of the gap they come from.
  const heading = useRef(0);

  const check = useCallback(() => {
    const container = scrollerOf(root);
    const st = timelineStore.getState();
    if (!container || !active || st.error) return;
    const box = container.getBoundingClientRect();
    const near = (r: DOMRect) => r.top < box.bottom + END_MARGIN_PX && r.bottom > box.top - END_MARGIN_PX;
    const gap = root.current?.querySelector<HTMLElement>("[data-timeline-gap]");
    if (st.far && gap && near(gap.getBoundingClientRect())) {
      const r = gap.getBoundingClientRect();
      const up = heading.current === 0 ? (r.top + r.bottom) / 2 < (box.top + box.bottom) / 2 : heading.current < 0;
      if (up) void loadNewerFar(keepFarStill);
      else void loadMoreEntries().catch(() => undefined);
    }
    const end = root.current?.querySelector<HTMLElement>("[data-timeline-end]");
    if (end && near(end.getBoundingClientRect())) {
      if (st.far) void loadOlderFar();
      else if (st.hasMore) void loadMoreEntries().catch(() => undefined);
    }
  }, [root, active, keepFarStill]);

  // The far part grew above the view: move the view by as much as its first section moved.
  useLayoutEffect(() => {
    const kept = anchor.current;
    const container = scrollerOf(root);
    if (!kept || !container) return;
    anchor.current = null;
    const section = document.getElementById(kept.id);
    if (!section) return;
    container.scrollTop += section.getBoundingClientRect().bottom - container.getBoundingClientRect().top - kept.bottom;
  }, [rendered, root]);

  useEffect(() => {
    const container = scrollerOf(root);
    if (!container || !active) return;
    let frame = 0;
    const later = () => {
      if (!frame) {
        frame = requestAnimationFrame(() => {
          frame = 0;
          if (!pinned.current) check();
        });
      }
    };
    later();
    const wheel = (event: WheelEvent) => {
      if (event.deltaY !== 0) heading.current = Math.sign(event.deltaY);
    };
    const key = (event: KeyboardEvent) => {
      if (["PageUp", "ArrowUp", "Home"].includes(event.key)) heading.current = -1;
      else if (["PageDown", "ArrowDown", "End", " "].includes(event.key)) heading.current = 1;
    };
    container.addEventListener("wheel", wheel, { passive: true });
    container.addEventListener("keydown", key, { passive: true });
    container.addEventListener("scroll", later, { passive: true });
    // A jump holding its place is not the person scrolling; loading starts when they move the line themselves.
    const byHand = ["wheel", "touchstart", "keydown", "pointerdown"] as const;
    for (const name of byHand) container.addEventListener(name, later, { passive: true });
    return () => {
      container.removeEventListener("wheel", wheel);
      container.removeEventListener("keydown", key);
      container.removeEventListener("scroll", later);
      for (const name of byHand) container.removeEventListener(name, later);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [check, active, s.entries, s.far, s.isLoadingEntries, s.hasMore, root, pinned]);

  return keepFarStill;
}

export function useTimelineLine(root: RefObject<HTMLElement | null>, reduceMotion: boolean, now: number) {
  const s = useStore(timelineStore, (x) => x);
  const far = s.far;
  const headGroups = useMemo(() => buildGroups(s.entries, s.granularity, now, { olderMissing: s.hasMore || far !== null }),
    [s.entries, s.granularity, now, s.hasMore, far]);
  const farGroups = useMemo(() => (far ? buildGroups(far.entries, s.granularity, now, { olderMissing: far.nextCursor !== null, newerMissing: true, head: false }) : []),
    [far, s.granularity, now]);
  // The groups drawn, for the effects that wait for a target to be in the page.
  const rendered = useMemo(() => [headGroups, farGroups], [headGroups, farGroups]);
  const [loaded, reload] = useFirstLoad();
  const [busy, setBusy] = useState<JumpTarget | null>(null);
  const [scrollTarget, setScrollTarget] = useState<JumpTarget | null>(null);
  const jumpToken = useRef(0);
  const pinned = useRef(false);
  const centred = useRef(new Set<string>());
  const hasLine = loaded && (s.entries.length > 0 || s.far !== null);
  const [activeYear, setActiveYear] = useActiveYear(root, hasLine, pinned);
  const keepFarStill = useEndLoading(root, s, hasLine && busy === null, pinned, rendered);
  const viewKey = `${s.granularity}/${s.dimension}`;

  /** Brings the target among the loaded entries; false when it cannot be found or another jump took over. */
  const bring = async (target: JumpTarget, token: number): Promise<boolean> => {
    const st = timelineStore.getState();
    if (target.kind === "marker") return st.entries.some((e) => e.occurredAt <= Date.now()) || !st.hasMore;
    const inYear = (e: EntrySummary) => entryDay(e).year === target.year;
    if (loadedEntries(st).some(inYear)) return true;
    const found = await placeFar(yearEndCursor(target.year), inYear, (e) => entryDay(e).year < target.year);
    return found && token === jumpToken.current;
  };

  const jump = useCallback(async (target: JumpTarget) => {
    const token = ++jumpToken.current;
    setScrollTarget(null);
    setBusy(target);
    try {
      if (await bring(target, token)) setScrollTarget(target);
    } finally {
      if (token === jumpToken.current) setBusy(null);
    }
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const cancelJump = useCallback(() => {
    jumpToken.current += 1;
    setBusy(null);
    setScrollTarget(null);
  }, []);

  // A jump scrolls once its target is drawn, focuses the year's heading or the marker and marks the rail.
  useLayoutEffect(() => {
    if (!scrollTarget) return;
    const container = scrollerOf(root);
    let element: HTMLElement | null = null;
    if (scrollTarget.kind === "marker") element = document.getElementById(MARKER_ID);
    else element = container?.querySelector<HTMLElement>(`section[id^="timeline-${String(scrollTarget.year).padStart(4, "0")}"]`) ?? null;
    if (!element || !container) return;
    setScrollTarget(null);
    const token = jumpToken.current;
    pinned.current = true;
    holdInPlace(container, element, scrollTarget.kind === "marker" ? "center" : "start", !reduceMotion,
      () => pinned.current && token === jumpToken.current);
    const focusable = scrollTarget.kind === "marker" ? element : element.querySelector<HTMLElement>("h2");
    if (focusable) {
      focusable.tabIndex = -1;
      focusable.focus({ preventScroll: true });
    }
    setActiveYear(scrollTarget.kind === "year" ? String(scrollTarget.year) : String(new Date(Date.now()).getFullYear()));
  }, [scrollTarget, rendered, reduceMotion]); // eslint-disable-line react-hooks/exhaustive-deps

  // First view: the marker to the centre once per view, once the line itself is drawn (a held line at once).
  useLayoutEffect(() => {
    if (!hasLine || centred.current.has(viewKey) || (s.isLoadingEntries && s.entries.length === 0)) return;
    centred.current.add(viewKey);
    const marker = document.getElementById(MARKER_ID);
    if (marker) scrollWithin(scrollerOf(root), marker, "center");
  }, [hasLine, rendered, viewKey, s.isLoadingEntries]); // eslint-disable-line react-hooks/exhaustive-deps

  return { s, loaded, reload, busy, activeYear, jump, cancelJump, keepFarStill, headGroups, farGroups };
}
