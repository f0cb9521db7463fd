// The desktop shell's global object, as the program's window gives it to the page.

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface TarnwickBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void>;
  attachmentUrl(id: string): string;
  shell(name: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    tarnwick?: TarnwickBridge;
  }
  /** true in the browser variant of the build, false in the program's embedded assets. */
  const __TW_BROWSER__: boolean;
}

export function desktopBridge(): TarnwickBridge | undefined {
  return typeof window === "undefined" ? undefined : window.tarnwick;
}

/** The runtime word the desktop program reports and marks the page with. */
export const DESKTOP_RUNTIME = "webkitgtk";
