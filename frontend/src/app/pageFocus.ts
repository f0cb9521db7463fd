// Page titles and where focus goes after a route change: the page's level-1 heading, or the element a
// shortcut asked for. Pages render lazily, so both are re-checked as the route's content changes.
import { useEffect, useRef, type RefObject } from "react";
import { getLibraryState, getOpenDialogCount } from "../api/libraryApi";
import { clearFocusRequest, onFocusRequest, peekFocusRequest, type FocusRequest } from "./shortcuts";

export const TITLE_SUFFIX = " · Tarnwick";

function visible(el: Element | null): el is HTMLElement {
  return el instanceof HTMLElement && el.getClientRects().length > 0;
}

/** The heading that names the route: the visible route dialog's title, or the route's toolbar heading. */
export function routeHeading(container: HTMLElement, dialogRoute: boolean): HTMLElement | null {
  if (dialogRoute) {
    const titles = [...document.querySelectorAll('[role="dialog"] [data-route-dialog-title]')].filter(visible);
    return (titles[titles.length - 1] as HTMLElement | undefined) ?? null;
  }
  return container.querySelector<HTMLElement>(".tw-toolbar h1") ?? container.querySelector<HTMLElement>("h1");
}

function focusTarget(container: HTMLElement, target: string): HTMLElement | null {
  return (
    container.querySelector<HTMLElement>(`[data-shortcut-focus="${target}"]`) ??
    container.querySelector<HTMLElement>(`[data-shortcut-focus-fallback="${target}"]`)
  );
}

export function usePageFocus(container: RefObject<HTMLElement | null>, path: string, routeKey: string): void {
  const firstRoute = useRef(true);
  const pass = useRef({
    path: "",
    done: false,
    focused: null as HTMLElement | null,
    // the shortcut target this pass focused: when its element is replaced, the new one gets focus, not the heading
    target: null as string | null,
    userActed: false,
    first: true,
  });

  useEffect(() => {
    const root = container.current;
    if (!root) return;
    const dialogRoute = path !== routeKey && path.startsWith(`${routeKey}/`);
    pass.current = { path, done: false, focused: null, target: null, userActed: false, first: firstRoute.current };
    firstRoute.current = false;

    const check = () => {
      const heading = routeHeading(root, dialogRoute);
      const text = heading?.textContent?.trim();
      if (text) {
        const title = `${text}${TITLE_SUFFIX}`;
        if (document.title !== title) document.title = title;
      }
      const p = pass.current;
      if (p.done) {
        // the focused element was replaced and focus fell back to the body: focus again
        if (p.focused && !p.focused.isConnected && document.activeElement === document.body) {
          p.done = false;
          p.focused = null;
        } else return;
      }
      const request: FocusRequest | null = peekFocusRequest()?.path === path ? peekFocusRequest() : null;
      const target = request ? request.target : p.target;
      if (p.first && !target) return void (p.done = true);
      if (dialogRoute || getOpenDialogCount() > 0 || getLibraryState().restoring) return;
      if (request && request.target === "journal" && p.userActed) {
        clearFocusRequest();
        return void (p.done = true);
      }
      if (target && target !== "heading") {
        const el = focusTarget(root, target);
        if (!el) return;
        el.focus();
        // A target that is there but cannot take focus yet (hidden while its part of the page loads, not yet
        // editable) is tried again when the page changes, until it holds focus.
        if (document.activeElement !== el) return;
        if (el instanceof HTMLInputElement && request) el.select();
        if (request) clearFocusRequest();
        p.done = true;
        p.focused = el;
        p.target = target;
        return;
      }
      if (!heading || heading.closest("[inert]")) return;
      heading.focus({ preventScroll: true });
      if (request) clearFocusRequest();
      p.done = true;
      p.focused = heading;
    };

    const onUser = () => {
      if (peekFocusRequest()?.target === "journal") pass.current.userActed = true;
    };
    root.addEventListener("pointerdown", onUser, true);
    root.addEventListener("focusin", onUser, true);
    const observer = new MutationObserver(check);
    observer.observe(dialogRoute ? document.body : root, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ["inert", "data-shortcut-focus", "style", "hidden", "contenteditable"] });
    const stopRequests = onFocusRequest(() => {
      if (peekFocusRequest()?.path !== path) return;
      pass.current = { ...pass.current, done: false, focused: null, target: null, userActed: false, first: false };
      check();
    });
    // dialogs and restores end without touching the route: look again then
    const timer = setInterval(check, 250);
    check();
    return () => {
      observer.disconnect();
      stopRequests();
      clearInterval(timer);
      root.removeEventListener("pointerdown", onUser, true);
      root.removeEventListener("focusin", onUser, true);
    };
  }, [container, path, routeKey]);
}
