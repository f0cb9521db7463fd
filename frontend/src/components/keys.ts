// Keyboard helpers shared by the kit and pages.
import type { KeyboardEvent as ReactKeyboardEvent } from "react";

type AnyKeyEvent = KeyboardEvent | ReactKeyboardEvent;

/** A key event that belongs to an input-method composition (never act on it). */
export function isComposingKey(event: AnyKeyEvent): boolean {
  const native = "nativeEvent" in event ? event.nativeEvent : event;
  return native.isComposing || native.keyCode === 229;
}

/**
 * The index a roving-focus group moves to for a key: ArrowRight/ArrowDown next,
 * ArrowLeft/ArrowUp previous (both wrapping), Home first, End last; null for
 * other keys. `vertical` false leaves ArrowUp/ArrowDown alone.
 */
export function rovingTarget(key: string, index: number, count: number, vertical = true): number | null {
  if (count <= 0) return null;
  switch (key) {
    case "ArrowRight":
      return (index + 1) % count;
    case "ArrowLeft":
      return (index - 1 + count) % count;
    case "ArrowDown":
      return vertical ? (index + 1) % count : null;
    case "ArrowUp":
      return vertical ? (index - 1 + count) % count : null;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}
