// A backup session with its operations replaced, on a store of its own: every operation answers at once unless a
// test overrides it (the close guard's release is a mock, to count its calls).
import { vi } from "vitest";
import type { BackupInspection, RestoreOutcome } from "../../../src/api/types";
import type { BackupOperations } from "../../../src/features/settings/backupSession";

export const inspection = { manifestSha256: "a".repeat(64), manifest: { entryCount: 2, attachmentCount: 0 } } as unknown as BackupInspection;
export const outcome = { restored: inspection, schemaVersion: 14, safetyBackupPath: "/data/restore-snapshots/before-restore-x.tarnwick" } as unknown as RestoreOutcome;

/** Makes a session of the modules imported last (tests import them anew after `vi.resetModules`). */
export async function setUpSession(overrides: Partial<BackupOperations> = {}) {
  const lib = await import("../../../src/api/libraryApi");
  const session = await import("../../../src/features/settings/backupSession");
  const release = vi.fn();
  const ops: BackupOperations = {
    exportBackup: vi.fn(async () => inspection),
    inspectBackup: vi.fn(async () => inspection),
    restoreBackup: vi.fn(async () => outcome),
    flushDrafts: vi.fn(async () => undefined),
    reloadLibraryStores: vi.fn(async () => undefined),
    pickExportPath: vi.fn(async () => null),
    pickRestorePath: vi.fn(async () => null),
    isDesktop: () => true,
    defaultExportPath: () => "tarnwick-2026-01-01.tarnwick",
    holdClose: vi.fn(async () => release),
    limitMs: 15000,
    ...overrides,
  };
  const store = lib.createStore(session.backupStore.getState());
  store.setState({ phase: "idle" });
  return { ops, release, store, s: session.createBackupSession(store, ops) };
}
