// The settings store shared by the shell (onboarding) and the settings page (app info, tags and their removal).
import { getAppInfo } from "../api/contract";
import type { AppInfo, TagCount } from "../api/types";
import {
  assertCurrentGeneration,
  createStore,
  deleteTag,
  getLibraryState,
  getSettings,
  loadTags,
  refreshLetterVisibility,
  registerLibraryStore,
  setSetting,
  useStore,
  type Store,
} from "../api/libraryApi";

export interface SettingsData {
  appInfo: AppInfo | null;
  tags: TagCount[];
  onboardingDone: boolean;
  onboardingChecked: boolean;
  onboardingOpen: boolean;
  onboardingStep: number;
  pendingDeleteTag: TagCount | null;
  deletingTagSessions: TagCount[];
  isLoading: boolean;
  isOnboardingSaving: boolean;
  isTagSaving: boolean;
  isTagReloading: boolean;
  loadError: string | null;
  onboardingError: string | null;
  tagError: string | null;
}

export interface SettingsActions {
  loadSettingsData: (options?: { syncOnboarding?: boolean }) => Promise<void>;
  checkOnboarding: (openWhenNeeded?: boolean) => Promise<boolean>;
  setOnboardingStep: (step: number) => void;
  nextOnboardingStep: () => void;
  prevOnboardingStep: () => void;
  completeOnboarding: () => Promise<boolean>;
  skipOnboarding: () => Promise<boolean>;
  reopenOnboarding: () => void;
  closeOnboarding: () => void;
  requestRemoveTag: (tag: TagCount) => void;
  cancelRemoveTag: () => void;
  confirmRemoveTag: () => Promise<void>;
  removeGlobalTag: (name: string) => Promise<void>;
  clearTagError: () => void;
  reset: () => void;
}

export type SettingsState = SettingsData & SettingsActions;

export const TAG_RETRY_MESSAGE = "标签仍在核验中，请重试载入。";

const initialData = (): SettingsData => ({
  appInfo: null,
  tags: [],
  onboardingDone: false,
  onboardingChecked: false,
  onboardingOpen: false,
  onboardingStep: 0,
  pendingDeleteTag: null,
  deletingTagSessions: [],
  isLoading: false,
  isOnboardingSaving: false,
  isTagSaving: false,
  isTagReloading: false,
  loadError: null,
  onboardingError: null,
  tagError: null,
});

const counters = { load: 0, onboarding: 0, tagSaves: 0, tagLoad: 0 };

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** Waits `ms`; the tag retry's pause between refused reads. Replaceable in tests. */
export const tagRetryTiming = { wait: (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)) };

/**
 * Reads and applies the tags up to three times while `current()` holds. Answers true when they were applied,
 * false when the load stopped being current.
 */
async function retryTags(
  current: () => boolean,
  apply: (tags: TagCount[]) => void,
  beforeRetry?: () => void,
  first?: Promise<Awaited<ReturnType<typeof loadTags>>>,
): Promise<boolean> {
  let pending = first ?? loadTags();
  for (let attempt = 1; attempt <= 3; attempt += 1) {
    const applier = await pending;
    if (!current()) return false;
    if (applier(apply)) return true;
    if (attempt === 3) throw new Error(TAG_RETRY_MESSAGE);
    beforeRetry?.();
    await tagRetryTiming.wait(attempt * 50);
    if (!current()) return false;
    pending = loadTags();
  }
  return false;
}

