// The inspect part of the backup session: a backup file picked (a dialog on the desktop, a typed path in the
// browser) and inspected, which ends in the confirmation the restore part starts from.
import type { BackupInspection } from "../../api/types";
import { BAD_BACKUP_PATH, describeBackupError, isValidBackupPath } from "./backupErrors";
import type { SessionCore } from "./backupSession";

/** The browser's path prompt starts at the last export, else the last safety backup, else an example. */
const RESTORE_PROMPT_FALLBACK = "/exports/journal.tarnwick";

export async function inspectRestorePath(core: SessionCore, path: string): Promise<BackupInspection | null> {
  const phase = core.get().phase;
  if (phase !== "idle" && phase !== "picking_restore") return null;
  const target = path.trim();
  const mine = core.next();
  core.set({ phase: "inspecting", pathPrompt: null, pendingRestore: null, restoreError: null });
  try {
    if (!isValidBackupPath(target, core.ops.isDesktop())) throw BAD_BACKUP_PATH;
    const inspection = await core.ops.inspectBackup(target);
    if (!core.current(mine)) return null;
    core.set({ phase: "confirming", pendingRestore: { path: target, inspection } });
    return inspection;
  } catch (error) {
    if (core.current(mine)) core.set({ phase: "idle", pendingRestore: null, restoreError: describeBackupError("inspect", error, target) });
    return null;
  }
}

/** Asks for the backup file to restore, then inspects it. */
export async function startRestore(core: SessionCore): Promise<null> {
  if (core.get().phase !== "idle") return null;
  const mine = core.next();
  core.set({ restoreError: null });
  if (!core.ops.isDesktop()) {
    const s = core.get();
    const value = s.lastExport?.path ?? s.lastRestore?.result.safetyBackupPath ?? RESTORE_PROMPT_FALLBACK;
    core.set({ phase: "picking_restore", pathPrompt: { mode: "restore", value, validationError: null } });
    return null;
  }
  core.set({ phase: "picking_restore" });
  let path: string | null;
  try {
    path = await core.ops.pickRestorePath();
  } catch (error) {
    if (core.current(mine)) core.set({ phase: "idle", restoreError: describeBackupError("inspect", error, null) });
    return null;
  }
  if (!core.current(mine)) return null;
  if (path === null) {
    core.set({ phase: "idle" });
    return null;
  }
  await inspectRestorePath(core, path);
  return null;
}

export function cancelRestore(core: SessionCore): void {
  if (core.get().phase !== "confirming") return;
  core.next();
  core.set({ phase: "idle", pendingRestore: null });
}
