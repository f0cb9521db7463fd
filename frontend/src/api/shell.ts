// The desktop shell's own facilities (native dialogs, the window theme, the close guard). Only the desktop
// window has them; every function here refuses in a plain browser, where callers use their browser variant.
import { desktopBridge } from "./bridge";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

function shell(name: string, args: Record<string, unknown>): Promise<unknown> {
  const bridge = desktopBridge();
  if (!bridge) return Promise.reject(new Error(`shell command ${name} needs the desktop program`));
  return bridge.shell(name, args);
}

/** The chosen path (file or folder), or null when the user cancelled. Answers what the shell gave. */
export const openDialog = (options: OpenDialogOptions): Promise<unknown> => shell("dialog_open", { ...options });

export const saveDialog = (options: SaveDialogOptions): Promise<unknown> => shell("dialog_save", { ...options });

/** Sets the native window theme; null follows the system. */
export const setNativeTheme = (theme: "light" | "dark" | null): Promise<unknown> => shell("set_theme", { theme });

/** While held, the window's close request is refused. */
export const holdWindowClose = (hold: boolean): Promise<unknown> => shell("close_guard", { hold });

/**
 * Answers the window's close request: when the shell announces "before-close", `save` runs and, however it ends,
 * the shell hears "close_ready" and closes the window (it closes by itself after a bounded wait otherwise).
 * Nothing in a plain browser. Resolves to the function that stops listening.
 */
export async function answerWindowClose(save: () => Promise<void>): Promise<() => void> {
  const bridge = desktopBridge();
  if (!bridge) return () => undefined;
  return bridge.listen("before-close", () => {
    void save()
      .catch(() => undefined)
      .then(() => bridge.shell("close_ready", {}))
      .catch(() => undefined);
  });
}
