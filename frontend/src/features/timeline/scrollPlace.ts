// Scrolling inside the page's own scroll container only: an element's scrollIntoView would also move the shell's
// frames when the target cannot reach the wanted place.

/** How far the page's own scroll container must scroll to bring the element to its place. */
export function offsetWithin(container: HTMLElement, element: HTMLElement, block: "start" | "center"): number {
  const box = container.getBoundingClientRect();
  const rect = element.getBoundingClientRect();
  return block === "start" ? rect.top - box.top - 16 : rect.top - box.top - (box.height - rect.height) / 2;
}

/**
 * Scrolls only the page's own scroll container (an element's scrollIntoView would also move the shell's frames
 * when the target cannot reach the wanted place).
 */
export function scrollWithin(container: HTMLElement | null, element: HTMLElement, block: "start" | "center") {
  if (container) container.scrollTop += offsetWithin(container, element, block);
}

const GLIDE_MS = 320;
const SETTLE_MS = 1500;

/**
 * Brings the element to its place and holds it there while the rows around it are drawn and measured (their
 * heights were estimates). The glide is computed from the element's live position each frame, so rows appearing
 * above it during the glide do not throw it off; a long way is mostly skipped, only the last screen glides.
 * Stops when `going()` turns false (the user took over, another jump began) or once the place held a while.
 */
export function holdInPlace(container: HTMLElement, element: HTMLElement, block: "start" | "center", smooth: boolean, going: () => boolean) {
  const started = performance.now();
  let glide = 0;
  if (smooth) {
    const far = container.clientHeight * 1.2;
    const offset = offsetWithin(container, element, block);
    if (Math.abs(offset) > far) container.scrollTop += offset - Math.sign(offset) * far;
    glide = offsetWithin(container, element, block);
  }
  let still = 0;
  const step = () => {
    if (!going() || !element.isConnected) return;
    const elapsed = performance.now() - started;
    const progress = smooth ? Math.min(1, elapsed / GLIDE_MS) : 1;
    const left = glide * (1 - progress) ** 3;
    const move = offsetWithin(container, element, block) - left;
    const before = container.scrollTop;
    if (Math.abs(move) >= 1) container.scrollTop += move;
    still = progress === 1 && container.scrollTop === before ? still + 1 : 0;
    if (elapsed < SETTLE_MS || still < 20) {
      if (elapsed < SETTLE_MS * 4) requestAnimationFrame(step);
    }
  };
  step();
}

/** The first section whose bottom lies below `top` (sections follow each other down the line). */
export function firstBelow(sections: ArrayLike<HTMLElement>, top: number): HTMLElement | undefined {
  let low = 0;
  let high = sections.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (sections[mid]!.getBoundingClientRect().bottom > top) high = mid;
    else low = mid + 1;
  }
  return sections[low];
}

