// The backup session: exporting the journal to an archive and restoring one, as a small state machine the
// settings page shows. Every operation takes a sequence number; an answer whose number is no longer current is
// dropped. A restore freezes the library, holds the window open, and reloads every store afterwards.
import * as contract from "../../api/contract";
import { isDesktop, localDateOf } from "../../api/contract";
import type { BackupInspection, RestoreOutcome } from "../../api/types";
import {
  beginRestore,
  createStore,
  flushDrafts,
  getLibraryState,
  pendingDraftLabels,
  refreshOwnedEntries,
  registerLibraryStore,
  reloadLibraryStores,
  replaceLibrary,
  useStore,
  waitForLibraryWrites,
  type Store,
} from "../../api/libraryApi";
import { holdWindowClose, openDialog, saveDialog } from "../../api/shell";
import { BAD_BACKUP_PATH, describeBackupError, isValidBackupPath, type BackupErrorDescription } from "./backupErrors";

export type BackupPhase =
  | "idle"
  | "waiting_saves"
  | "picking_export"
  | "confirming_export"
  | "exporting"
  | "picking_restore"
  | "inspecting"
  | "confirming"
  | "restoring"
  | "reloading";

export interface PathPrompt {
  mode: "export" | "restore";
  value: string;
  validationError: string | null;
}

export interface BackupSessionState {
  phase: BackupPhase;
  pathPrompt: PathPrompt | null;
  pendingRestore: { path: string; inspection: BackupInspection } | null;
  lastExport: { path: string; inspection: BackupInspection } | null;
  pendingExport: { path: string; drafts: string[]; overwrite: boolean } | null;
  waitingRestoreWrites: boolean;
  reloadError: string | null;
  lastRestore: { path: string; result: RestoreOutcome } | null;
  exportError: BackupErrorDescription | null;
  restoreError: BackupErrorDescription | null;
}

export interface BackupOperations {
  exportBackup: (path: string) => Promise<BackupInspection>;
  inspectBackup: (path: string) => Promise<BackupInspection>;
  restoreBackup: (path: string, manifestSha256: string) => Promise<RestoreOutcome>;
  flushDrafts: () => Promise<void>;
  reloadLibraryStores: () => Promise<void>;
  /** A path, or null for a cancel. */
  pickExportPath: (defaultPath: string) => Promise<string | null>;
  pickRestorePath: () => Promise<string | null>;
  isDesktop: () => boolean;
  defaultExportPath: () => string;
  /** Holds the window open while a restore runs; the answer releases it. Desktop only. */
  holdClose: () => Promise<() => void>;
  /** The limit of the waits of a restore (and of its reload), in milliseconds. */
  limitMs: number;
}

export const PATH_PROMPT_ERROR = "请输入完整的 .tarnwick 文件路径，例如 /exports/journal.tarnwick";
export const RELOAD_TIMEOUT = "重新载入日记库超时。请重试载入。";
export const CLOSE_GUARD_TIMEOUT = "等待窗口保护超时。请重试恢复。";

export function defaultBackupFileName(now: number = Date.now()): string {
  return `tarnwick-${localDateOf(now)}.tarnwick`;
}

const nonBlank = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";

const TARNWICK_FILTER = [{ name: "Tarnwick", extensions: ["tarnwick"] }];

export const defaultOperations = (): BackupOperations => ({
  exportBackup: contract.exportBackup,
  inspectBackup: contract.inspectBackup,
  restoreBackup: contract.restoreBackup,
  flushDrafts,
  reloadLibraryStores,
  pickExportPath: async (defaultPath) => {
    const answer = await saveDialog({ title: "导出 Tarnwick 备份", defaultPath, filters: TARNWICK_FILTER });
    return nonBlank(answer) ? answer : null;
  },
  pickRestorePath: async () => {
    const answer = await openDialog({ title: "选择 Tarnwick 备份文件", directory: false, filters: TARNWICK_FILTER });
    if (nonBlank(answer)) return answer;
    if (Array.isArray(answer) && answer.length === 1 && nonBlank(answer[0])) return answer[0];
    return null;
  },
  isDesktop: () => isDesktop,
  defaultExportPath: () => (isDesktop ? defaultBackupFileName() : `/exports/${defaultBackupFileName()}`),
  holdClose: async () => {
    if (!isDesktop) return () => undefined;
    await holdWindowClose(true);
    return () => void holdWindowClose(false).catch(() => undefined);
  },
  limitMs: 15000,
});

const initial = (): BackupSessionState => ({
  phase: "idle",
  pathPrompt: null,
  pendingRestore: null,
  lastExport: null,
  pendingExport: null,
  waitingRestoreWrites: false,
  reloadError: null,
  lastRestore: null,
  exportError: null,
  restoreError: null,
});

