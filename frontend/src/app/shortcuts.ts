// The keyboard shortcuts of the shell, their labels, the single-key preference and the focus request that a
// navigating shortcut leaves for the page it opens.
import { useSyncExternalStore } from "react";

export interface Binding {
  key: string;
  ctrl: boolean;
}

export type ShortcutFocus = "search" | "journal" | "heading";

export interface Shortcut {
  action: "help" | "navigate" | "escape";
  path?: string;
  focus?: ShortcutFocus;
  label: string;
  bindings: readonly Binding[];
}

const ctrl = (key: string): Binding => ({ key, ctrl: true });
const plain = (key: string): Binding => ({ key, ctrl: false });

/** In match order: the first match wins. */
export const SHORTCUTS: readonly Shortcut[] = [
  { action: "help", label: "打开键盘快捷键", bindings: [ctrl("/"), plain("?")] },
  { action: "navigate", path: "/search", focus: "search", label: "聚焦搜索框", bindings: [ctrl("k"), plain("/")] },
  { action: "navigate", path: "/present", focus: "journal", label: "开始写今日日记", bindings: [ctrl("n")] },
  { action: "navigate", path: "/past", focus: "heading", label: "打开过去", bindings: [ctrl("1")] },
  { action: "navigate", path: "/present", focus: "heading", label: "打开现在", bindings: [ctrl("2")] },
  { action: "navigate", path: "/future", focus: "heading", label: "打开未来", bindings: [ctrl("3")] },
  { action: "navigate", path: "/timeline", focus: "heading", label: "打开人生时间线", bindings: [ctrl("4")] },
  { action: "navigate", path: "/search", focus: "heading", label: "打开搜索", bindings: [ctrl("5")] },
  { action: "navigate", path: "/review", focus: "heading", label: "打开定期回顾", bindings: [ctrl("6")] },
  { action: "navigate", path: "/settings", focus: "heading", label: "打开设置", bindings: [ctrl("7"), ctrl(",")] },
  { action: "escape", label: "关闭浮层", bindings: [plain("Escape")] },
];

/** One character without Ctrl ("?" and "/"); "Escape" is not one. */
export function isSingleKey(binding: Binding): boolean {
  return !binding.ctrl && [...binding.key].length === 1;
}

export function shortcutLabel(binding: Binding): string {
  if (binding.ctrl) return `Ctrl+${binding.key.toUpperCase()}`;
  if (binding.key === "Escape") return "Esc";
  return binding.key;
}

export function ariaKeyShortcuts(bindings: readonly Binding[], singleKeys: boolean): string {
  return bindings
    .filter((b) => singleKeys || !isSingleKey(b))
    .map((b) => (b.ctrl ? `Control+${b.key.toUpperCase()}` : b.key))
    .join(" ");
}

/** The shortcut that opens `path` with focus on its heading (for the sidebar's aria-keyshortcuts). */
export function navigationShortcut(path: string): Shortcut | undefined {
  return SHORTCUTS.find((s) => s.action === "navigate" && s.path === path && s.focus === "heading");
}

export interface ShortcutKeyEvent {
  key: string;
  keyCode?: number;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  repeat: boolean;
  isComposing?: boolean;
  defaultPrevented: boolean;
  target: EventTarget | null;
}

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).closest !== "function") return false;
  const el = target as HTMLElement;
  if (el.isContentEditable) return true;
  return el.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"], [role="textbox"], [role="combobox"]') !== null;
}

export function matchShortcut(event: ShortcutKeyEvent, singleKeys: boolean): Shortcut | undefined {
  if (event.defaultPrevented || event.repeat || event.isComposing || event.keyCode === 229) return undefined;
  if (event.altKey || event.metaKey) return undefined;
  for (const shortcut of SHORTCUTS) {
    for (const binding of shortcut.bindings) {
      if (event.key.toLowerCase() !== binding.key.toLowerCase()) continue;
      if (event.ctrlKey !== binding.ctrl) continue;
      if (event.shiftKey && binding.key !== "?") continue;
      if (isSingleKey(binding) && (!singleKeys || isEditableTarget(event.target))) continue;
      return shortcut;
    }
  }
  return undefined;
}

// The single-key preference, kept in local storage and shared by every subscriber.
const SINGLE_KEY_STORAGE = "tw.keyboard.singleKeyShortcuts";
const singleKeyListeners = new Set<() => void>();

function readSingleKeys(): boolean {
  try {
    return localStorage.getItem(SINGLE_KEY_STORAGE) !== "off";
  } catch {
    return true;
  }
}

let singleKeys = readSingleKeys();

export function getSingleKeyShortcuts(): boolean {
  return singleKeys;
}

export function setSingleKeyShortcuts(on: boolean): void {
  singleKeys = on;
  try {
    localStorage.setItem(SINGLE_KEY_STORAGE, on ? "on" : "off");
  } catch {
    // storage refused: the preference holds for this page load
  }
  for (const l of [...singleKeyListeners]) l();
}

export function useSingleKeyShortcuts(): boolean {
  return useSyncExternalStore(
    (l) => {
      singleKeyListeners.add(l);
      return () => singleKeyListeners.delete(l);
    },
    () => singleKeys,
    () => singleKeys,
  );
}

// The focus request a navigating shortcut leaves; the shell's focus rule takes it on the next route change.
export interface FocusRequest {
  path: string;
  target: ShortcutFocus;
  serial: number;
}

let focusRequest: FocusRequest | null = null;
let focusSerial = 0;
const focusListeners = new Set<() => void>();

export function requestFocus(path: string, target: ShortcutFocus): FocusRequest {
  focusSerial += 1;
  focusRequest = { path, target, serial: focusSerial };
  for (const l of [...focusListeners]) l();
  return focusRequest;
}

export function takeFocusRequest(path: string): FocusRequest | null {
  if (!focusRequest || focusRequest.path !== path) return null;
  const r = focusRequest;
  focusRequest = null;
  return r;
}

export function peekFocusRequest(): FocusRequest | null {
  return focusRequest;
}

export function clearFocusRequest(): void {
  focusRequest = null;
}

export function onFocusRequest(listener: () => void): () => void {
  focusListeners.add(listener);
  return () => focusListeners.delete(listener);
}
