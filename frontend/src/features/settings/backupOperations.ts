// What the backup session asks of the rest of the program: the backup commands, the drafts and stores of the
// library, the file dialogs and the close guard of the window. The settings page uses the program's own; tests
// hand in their replacements.
import * as contract from "../../api/contract";
import { isDesktop, localDateOf } from "../../api/contract";
import type { BackupInspection, RestoreOutcome } from "../../api/types";
import { flushDrafts, reloadLibraryStores } from "../../api/libraryApi";
import { holdWindowClose, openDialog, saveDialog } from "../../api/shell";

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
