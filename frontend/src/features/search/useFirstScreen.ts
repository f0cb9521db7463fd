// How many hits of an answer are drawn: a new answer draws the hits that fit the window first, so they are painted
// without waiting for the rest, and the rest a frame after that paint (drawn at once after it, they would hold up
// the next frame, the one that shows the first hits have been painted). Fifty hits with their icons and marked
// snippets cost the engine several times the first screen's worth.
import { useEffect, useState } from "react";

/** Hits drawn with a new answer: a window's height of the shortest hit (a title and one line) and a few more. */
export function firstScreenCount(windowHeight: number): number {
  return Math.min(50, Math.max(8, Math.ceil(windowHeight / 64)));
}

/**
 * The number of the `count` hits of `answer` to draw: the first screen while `answer` is new, all of them from the
 * second frame after it was drawn. The same answer drawn again (a tick of the clock, a letter check) keeps its count.
 */
export function useFirstScreen(answer: unknown, count: number): number {
  const [drawn, setDrawn] = useState<{ answer: unknown; all: boolean }>({ answer, all: false });
  const fresh = drawn.answer !== answer;
  if (fresh) setDrawn({ answer, all: false });
  const all = !fresh && drawn.all;
  const first = firstScreenCount(typeof window === "undefined" ? 800 : window.innerHeight);
  useEffect(() => {
    if (all || count <= first) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // A frame's callback runs before its paint, a task queued from it after: the first screen is painted in the
    // first frame, the rest drawn after the second.
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        timer = setTimeout(() => setDrawn((d) => (d.answer === answer ? { answer, all: true } : d)));
      });
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [answer, all, count, first]);
  return all ? count : Math.min(count, first);
}
