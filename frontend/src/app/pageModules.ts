// Each page lives in its own feature folder ("features/<name>/Page.tsx") and is loaded on first use.
// The route table finds them here, so adding a page never touches the shell.
import type { ComponentType } from "react";

type PageModule = { default: ComponentType };

const modules = import.meta.glob<PageModule>("../features/*/Page.tsx");

/** The loader of the page module for a top-level route name ("past", "present", …), or null. */
export function pageModuleLoader(name: string): (() => Promise<PageModule>) | null {
  return modules[`../features/${name}/Page.tsx`] ?? null;
}
