// The appearance store: the chosen theme (kept in the back end's settings and in local storage for the first
// paint), the system appearance the back end reports, a preview theme from the page address, and the queue that
// makes the native window follow the page's theme.
import { useEffect } from "react";
import { commandTransport, getAppearance, isDesktop, onAppearanceChanged, holdSubscription } from "../api/contract";
import type { Appearance } from "../api/types";
import { createStore, getSettings, registerLibraryStore, setSetting, useStore } from "../api/libraryApi";
import { setNativeTheme } from "../api/shell";

export type Theme = "system" | "light" | "dark";

export interface AppearanceState {
  theme: Theme;
  system: Appearance | null;
  previewTheme: Theme | null;
  loaded: boolean;
  setTheme: (theme: Theme) => Promise<void>;
}

const STORAGE_KEY = "tw.appearance";

export function isTheme(value: unknown): value is Theme {
  return value === "system" || value === "light" || value === "dark";
}

function savedTheme(): Theme {
  try {
    const value = (JSON.parse(localStorage.getItem(STORAGE_KEY) ?? "{}") as { theme?: unknown } | null)?.theme;
    return isTheme(value) ? value : "system";
  } catch {
    return "system";
  }
}

function saveTheme(theme: Theme): void {
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ theme }));
  } catch {
    // storage refused: the first paint falls back to the system
  }
}

/** The theme parameter of the page address (query, or after "?" in the fragment). */
export function addressTheme(search: string, hash: string): Theme | null {
  const fromQuery = new URLSearchParams(search).get("theme");
  const mark = hash.indexOf("?");
  const value = fromQuery ?? (mark >= 0 ? new URLSearchParams(hash.slice(mark + 1)).get("theme") : null);
  return isTheme(value) ? value : null;
}

let sequence = 0;

export const appearanceStore = createStore<AppearanceState>({
  theme: savedTheme(),
  system: null,
  previewTheme: typeof location === "undefined" ? null : addressTheme(location.search, location.hash),
  loaded: false,
  setTheme: async (theme) => {
    const mine = ++sequence;
    await setSetting("theme", theme);
    if (mine === sequence) appearanceStore.setState({ theme, previewTheme: null, loaded: true });
  },
});

export function useAppearanceStore<U>(selector: (state: AppearanceState) => U): U {
  return useStore(appearanceStore, selector);
}

export function effectiveTheme(state: Pick<AppearanceState, "theme" | "previewTheme">): Theme {
  return state.previewTheme ?? state.theme;
}

async function loadStoredTheme(): Promise<void> {
  const mine = ++sequence;
  try {
    const settings = (await getSettings()) as Record<string, unknown>;
    if (mine !== sequence) return;
    appearanceStore.setState({ theme: isTheme(settings.theme) ? settings.theme : "system", loaded: true });
  } catch {
    if (mine === sequence) appearanceStore.setState({ loaded: true });
  }
}

registerLibraryStore("first-paint theme", null, () => saveTheme("system"));
registerLibraryStore(
  "appearance",
  appearanceStore,
  () => {
    sequence += 1;
    appearanceStore.setState({ theme: "system", loaded: false });
  },
  () => loadStoredTheme(),
);

// Native theme requests run one at a time; the newest waiting one runs next.
export interface NativeThemeRequest {
  theme: "light" | "dark" | null;
  systemTheme: string | null;
}

export function createNativeThemeQueue(apply: (theme: "light" | "dark" | null) => Promise<unknown>) {
  let applied: NativeThemeRequest | null = null;
  let waiting: NativeThemeRequest | null = null;
  let running = false;
  const same = (a: NativeThemeRequest | null, b: NativeThemeRequest) => !!a && a.theme === b.theme && a.systemTheme === b.systemTheme;
  const drain = async () => {
    running = true;
    while (waiting) {
      const request = waiting;
      waiting = null;
      if (same(applied, request)) continue;
      try {
        await apply(request.theme);
        applied = request;
      } catch {
        applied = null;
        console.warn("Could not sync the native window theme");
      }
    }
    running = false;
  };
  return (request: NativeThemeRequest): Promise<void> => {
    waiting = request;
    return running ? Promise.resolve() : drain();
  };
}

const queueNativeTheme = createNativeThemeQueue(setNativeTheme);

/** Runs once in the root component. */
export function useAppearance(): void {
  const theme = useAppearanceStore(effectiveTheme);
  const system = useAppearanceStore((s) => s.system);
  const loaded = useAppearanceStore((s) => s.loaded);
  const stored = useAppearanceStore((s) => s.theme);
  const material = system?.material ?? "none";
  const reduceTransparency = system?.reduceTransparency === true;

  useEffect(() => {
    void loadStoredTheme();
    getAppearance().then(
      (appearance) => appearanceStore.setState({ system: appearance }),
      () => undefined,
    );
    return holdSubscription(onAppearanceChanged((appearance) => appearanceStore.setState({ system: appearance })));
  }, []);

  useEffect(() => {
    const root = document.documentElement;
    if (theme === "system") root.removeAttribute("data-theme");
    else root.setAttribute("data-theme", theme);
    root.setAttribute("data-runtime", isDesktop ? commandTransport.runtime : "browser");
    root.setAttribute("data-material", material);
    if (reduceTransparency) root.setAttribute("data-reduce-transparency", "true");
    else root.removeAttribute("data-reduce-transparency");
  }, [theme, material, reduceTransparency]);

  useEffect(() => {
    if (loaded) saveTheme(stored);
  }, [loaded, stored]);

  const systemTheme = system?.systemTheme ?? null;
  useEffect(() => {
    if (!isDesktop) return;
    void queueNativeTheme({ theme: theme === "system" ? null : theme, systemTheme });
  }, [theme, systemTheme]);
}