export const settingsStore: Store<SettingsState> = createStore<SettingsState>({
  ...initialData(),

  loadSettingsData: async ({ syncOnboarding = false } = {}) => {
    const load = ++counters.load;
    const tagLoad = ++counters.tagLoad;
    const onboarding = syncOnboarding ? ++counters.onboarding : counters.onboarding;
    settingsStore.setState({ tags: [], isLoading: true, isTagReloading: false, loadError: null });
    const current = () => load === counters.load;
    try {
      const tagsFirst = refreshLetterVisibility().then(() => loadTags());
      tagsFirst.catch(() => undefined);
      const [settings, appInfo] = await Promise.all([getSettings() as Promise<Record<string, unknown>>, getAppInfo()]);
      if (!current()) return;
      const stored = settings.onboardingDone === true;
      const apply = (tags: TagCount[] | undefined, done: boolean) => {
        const s = settingsStore.getState();
        const sameOnboarding = onboarding === counters.onboarding;
        settingsStore.setState({
          appInfo,
          ...(tags ? { tags } : {}),
          ...(sameOnboarding ? { onboardingDone: syncOnboarding ? stored : s.onboardingDone || stored, onboardingChecked: true } : {}),
          ...(done ? { isLoading: false } : {}),
        });
      };
      const applyRest = (tags?: TagCount[]) => apply(tags, true);
      // The page draws its sections now; only the tag section waits for the tags (a long read on a big journal).
      apply(undefined, false);
      let applied = false;
      try {
        applied = await retryTags(() => current() && tagLoad === counters.tagLoad, (tags) => applyRest(tags), undefined, tagsFirst);
      } catch (error) {
        if (!current()) return;
        applyRest();
        throw error;
      }
      if (!applied && current()) applyRest();
    } catch (error) {
      if (!current()) return;
      settingsStore.setState({ loadError: messageOf(error), isLoading: false });
      throw error;
    }
  },

  checkOnboarding: async (open = true) => {
    const mine = ++counters.onboarding;
    try {
      const settings = (await getSettings()) as Record<string, unknown>;
      const s = settingsStore.getState();
      if (mine !== counters.onboarding) return s.onboardingDone;
      const done = s.onboardingDone || settings.onboardingDone === true;
      settingsStore.setState({ onboardingDone: done, onboardingChecked: true, onboardingOpen: s.onboardingOpen || (open && !done) });
      return done;
    } catch (error) {
      if (mine !== counters.onboarding) return settingsStore.getState().onboardingDone;
      settingsStore.setState({ onboardingError: messageOf(error), onboardingChecked: true });
      throw error;
    }
  },

  setOnboardingStep: (step) => settingsStore.setState({ onboardingStep: Math.max(0, Math.min(2, step)) }),
  nextOnboardingStep: () => settingsStore.setState((s) => ({ onboardingStep: Math.min(2, s.onboardingStep + 1) })),
  prevOnboardingStep: () => settingsStore.setState((s) => ({ onboardingStep: Math.max(0, s.onboardingStep - 1) })),

  completeOnboarding: () => finishOnboarding(false),
  skipOnboarding: () => finishOnboarding(true),

  reopenOnboarding: () => {
    counters.onboarding += 1;
    settingsStore.setState({ onboardingStep: 0, onboardingOpen: true, onboardingError: null });
  },
  closeOnboarding: () => {
    counters.onboarding += 1;
    settingsStore.setState({ onboardingOpen: false });
  },

  requestRemoveTag: (tag) => settingsStore.setState({ pendingDeleteTag: { ...tag } }),
  cancelRemoveTag: () => settingsStore.setState({ pendingDeleteTag: null }),

  confirmRemoveTag: async () => {
    const tag = settingsStore.getState().pendingDeleteTag;
    if (!tag) return;
    if (settingsStore.getState().deletingTagSessions.some((t) => t.name === tag.name)) return;
    settingsStore.setState((s) => ({ deletingTagSessions: [...s.deletingTagSessions, tag] }));
    try {
      await settingsStore.getState().removeGlobalTag(tag.name);
      if (settingsStore.getState().pendingDeleteTag === tag) settingsStore.setState({ pendingDeleteTag: null });
    } finally {
      settingsStore.setState((s) => ({ deletingTagSessions: s.deletingTagSessions.filter((t) => t !== tag) }));
    }
  },

  removeGlobalTag: async (name) => {
    const { generation, sealEpoch } = getLibraryState();
    assertCurrentGeneration(generation);
    counters.tagSaves += 1;
    settingsStore.setState({ isTagSaving: true, tagError: null });
    try {
      try {
        await deleteTag(name);
      } catch (error) {
        if (getLibraryState().sealEpoch === sealEpoch) settingsStore.setState({ tagError: messageOf(error) });
        throw error;
      }
      if (getLibraryState().generation !== generation) return;
      const tagLoad = ++counters.tagLoad;
      const current = () => tagLoad === counters.tagLoad && getLibraryState().generation === generation;
      try {
        await retryTags(
          current,
          (tags) => settingsStore.setState({ tags, isTagReloading: false }),
          () => settingsStore.setState({ tags: [], isTagReloading: true, pendingDeleteTag: null, deletingTagSessions: [] }),
        );
      } catch (error) {
        if (current()) settingsStore.setState({ tags: [], loadError: messageOf(error) });
      } finally {
        if (getLibraryState().generation === generation && tagLoad === counters.tagLoad) settingsStore.setState({ isTagReloading: false });
      }
    } finally {
      if (getLibraryState().generation === generation) {
        counters.tagSaves = Math.max(0, counters.tagSaves - 1);
        settingsStore.setState({ isTagSaving: counters.tagSaves > 0 });
      }
    }
  },

  clearTagError: () => settingsStore.setState({ tagError: null }),

  reset: () => {
    counters.load += 1;
    counters.onboarding += 1;
    counters.tagLoad += 1;
    counters.tagSaves = 0;
    settingsStore.setState(initialData());
  },
});

async function finishOnboarding(skip: boolean): Promise<boolean> {
  const mine = ++counters.onboarding;
  settingsStore.setState({ isOnboardingSaving: true });
  try {
    await setSetting("onboardingDone", true);
    if (mine === counters.onboarding) {
      settingsStore.setState({ onboardingDone: true, onboardingChecked: true, onboardingOpen: false, onboardingStep: 0, isOnboardingSaving: false });
    } else {
      settingsStore.setState({ onboardingDone: true, isOnboardingSaving: false });
    }
    return true;
  } catch (error) {
    settingsStore.setState({ onboardingError: messageOf(error), isOnboardingSaving: false, ...(skip ? { onboardingOpen: false } : {}) });
    return false;
  }
}

export function useSettingsStore<U>(selector: (state: SettingsState) => U): U {
  return useStore(settingsStore, selector);
}

registerLibraryStore(
  "settings",
  settingsStore,
  () => settingsStore.getState().reset(),
  () => settingsStore.getState().loadSettingsData({ syncOnboarding: true }),
  () => {
    const s = settingsStore.getState();
    const reload = s.isLoading || s.appInfo !== null;
    counters.load += 1;
    counters.tagLoad += 1;
    settingsStore.setState({ tags: [], tagError: null, pendingDeleteTag: null, deletingTagSessions: [], isTagReloading: false, ...(reload ? { isLoading: true } : {}) });
    if (!reload) return undefined;
    return () => settingsStore.getState().loadSettingsData().catch(() => undefined);
  },
);