export const backupStore: Store<BackupSessionState> = createStore<BackupSessionState>(initial());

export function useBackupSession<U>(selector: (state: BackupSessionState) => U): U {
  return useStore(backupStore, selector);
}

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

export function createBackupSession(store: Store<BackupSessionState>, ops: BackupOperations) {
  let sequence = 0;
  let reloadSequence = 0;
  const set = (patch: Partial<BackupSessionState>) => store.setState(patch);
  const get = () => store.getState();
  const next = () => ++sequence;
  const current = (n: number) => n === sequence;

  async function runExport(path: string, options: { overwrite?: boolean; drafts?: string[] } = {}): Promise<BackupInspection | null> {
    const mine = next();
    const target = path.trim();
    set({ phase: "exporting", pathPrompt: null, pendingExport: null, exportError: null });
    try {
      if (!isValidBackupPath(target, ops.isDesktop())) throw BAD_BACKUP_PATH;
      let exists = options.overwrite ?? false;
      if (options.overwrite === undefined && !ops.isDesktop()) {
        exists = await ops.inspectBackup(target).then(
          () => true,
          (error: unknown) => {
            const e = error as { code?: string; message?: string };
            if (e?.code === "IO" && e.message === "backup file not found") return false;
            if (e?.code === "INVALID_INPUT" && /absolute .*file path|backup paths? must be outside|backup path must be a regular file/i.test(e.message ?? "")) throw error;
            return true;
          },
        );
      }
      await ops.flushDrafts();
      if (!current(mine)) return null;
      await refreshOwnedEntries();
      if (!current(mine)) return null;
      const labels = pendingDraftLabels();
      const accepted = new Set(options.drafts ?? []);
      const overwriteUnconfirmed = exists && options.overwrite !== true;
      if (overwriteUnconfirmed || labels.some((l) => !accepted.has(l))) {
        set({ phase: "confirming_export", pendingExport: { path: target, drafts: labels, overwrite: exists } });
        return null;
      }
      const inspection = await ops.exportBackup(target);
      if (!current(mine)) return null;
      set({ phase: "idle", lastExport: { path: target, inspection } });
      return inspection;
    } catch (error) {
      if (current(mine)) set({ phase: "idle", exportError: describeBackupError("export", error, target) });
      return null;
    }
  }

  async function inspectRestorePath(path: string): Promise<BackupInspection | null> {
    const phase = get().phase;
    if (phase !== "idle" && phase !== "picking_restore") return null;
    const target = path.trim();
    const mine = next();
    set({ phase: "inspecting", pathPrompt: null, pendingRestore: null, restoreError: null });
    try {
      if (!isValidBackupPath(target, ops.isDesktop())) throw BAD_BACKUP_PATH;
      const inspection = await ops.inspectBackup(target);
      if (!current(mine)) return null;
      set({ phase: "confirming", pendingRestore: { path: target, inspection } });
      return inspection;
    } catch (error) {
      if (current(mine)) set({ phase: "idle", pendingRestore: null, restoreError: describeBackupError("inspect", error, target) });
      return null;
    }
  }

  async function exportToPath(path: string): Promise<BackupInspection | null> {
    const phase = get().phase;
    if (phase !== "idle" && phase !== "picking_export") return null;
    return runExport(path);
  }

  async function reload(extra: Partial<BackupSessionState>): Promise<void> {
    const mine = ++reloadSequence;
    const generation = getLibraryState().generation;
    const stillCurrent = () => mine === reloadSequence && getLibraryState().generation === generation;
    const running = ops.reloadLibraryStores();
    try {
      await within(running, ops.limitMs, RELOAD_TIMEOUT);
      if (stillCurrent()) set({ ...extra, phase: "idle", reloadError: null });
    } catch (error) {
      if (stillCurrent()) set({ ...extra, phase: "idle", reloadError: messageOf(error) });
      // the reload goes on; when it ends well while still current, the message goes
      running.then(
        () => {
          if (stillCurrent() && get().reloadError !== null) set({ reloadError: null });
        },
        () => undefined,
      );
    }
  }

  return {
    async startExport(): Promise<BackupInspection | null> {
      if (get().phase !== "idle") return null;
      const mine = next();
      set({ phase: "waiting_saves", exportError: null });
      try {
        await ops.flushDrafts();
      } catch (error) {
        if (current(mine)) set({ phase: "idle", exportError: describeBackupError("export", error, null) });
        return null;
      }
      if (!current(mine)) return null;
      if (!ops.isDesktop()) {
        set({ phase: "picking_export", pathPrompt: { mode: "export", value: get().lastExport?.path ?? ops.defaultExportPath(), validationError: null } });
        return null;
      }
      set({ phase: "picking_export" });
      let path: string | null;
      try {
        path = await ops.pickExportPath(ops.defaultExportPath());
      } catch (error) {
        if (current(mine)) set({ phase: "idle", exportError: describeBackupError("export", error, null) });
        return null;
      }
      if (!current(mine)) return null;
      if (path === null) {
        set({ phase: "idle" });
        return null;
      }
      return exportToPath(path);
    },

    exportToPath,

    async confirmExport(): Promise<BackupInspection | null> {
      const { phase, pendingExport } = get();
      if (phase !== "confirming_export" || !pendingExport) return null;
      return runExport(pendingExport.path, { overwrite: pendingExport.overwrite, drafts: pendingExport.drafts });
    },

    cancelExport(): void {
      if (get().phase !== "confirming_export") return;
      next();
      set({ phase: "idle", pendingExport: null });
    },

    async startRestore(): Promise<null> {
      if (get().phase !== "idle") return null;
      const mine = next();
      set({ restoreError: null });
      if (!ops.isDesktop()) {
        const s = get();
        const value = s.lastExport?.path ?? s.lastRestore?.result.safetyBackupPath ?? "/exports/journal.tarnwick";
        set({ phase: "picking_restore", pathPrompt: { mode: "restore", value, validationError: null } });
        return null;
      }
      set({ phase: "picking_restore" });
      let path: string | null;
      try {
        path = await ops.pickRestorePath();
      } catch (error) {
        if (current(mine)) set({ phase: "idle", restoreError: describeBackupError("inspect", error, null) });
        return null;
      }
      if (!current(mine)) return null;
      if (path === null) {
        set({ phase: "idle" });
        return null;
      }
      await inspectRestorePath(path);
      return null;
    },

    inspectRestorePath,

    cancelRestore(): void {
      if (get().phase !== "confirming") return;
      next();
      set({ phase: "idle", pendingRestore: null });
    },

    async confirmRestore(): Promise<RestoreOutcome | null> {
      const { phase, pendingRestore } = get();
      if (phase !== "confirming" || !pendingRestore) return null;
      const mine = next();
      const endRestore = beginRestore();
      let releaseClose: (() => void) | null = null;
      let gaveUpGuard = false;
      try {
        set({ phase: "restoring", waitingRestoreWrites: true, restoreError: null });
        const guard = ops.holdClose();
        guard.then((release) => {
          if (gaveUpGuard) release();
        }, () => undefined);
        try {
          releaseClose = await within(guard, ops.limitMs, CLOSE_GUARD_TIMEOUT);
        } catch (error) {
          gaveUpGuard = true;
          throw error;
        }
        await waitForLibraryWrites();
        set({ waitingRestoreWrites: false });
        const result = await ops.restoreBackup(pendingRestore.path, pendingRestore.inspection.manifestSha256);
        replaceLibrary();
        await reload({ pendingRestore: null, lastRestore: { path: pendingRestore.path, result }, restoreError: null });
        return result;
      } catch (error) {
        if (current(mine)) {
          set({ phase: "idle", waitingRestoreWrites: false, pendingRestore: null, restoreError: describeBackupError("restore", error, pendingRestore.path) });
        }
        return null;
      } finally {
        releaseClose?.();
        endRestore();
      }
    },

    async retryReload(): Promise<void> {
      const s = get();
      if (s.phase !== "idle" || s.reloadError === null) return;
      set({ phase: "reloading" });
      await reload({});
    },

    setPathPromptValue(text: string): void {
      const prompt = get().pathPrompt;
      if (prompt) set({ pathPrompt: { ...prompt, value: text, validationError: null } });
    },

    async submitPathPrompt(text?: string): Promise<BackupInspection | null> {
      const prompt = get().pathPrompt;
      if (!prompt) return null;
      const path = (text ?? prompt.value).trim();
      if (!isValidBackupPath(path, false)) {
        set({ pathPrompt: { ...prompt, value: text ?? prompt.value, validationError: PATH_PROMPT_ERROR } });
        return null;
      }
      return prompt.mode === "export" ? exportToPath(path) : inspectRestorePath(path);
    },

    cancelPathPrompt(): void {
      const phase = get().phase;
      if (phase !== "picking_export" && phase !== "picking_restore") return;
      next();
      set({ phase: "idle", pathPrompt: null });
    },

    clearExportError: () => set({ exportError: null }),
    clearRestoreError: () => set({ restoreError: null }),

    reset(): void {
      if (get().phase === "restoring") return;
      next();
      reloadSequence += 1;
      store.setState(initial(), true);
    },
  };
}

export type BackupSession = ReturnType<typeof createBackupSession>;

export const backupSession: BackupSession = createBackupSession(backupStore, defaultOperations());

registerLibraryStore("backup session", backupStore, () =>
  backupStore.setState({ lastExport: null, exportError: null, pendingExport: null, reloadError: null }),
);
