// Each page lives in its own feature folder ("features/<name>/Page.tsx") and is loaded on first use.
// The route table finds them here, so adding a page never touches the shell.
import type { ComponentType } from "react";

type PageModule = { default: ComponentType };

const modules = import.meta.glob<PageModule>("../features/*/Page.tsx");

/** The loader of the page module for a top-level route name ("past", "present", …), or null. */
export function pageModuleLoader(name: string): (() => Promise<PageModule>) | null {
  return modules[`../features/${name}/Page.tsx`] ?? null;
}

/**
 * Loads every page module ahead of its first visit, one after another once the first page has painted, so that
 * switching pages later waits for no download and no parse.
 */
export function preloadPageModules(): () => void {
  let stopped = false;
  const loaders = Object.values(modules);
  const next = () => {
    const load = loaders.shift();
    if (stopped || !load) return;
    load().then(later, later);
  };
  const later = () => {
    if (!stopped) setTimeout(next, 0);
  };
  // Two frames: the first page's content is on screen before anything else is read.
  const frame = requestAnimationFrame(() => requestAnimationFrame(later));
  return () => {
    stopped = true;
    cancelAnimationFrame(frame);
  };
}
