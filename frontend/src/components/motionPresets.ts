// Motion presets of the kit (the page entrance is a style-sheet animation of the shell). Under the system's
// reduced-motion setting every preset only fades (0.2 s).
import { useSyncExternalStore } from "react";
import type { Transition, Variants } from "motion/react";

const QUERY = "(prefers-reduced-motion: reduce)";

function subscribe(listener: () => void): () => void {
  if (typeof window === "undefined" || !window.matchMedia) return () => undefined;
  const mq = window.matchMedia(QUERY);
  mq.addEventListener("change", listener);
  return () => mq.removeEventListener("change", listener);
}

function reduced(): boolean {
  return typeof window !== "undefined" && !!window.matchMedia && window.matchMedia(QUERY).matches;
}

/** Follows the media query "(prefers-reduced-motion: reduce)". */
export function usePrefersReducedMotion(): boolean {
  return useSyncExternalStore(subscribe, reduced, () => false);
}

/** The spring of sliding indicators (segmented thumb, sidebar indicator). */
export const indicatorSpring: Transition = { type: "spring", stiffness: 380, damping: 34 };

/**
 * The same spring as a style-sheet easing, for indicators that the engine animates by itself: the spring's way
 * from 0 to 1 (mass 1, at rest at the start) sampled at 18 even steps over the time it takes to settle.
 */
export const INDICATOR_SPRING_MS = 340;
export const INDICATOR_SPRING_EASING =
  "linear(0, 0.062, 0.196, 0.352, 0.501, 0.631, 0.737, 0.819, 0.880, 0.924, 0.955, 0.975, 0.988, 0.996, 1, 1.002, 1.003, 1)";

const fade = (): Variants => ({
  initial: { opacity: 0 },
  animate: { opacity: 1, transition: { duration: 0.2 } },
  exit: { opacity: 0, transition: { duration: 0.2 } },
});

const popSpring: Transition = { type: "spring", stiffness: 300, damping: 30 };

export function sheetMotion(reduce: boolean): Variants {
  if (reduce) return fade();
  return {
    initial: { opacity: 0, y: 16, scale: 0.97 },
    animate: { opacity: 1, y: 0, scale: 1, transition: popSpring },
    exit: { opacity: 0, scale: 0.98, transition: { duration: 0.16 } },
  };
}

export function toastMotion(reduce: boolean): Variants {
  if (reduce) return fade();
  return {
    initial: { opacity: 0, scale: 0.96 },
    animate: { opacity: 1, scale: 1, transition: popSpring },
    exit: { opacity: 0, scale: 0.96, transition: { duration: 0.16 } },
  };
}

export const scrimMotion: Variants = {
  initial: { opacity: 0 },
  animate: { opacity: 1, transition: { duration: 0.2 } },
  exit: { opacity: 0, transition: { duration: 0.16 } },
};
