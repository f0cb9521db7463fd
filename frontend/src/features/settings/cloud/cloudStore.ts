// The cloud section's state: the status that the back end last reported (events and answers race, so every
// applied status raises a version and an answer only lands when nothing newer arrived since its request
// began), the status feed, and the one section action that may run at a time.
import {
  cloudReconnectDevice,
  cloudRefreshProfile,
  cloudSignOut,
  cloudSyncNow,
  getCloudStatus,
  onCloudStatusChanged,
  setCloudEnabled,
  type Unsubscribe,
} from "../../../api/contract";
import type { CloudStatus } from "../../../api/types";
import {
  createStore,
  flushDrafts,
  getLibraryState,
  invalidateSealedViews,
  reloadLibraryStores,
  runLibraryWrite,
  useStore,
} from "../../../api/libraryApi";
import { cloudErrorText } from "./presentation";

export type FeedState = "loading" | "ready" | "unavailable";

export interface CloudSectionState {
  status: CloudStatus | null;
  /** Raised by every applied status. */
  version: number;
  feed: FeedState;
  running: boolean;
  actionError: string | null;
}

export const cloudStore = createStore<CloudSectionState>({ status: null, version: 0, feed: "loading", running: false, actionError: null });

export const useCloudState = <U>(selector: (s: CloudSectionState) => U): U => useStore(cloudStore, selector);

/** Whether `next` reports a sync that succeeded after the one `previous` reported. */
const syncedSince = (previous: CloudStatus | null, next: CloudStatus): boolean =>
  next.lastSyncedAt != null && next.lastSyncedAt !== previous?.lastSyncedAt;

/** Shows `status`; a sync that succeeded since (the automatic one, say) takes away the last action's error. */
export function applyStatus(status: CloudStatus): void {
  cloudStore.setState((s) => ({
    status,
    version: s.version + 1,
    actionError: s.actionError !== null && syncedSince(s.status, status) ? null : s.actionError,
  }));
}

/** Applies an answer to a request that began at `since`, unless a newer status arrived meanwhile. */
export function applyAnswer(status: CloudStatus, since: number): boolean {
  if (cloudStore.getState().version !== since) return false;
  applyStatus(status);
  return true;
}

/** Reads the status now; the answer lands only when nothing newer arrived first. */
export async function readStatus(): Promise<void> {
  const since = cloudStore.getState().version;
  applyAnswer(await getCloudStatus(), since);
}

let feedStop: Unsubscribe | null = null;
let feedToken = 0;

/** Subscribes to the status event, then asks for the status; either failing marks the feed unavailable. */
export async function connectFeed(): Promise<void> {
  disconnectFeed();
  const token = ++feedToken;
  // A status already shown stays shown, and usable, while the feed connects again.
  cloudStore.setState((s) => ({ feed: s.status ? "ready" : "loading" }));
  try {
    const stop = await onCloudStatusChanged((status) => {
      if (token !== feedToken) return;
      applyStatus(status);
      // A status that comes by event while the first read is still out is shown at once.
      cloudStore.setState({ feed: "ready" });
    });
    if (token !== feedToken) {
      stop();
      return;
    }
    feedStop = stop;
    await readStatus();
    if (token === feedToken) cloudStore.setState({ feed: "ready" });
  } catch {
    if (token === feedToken) cloudStore.setState({ feed: "unavailable" });
  }
}

export function disconnectFeed(): void {
  feedToken += 1;
  feedStop?.();
  feedStop = null;
}

async function runExclusive(work: () => Promise<void>): Promise<void> {
  if (cloudStore.getState().running) return;
  cloudStore.setState({ running: true, actionError: null });
  try {
    await work();
  } catch (error) {
    cloudStore.setState({ actionError: cloudErrorText(error) });
  } finally {
    cloudStore.setState({ running: false });
  }
}

/** A section action whose answer is a status. */
export function runStatusAction(call: () => Promise<CloudStatus>): Promise<void> {
  return runExclusive(async () => {
    const since = cloudStore.getState().version;
    applyAnswer(await call(), since);
  });
}

export const toggleEnabled = (enabled: boolean) => runStatusAction(() => setCloudEnabled(enabled));
export const retryEnable = () => runStatusAction(() => setCloudEnabled(true));
export const refreshProfile = () => runStatusAction(cloudRefreshProfile);
export const reconnectDevice = () => runStatusAction(cloudReconnectDevice);
export const signOut = () => runStatusAction(cloudSignOut);

/** Sync now: drafts first, then the run as a write of the current library; afterwards every view may be stale. */
export function syncNow(): Promise<void> {
  return runExclusive(async () => {
    await flushDrafts();
    const generation = getLibraryState().generation;
    let failure: unknown = null;
    try {
      await runLibraryWrite(() => cloudSyncNow(), generation);
    } catch (error) {
      failure = error;
    }
    if (getLibraryState().generation === generation) {
      invalidateSealedViews();
      await reloadLibraryStores().catch(() => undefined);
    }
    if (failure === null) {
      await readStatus();
      return;
    }
    await readStatus().catch(() => undefined);
    throw failure;
  });
}

export function resetCloudSection(): void {
  disconnectFeed();
  cloudStore.setState({ status: null, version: 0, feed: "loading", running: false, actionError: null }, true);
}
