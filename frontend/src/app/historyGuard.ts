// While a restore runs, the address stays where the restore began. A history change that is not one of the
// router's own entries (a changed hash) is undone by putting the address back; a step to one of the router's
// entries is left to the router's blocker, which steps back itself.
//
// The listeners must run before the router's own "popstate" listener: at the window, listeners run in the order
// they were added, whatever their phase, so a guard added later could stop the event only after the router had
// already moved to the new route. Hence `installHistoryGuard` runs before the router is created.
import { getLibraryState, subscribeLibraryState } from "../api/libraryApi";

function routerIndex(state: unknown): number | null {
  const idx = (state as { idx?: unknown } | null)?.idx;
  return typeof idx === "number" ? idx : null;
}

/** Adds the guard's listeners to `target` once; answers the function that removes them. */
export function installHistoryGuard(target: Window = window): () => void {
  let address = target.location.href;
  let savedState: unknown = target.history.state;
  let restoring = false;
  // The router answers a blocked step by stepping back; that step lands on the saved entry and is its own.
  let routerStepsBack = false;

  const unsubscribe = subscribeLibraryState(() => {
    const now = getLibraryState().restoring;
    if (now && !restoring) {
      address = target.location.href;
      savedState = target.history.state;
      routerStepsBack = false;
    }
    restoring = now;
  });

  const putBack = (event: Event) => {
    event.stopImmediatePropagation();
    if (target.location.href !== address) target.history.replaceState(savedState, "", address);
  };

  const onPop = (event: PopStateEvent) => {
    if (!getLibraryState().restoring) return;
    const index = routerIndex(event.state);
    const savedIndex = routerIndex(savedState);
    if (index !== null && index !== savedIndex) {
      routerStepsBack = true;
      return;
    }
    if (index !== null && routerStepsBack) {
      routerStepsBack = false;
      return;
    }
    // Not the router's entry, or a step to an entry the router is on already (the blocker would answer that
    // one with a reload).
    putBack(event);
  };
  const onHash = (event: HashChangeEvent) => {
    if (!getLibraryState().restoring || target.location.href === address) return;
    putBack(event);
  };
  target.addEventListener("popstate", onPop);
  target.addEventListener("hashchange", onHash);
  return () => {
    unsubscribe();
    target.removeEventListener("popstate", onPop);
    target.removeEventListener("hashchange", onHash);
  };
}
