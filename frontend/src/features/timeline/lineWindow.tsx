// The windowed line: a group's rows are drawn in chunks, and only chunks near the visible area hold their rows;
// the others are empty blocks of the height their rows had when last drawn (or an estimate from the rows drawn so
// far). One IntersectionObserver decides which chunks are near; one ResizeObserver records drawn heights and keeps
// the view still when a chunk above it changes height (the page's engine may not anchor scrolling by itself).
// New chunks are drawn at once, up to a budget of rows, without asking where they are: measuring them as they
// mount would force a layout per pass (group, then chunk, then rows) before the first paint. The observer's first
// answer, after the paint, empties those that are far. Beyond the budget a chunk is measured as it mounts.
import { createContext, useContext, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";

/** Rows per chunk: small enough that a chunk is cheap to draw, large enough that a long line has few chunks. */
export const CHUNK_ROWS = 40;
/** How far beyond the visible area (above and below) chunks hold their rows. */
const NEAR_PX = 1600;
/** Rows drawn at once without asking where they are, between two answers of the observer: a few screens' worth. */
const DRAW_AT_ONCE_ROWS = 120;
/** Row heights assumed before any row of a zoom was drawn. */
const FIRST_ESTIMATE: Record<string, number> = { year: 76, month: 96 };

type NearListener = (near: boolean) => void;

export interface LineWindow {
  /** Whether `rows` new rows may be drawn before their place is known; takes them from the budget when `take`. */
  drawAtOnce(rows: number, take?: boolean): boolean;
  /**
   * Follows whether `element` is near the visible area, and answers a function to stop. When `measure` holds it
   * also answers whether the element is near now (a layout); else the observer tells after the next paint.
   */
  watch(element: HTMLElement, listener: NearListener, measure: boolean): { near: boolean; stop: () => void };
  /** The height of a chunk: as last drawn, else estimated from the rows drawn so far in its zoom. */
  heightOf(key: string, rows: number, zoom: string): number;
}

const scrollerOf = (element: HTMLElement) => element.closest<HTMLElement>(".tw-page__scroll");

export function createLineWindow(): LineWindow {
  let scroller: HTMLElement | null = null;
  let near: IntersectionObserver | null = null;
  let sizes: ResizeObserver | null = null;
  const listeners = new Map<Element, NearListener>();
  const lastHeight = new WeakMap<Element, number>();
  let budget = DRAW_AT_ONCE_ROWS;
  // Drawn heights by chunk key, and per zoom the sums of drawn heights and rows they came from.
  const drawn = new Map<string, { height: number; rows: number; zoom: string }>();
  const sums = new Map<string, { height: number; rows: number }>();

  const record = (key: string, zoom: string, rows: number, height: number) => {
    const sum = sums.get(zoom) ?? { height: 0, rows: 0 };
    const before = drawn.get(key);
    if (before) {
      sum.height -= before.height;
      sum.rows -= before.rows;
    }
    if (rows > 0) {
      sum.height += height;
      sum.rows += rows;
    }
    sums.set(zoom, sum);
    drawn.set(key, { height, rows, zoom });
  };

  const onResize = (items: ResizeObserverEntry[]) => {
    if (!scroller) return;
    const top = scroller.getBoundingClientRect().top;
    let shift = 0;
    for (const item of items) {
      const element = item.target as HTMLElement;
      const height = item.borderBoxSize?.[0]?.blockSize ?? item.contentRect.height;
      const before = lastHeight.get(element);
      lastHeight.set(element, height);
      const { chunk, rows, zoom, drawnRows, open } = element.dataset;
      if (chunk && zoom && drawnRows === "1") record(chunk, zoom, Number(rows), height);
      // An open group's rows are chunks, which keep the view still themselves.
      if (open === "1") continue;
      // A chunk that starts above the view pushes what is seen: move the view by as much.
      if (before !== undefined && before !== height && element.getBoundingClientRect().top < top) shift += height - before;
    }
    if (shift !== 0) scroller.scrollTop += shift;
  };

  const bind = (element: HTMLElement) => {
    const found = scrollerOf(element);
    if (found === scroller && near) return;
    near?.disconnect();
    sizes?.disconnect();
    scroller = found;
    near = new IntersectionObserver(
      (items) => {
        // Every chunk drawn at once has its answer now (the first one comes for each observed element).
        budget = DRAW_AT_ONCE_ROWS;
        for (const item of items) listeners.get(item.target)?.(item.isIntersecting);
      },
      { root: scroller, rootMargin: `${NEAR_PX}px 0px` },
    );
    sizes = new ResizeObserver(onResize);
    for (const watched of listeners.keys()) {
      near.observe(watched);
      sizes.observe(watched);
    }
  };

  return {
    drawAtOnce(rows, take = true) {
      if (rows > budget) return false;
      if (take) budget -= rows;
      return true;
    },
    watch(element, listener, measure) {
      bind(element);
      listeners.set(element, listener);
      near!.observe(element);
      sizes!.observe(element);
      let isNear = true;
      if (measure) {
        const rect = element.getBoundingClientRect();
        // The height it has now, so the first change (often right away: drawing its rows) also keeps the view still.
        lastHeight.set(element, rect.height);
        if (scroller) {
          const box = scroller.getBoundingClientRect();
          isNear = rect.bottom >= box.top - NEAR_PX && rect.top <= box.bottom + NEAR_PX;
        }
      }
      return {
        near: isNear,
        stop: () => {
          listeners.delete(element);
          near?.unobserve(element);
          sizes?.unobserve(element);
        },
      };
    },
    heightOf(key, rows, zoom) {
      const known = drawn.get(key);
      if (known) return known.height;
      const sum = sums.get(zoom);
      const perRow = sum && sum.rows > 0 ? sum.height / sum.rows : (FIRST_ESTIMATE[zoom] ?? 80);
      return Math.round(rows * perRow);
    },
  };
}

export const LineWindowContext = createContext<LineWindow | null>(null);

interface ChunkProps {
  /** Names the chunk's rows: the same key must mean the same rows, so its drawn height can stand in for them. */
  chunkKey: string;
  rows: number;
  zoom: string;
  /** Always drawn (the "today" marker must exist to be jumped to). */
  pinned?: boolean;
  render: () => ReactNode;
}

/** Whether the element is near the view: at first drawn at once while `guess` allows, else measured as it mounts. */
function useNear(line: LineWindow | null, ref: RefObject<HTMLDivElement | null>, guess: () => boolean): boolean {
  const [first] = useState(() => line !== null && guess());
  const [near, setNear] = useState(first);
  useLayoutEffect(() => {
    if (!line || !ref.current) return;
    const watched = line.watch(ref.current, setNear, !first);
    if (!first) setNear(watched.near);
    return watched.stop;
  }, [line, ref]); // eslint-disable-line react-hooks/exhaustive-deps
  return near;
}

export interface ChunkSpec {
  key: string;
  rows: number;
  pinned: boolean;
  render: () => ReactNode;
}

/**
 * A group's rows: far from the view one empty block as tall as all its chunks, so a long line has few elements
 * to lay out; near it (or holding the marker) its chunks, each drawn or not by itself.
 */
export function GroupRows({ chunks, zoom }: { chunks: readonly ChunkSpec[]; zoom: string }) {
  const line = useContext(LineWindowContext);
  const ref = useRef<HTMLDivElement>(null);
  // Opened at once while its first chunk may still be drawn so; the chunks take their rows from the budget themselves.
  const near = useNear(line, ref, () => line!.drawAtOnce(chunks[0]?.rows ?? 0, false));
  const open = near || !line || chunks.some((c) => c.pinned);
  let height = 0;
  if (!open) for (const c of chunks) height += line!.heightOf(c.key, c.rows, zoom);
  return (
    <div ref={ref} role="none" className={open ? "tw-tl-rows" : "tw-tl-rows tw-tl-chunk--spacer"} data-open={open ? "1" : "0"}
      style={open ? undefined : { height }}>
      {open && chunks.map((c) => <RowChunk key={c.key} chunkKey={c.key} rows={c.rows} zoom={zoom} pinned={c.pinned} render={c.render} />)}
    </div>
  );
}

/** A run of rows inside a group's list, drawn only near the visible area. */
export function RowChunk({ chunkKey, rows, zoom, pinned = false, render }: ChunkProps) {
  const line = useContext(LineWindowContext);
  const ref = useRef<HTMLDivElement>(null);
  const near = useNear(line, ref, () => pinned || line!.drawAtOnce(rows));
  const drawnRows = pinned || near || !line;
  return (
    <div ref={ref} role="none" className={drawnRows ? "tw-tl-chunk" : "tw-tl-chunk tw-tl-chunk--spacer"}
      data-chunk={chunkKey} data-rows={rows} data-zoom={zoom} data-drawn-rows={drawnRows ? "1" : "0"}
      style={drawnRows ? undefined : { height: line!.heightOf(chunkKey, rows, zoom) }}>
      {drawnRows ? render() : null}
    </div>
  );
}
