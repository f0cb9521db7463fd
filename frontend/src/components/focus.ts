// Focus helpers of the overlays: which elements take Tab, and where focus goes first.

const CANDIDATES = [
  "a[href]",
  "button:not([disabled])",
  "input:not([type='hidden']):not([disabled])",
  "textarea:not([disabled])",
  "select:not([disabled])",
  "[contenteditable]:not([contenteditable='false'])",
  "[tabindex]",
].join(",");

function displayed(el: HTMLElement): boolean {
  for (let node: HTMLElement | null = el; node; node = node.parentElement) {
    if (node.hidden || getComputedStyle(node).display === "none") return false;
  }
  return true;
}

/** Focused, or rendered: it has boxes and no ancestor is hidden (DOM-only test engines report boxes for all). */
function shown(el: HTMLElement): boolean {
  return el === document.activeElement || (el.getClientRects().length > 0 && displayed(el));
}

/** Elements inside `root` that Tab reaches: tab index 0 or more, outside inert areas, shown or focused. */
export function focusableElements(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(CANDIDATES)).filter((el) => {
    // every candidate but [tabindex] is focusable by nature, with tab index 0 unless one is given
    const tabIndex = el.hasAttribute("tabindex") ? el.tabIndex : 0;
    if (tabIndex < 0 || (el as HTMLButtonElement).disabled) return false;
    if (el instanceof HTMLInputElement && el.type === "hidden") return false;
    return !el.closest("[inert]") && shown(el);
  });
}

/** The first enabled [data-autofocus], else the first focusable element, else the root itself. */
export function initialFocusTarget(root: HTMLElement): HTMLElement {
  const marked = Array.from(root.querySelectorAll<HTMLElement>("[data-autofocus]")).find(
    (el) => !(el as HTMLButtonElement).disabled && !el.closest("[inert]"),
  );
  return marked ?? focusableElements(root)[0] ?? root;
}

/**
 * The element Tab (or Shift+Tab) moves to inside `root`, wrapping around; from
 * an element inside root that Tab does not reach, the first one after it (the
 * last one before it). Null when nothing inside takes focus.
 */
export function nextFocusTarget(root: HTMLElement, from: Element | null, backwards: boolean): HTMLElement | null {
  const list = focusableElements(root);
  if (list.length === 0) return null;
  const index = from ? list.indexOf(from as HTMLElement) : -1;
  if (index >= 0) return list[(index + (backwards ? -1 : 1) + list.length) % list.length]!;
  if (from && root.contains(from)) {
    if (backwards) {
      const before = list.filter((el) => el.compareDocumentPosition(from) & Node.DOCUMENT_POSITION_FOLLOWING);
      return before[before.length - 1] ?? list[list.length - 1]!;
    }
    return list.find((el) => el.compareDocumentPosition(from) & Node.DOCUMENT_POSITION_PRECEDING) ?? list[0]!;
  }
  return backwards ? list[list.length - 1]! : list[0]!;
}
