// The backup session: exporting the journal to an archive and restoring one, as a small state machine the
// settings page shows. Every operation takes a sequence number; an answer whose number is no longer current is
// dropped. Its parts are `backupExport`, `backupInspect` (picking and inspecting the file to restore) and
// `backupRestore` (a restore freezes the library, holds the window open, and reloads every store afterwards);
// this module holds their state and the path prompt of the browser, and composes them.
import type { BackupInspection, RestoreOutcome } from "../../api/types";
import { createStore, registerLibraryStore, useStore, type Store } from "../../api/libraryApi";
import { isValidBackupPath, type BackupErrorDescription } from "./backupErrors";
import { defaultOperations, type BackupOperations } from "./backupOperations";
import { cancelExport, confirmExport, exportToPath, startExport } from "./backupExport";
import { cancelRestore, inspectRestorePath, startRestore } from "./backupInspect";
import { confirmRestore, retryReload } from "./backupRestore";

export { defaultBackupFileName, defaultOperations, type BackupOperations } from "./backupOperations";
export { CLOSE_GUARD_TIMEOUT, RELOAD_TIMEOUT } from "./backupRestore";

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

/** What the parts of one session share: its state, its operations and its sequence numbers. */
export interface SessionCore {
  readonly ops: BackupOperations;
  readonly get: () => BackupSessionState;
  readonly set: (patch: Partial<BackupSessionState>) => void;
  /** Starts an operation: from now on the answers of every earlier one are dropped. */
  readonly next: () => number;
  readonly current: (n: number) => boolean;
  /** `operation` is the number of the current operation; `reload` of the reload whose end may land. */
  readonly seq: { operation: number; reload: number };
}

export const PATH_PROMPT_ERROR = "请输入完整的 .tarnwick 文件路径，例如 /exports/journal.tarnwick";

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

function createCore(store: Store<BackupSessionState>, ops: BackupOperations): SessionCore {
  const seq = { operation: 0, reload: 0 };
  return {
    ops,
    get: () => store.getState(),
    set: (patch) => store.setState(patch),
    next: () => ++seq.operation,
    current: (n) => n === seq.operation,
    seq,
  };
}

function setPathPromptValue(core: SessionCore, text: string): void {
  const prompt = core.get().pathPrompt;
  if (prompt) core.set({ pathPrompt: { ...prompt, value: text, validationError: null } });
}

/** The browser's typed path: checked here, then exported to or inspected. */
async function submitPathPrompt(core: SessionCore, text?: string): Promise<BackupInspection | null> {
  const prompt = core.get().pathPrompt;
  if (!prompt) return null;
  const path = (text ?? prompt.value).trim();
  if (!isValidBackupPath(path, false)) {
    core.set({ pathPrompt: { ...prompt, value: text ?? prompt.value, validationError: PATH_PROMPT_ERROR } });
    return null;
  }
  return prompt.mode === "export" ? exportToPath(core, path) : inspectRestorePath(core, path);
}

function cancelPathPrompt(core: SessionCore): void {
  const phase = core.get().phase;
  if (phase !== "picking_export" && phase !== "picking_restore") return;
  core.next();
  core.set({ phase: "idle", pathPrompt: null });
}

export function createBackupSession(store: Store<BackupSessionState>, ops: BackupOperations) {
  const core = createCore(store, ops);
  return {
    startExport: () => startExport(core),
    exportToPath: (path: string) => exportToPath(core, path),
    confirmExport: () => confirmExport(core),
    cancelExport: () => cancelExport(core),
    startRestore: () => startRestore(core),
    inspectRestorePath: (path: string) => inspectRestorePath(core, path),
    cancelRestore: () => cancelRestore(core),
    confirmRestore: () => confirmRestore(core),
    retryReload: () => retryReload(core),
    setPathPromptValue: (text: string) => setPathPromptValue(core, text),
    submitPathPrompt: (text?: string) => submitPathPrompt(core, text),
    cancelPathPrompt: () => cancelPathPrompt(core),
    clearExportError: () => core.set({ exportError: null }),
    clearRestoreError: () => core.set({ restoreError: null }),
    reset(): void {
      if (core.get().phase === "restoring") return;
      core.next();
      core.seq.reload += 1;
      store.setState(initial(), true);
    },
  };
}

export type BackupSession = ReturnType<typeof createBackupSession>;

export const backupSession: BackupSession = createBackupSession(backupStore, defaultOperations());

registerLibraryStore("backup session", backupStore, () =>
  backupStore.setState({ lastExport: null, exportError: null, pendingExport: null, reloadError: null }),
);
