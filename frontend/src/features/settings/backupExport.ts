// The export part of the backup session: drafts saved first, a path picked (a dialog on the desktop, a typed path
// in the browser), the confirmation when drafts stay unsaved or a file would be overwritten, then the export.
import type { BackupInspection } from "../../api/types";
import { pendingDraftLabels, refreshOwnedEntries } from "../../api/libraryApi";
import { BAD_BACKUP_PATH, describeBackupError, isValidBackupPath } from "./backupErrors";
import type { SessionCore } from "./backupSession";

/** Whether the browser imitation already holds a file at `target` (a bad path fails here, as the export would). */
function fileExists(core: SessionCore, target: string): Promise<boolean> {
  return core.ops.inspectBackup(target).then(
    () => true,
    (error: unknown) => {
      const e = error as { code?: string; message?: string };
      if (e?.code === "IO" && e.message === "backup file not found") return false;
      if (e?.code === "INVALID_INPUT" && /absolute .*file path|backup paths? must be outside|backup path must be a regular file/i.test(e.message ?? "")) throw error;
      return true;
    },
  );
}

/** Exports to `path`, unless a draft not accepted yet or an unconfirmed overwrite asks first. */
async function runExport(core: SessionCore, path: string, options: { overwrite?: boolean; drafts?: string[] } = {}): Promise<BackupInspection | null> {
  const mine = core.next();
  const target = path.trim();
  core.set({ phase: "exporting", pathPrompt: null, pendingExport: null, exportError: null });
  try {
    if (!isValidBackupPath(target, core.ops.isDesktop())) throw BAD_BACKUP_PATH;
    let exists = options.overwrite ?? false;
    if (options.overwrite === undefined && !core.ops.isDesktop()) exists = await fileExists(core, target);
    await core.ops.flushDrafts();
    if (!core.current(mine)) return null;
    await refreshOwnedEntries();
    if (!core.current(mine)) return null;
    const labels = pendingDraftLabels();
    const accepted = new Set(options.drafts ?? []);
    const overwriteUnconfirmed = exists && options.overwrite !== true;
    if (overwriteUnconfirmed || labels.some((l) => !accepted.has(l))) {
      core.set({ phase: "confirming_export", pendingExport: { path: target, drafts: labels, overwrite: exists } });
      return null;
    }
    const inspection = await core.ops.exportBackup(target);
    if (!core.current(mine)) return null;
    core.set({ phase: "idle", lastExport: { path: target, inspection } });
    return inspection;
  } catch (error) {
    if (core.current(mine)) core.set({ phase: "idle", exportError: describeBackupError("export", error, target) });
    return null;
  }
}

export async function exportToPath(core: SessionCore, path: string): Promise<BackupInspection | null> {
  const phase = core.get().phase;
  if (phase !== "idle" && phase !== "picking_export") return null;
  return runExport(core, path);
}

/** Saves the drafts, then asks for the path: the desktop's save dialog, or the path prompt in the browser. */
export async function startExport(core: SessionCore): Promise<BackupInspection | null> {
  if (core.get().phase !== "idle") return null;
  const mine = core.next();
  core.set({ phase: "waiting_saves", exportError: null });
  try {
    await core.ops.flushDrafts();
  } catch (error) {
    if (core.current(mine)) core.set({ phase: "idle", exportError: describeBackupError("export", error, null) });
    return null;
  }
  if (!core.current(mine)) return null;
  if (!core.ops.isDesktop()) {
    const value = core.get().lastExport?.path ?? core.ops.defaultExportPath();
    core.set({ phase: "picking_export", pathPrompt: { mode: "export", value, validationError: null } });
    return null;
  }
  core.set({ phase: "picking_export" });
  let path: string | null;
  try {
    path = await core.ops.pickExportPath(core.ops.defaultExportPath());
  } catch (error) {
    if (core.current(mine)) core.set({ phase: "idle", exportError: describeBackupError("export", error, null) });
    return null;
  }
  if (!core.current(mine)) return null;
  if (path === null) {
    core.set({ phase: "idle" });
    return null;
  }
  return exportToPath(core, path);
}

/** Exports after the confirmation, accepting exactly the drafts and the overwrite it showed. */
export async function confirmExport(core: SessionCore): Promise<BackupInspection | null> {
  const { phase, pendingExport } = core.get();
  if (phase !== "confirming_export" || !pendingExport) return null;
  return runExport(core, pendingExport.path, { overwrite: pendingExport.overwrite, drafts: pendingExport.drafts });
}

export function cancelExport(core: SessionCore): void {
  if (core.get().phase !== "confirming_export") return;
  core.next();
  core.set({ phase: "idle", pendingExport: null });
}
