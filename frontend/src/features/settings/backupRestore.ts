// The restore part of the backup session: the confirmed backup restored while the library is frozen and the
// window held open, then every store reloaded. Whatever fails, the close guard and the library are given back; a
// reload past its limit ends the restore with its message, which goes once the reload ends well after all.
import type { RestoreOutcome } from "../../api/types";
import { beginRestore, getLibraryState, replaceLibrary, waitForLibraryWrites } from "../../api/libraryApi";
import { describeBackupError } from "./backupErrors";
import type { BackupSessionState, SessionCore } from "./backupSession";

export const RELOAD_TIMEOUT = "重新载入日记库超时。请重试载入。";
export const CLOSE_GUARD_TIMEOUT = "等待窗口保护超时。请重试恢复。";

/** Fails with `message` when `promise` takes longer than `ms`. */
function within<T>(promise: Promise<T>, ms: number, message: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function messageOf(error: unknown): string {
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") return (error as { message: string }).message;
  return String(error);
}

/** Reloads every store, then sets `extra` with the phase back at idle; only the newest reload of this library lands. */
async function reload(core: SessionCore, extra: Partial<BackupSessionState>): Promise<void> {
  const mine = ++core.seq.reload;
  const generation = getLibraryState().generation;
  const stillCurrent = () => mine === core.seq.reload && getLibraryState().generation === generation;
  const running = core.ops.reloadLibraryStores();
  try {
    await within(running, core.ops.limitMs, RELOAD_TIMEOUT);
    if (stillCurrent()) core.set({ ...extra, phase: "idle", reloadError: null });
  } catch (error) {
    if (stillCurrent()) core.set({ ...extra, phase: "idle", reloadError: messageOf(error) });
    // the reload goes on; when it ends well while still current, the message goes
    running.then(
      () => {
        if (stillCurrent() && core.get().reloadError !== null) core.set({ reloadError: null });
      },
      () => undefined,
    );
  }
}

/** Takes the window's close guard within the limit; a guard that comes after it was given up is released at once. */
async function takeCloseGuard(core: SessionCore): Promise<() => void> {
  let gaveUp = false;
  const guard = core.ops.holdClose();
  guard.then((release) => {
    if (gaveUp) release();
  }, () => undefined);
  try {
    return await within(guard, core.ops.limitMs, CLOSE_GUARD_TIMEOUT);
  } catch (error) {
    gaveUp = true;
    throw error;
  }
}

export async function confirmRestore(core: SessionCore): Promise<RestoreOutcome | null> {
  const { phase, pendingRestore } = core.get();
  if (phase !== "confirming" || !pendingRestore) return null;
  const mine = core.next();
  const endRestore = beginRestore();
  let releaseClose: (() => void) | null = null;
  try {
    core.set({ phase: "restoring", waitingRestoreWrites: true, restoreError: null });
    releaseClose = await takeCloseGuard(core);
    await waitForLibraryWrites();
    core.set({ waitingRestoreWrites: false });
    const result = await core.ops.restoreBackup(pendingRestore.path, pendingRestore.inspection.manifestSha256);
    replaceLibrary();
    await reload(core, { pendingRestore: null, lastRestore: { path: pendingRestore.path, result }, restoreError: null });
    return result;
  } catch (error) {
    if (core.current(mine)) {
      core.set({ phase: "idle", waitingRestoreWrites: false, pendingRestore: null, restoreError: describeBackupError("restore", error, pendingRestore.path) });
    }
    return null;
  } finally {
    releaseClose?.();
    endRestore();
  }
}

export async function retryReload(core: SessionCore): Promise<void> {
  const s = core.get();
  if (s.phase !== "idle" || s.reloadError === null) return;
  core.set({ phase: "reloading" });
  await reload(core, {});
}
