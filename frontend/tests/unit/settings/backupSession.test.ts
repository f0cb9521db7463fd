// The backup session with its operations replaced: which drafts an export accepts, how every failed restore
// gives back the close guard and the library, a guard that comes too late, a reload past its limit, and the
// front end's path rule (on this system a desktop path is an absolute POSIX path).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../libraryFixtures";
import { inspection, outcome, setUpSession } from "./backupFixture";
import { isValidBackupPath } from "../../../src/features/settings/backupErrors";
import type { BackupOperations } from "../../../src/features/settings/backupSession";

type Session = typeof import("../../../src/features/settings/backupSession");
type Lib = typeof import("../../../src/api/libraryApi");
let session: Session;
let lib: Lib;

beforeEach(async () => {
  vi.resetModules();
  lib = await import("../../../src/api/libraryApi");
  session = await import("../../../src/features/settings/backupSession");
});

afterEach(() => {
  vi.useRealTimers();
});

const setUp = setUpSession;

describe("export and unsaved drafts", () => {
  it("accepts exactly the drafts it listed: a draft that appears before the confirmation asks again", async () => {
    const drafts = new Set(["瞬间草稿"]);
    lib.registerDraftOwner("test", () => [...drafts]);
    const { ops, store, s } = await setUp();

    expect(await s.exportToPath(" /backups/a.tarnwick ")).toBeNull();
    expect(store.getState()).toMatchObject({ phase: "confirming_export", pendingExport: { path: "/backups/a.tarnwick", drafts: ["瞬间草稿"], overwrite: false } });

    drafts.add("想法草稿");
    expect(await s.confirmExport()).toBeNull();
    expect(store.getState()).toMatchObject({ phase: "confirming_export", pendingExport: { drafts: ["想法草稿", "瞬间草稿"] } });
    expect(ops.exportBackup).not.toHaveBeenCalled();

    // a listed draft that was saved meanwhile is no reason to ask
    drafts.delete("瞬间草稿");
    expect(await s.confirmExport()).toBe(inspection);
    expect(ops.exportBackup).toHaveBeenCalledExactlyOnceWith("/backups/a.tarnwick");
    expect(store.getState()).toMatchObject({ phase: "idle", lastExport: { path: "/backups/a.tarnwick" }, pendingExport: null });
  });
});

describe("a restore gives back the close guard and the library whatever happens", () => {
  const failures: [string, Partial<BackupOperations>, string, boolean][] = [
    ["the guard cannot be taken", { holdClose: () => Promise.reject(new Error("no window")) }, "恢复备份未能完成", false],
    ["the archive changed", { restoreBackup: () => Promise.reject({ code: "CONFLICT", message: "backup changed since inspection" }) }, "备份文件在检查之后已被修改", true],
    ["the back end fails", { restoreBackup: () => Promise.reject({ code: "IO", message: "disk full" }) }, "备份文件读写失败", true],
  ];
  it.each(failures)("when %s", async (_, override, title, guardTaken) => {
    const { release, store, s } = await setUp(override);
    await s.inspectRestorePath("/backups/a.tarnwick");
    expect(store.getState().phase).toBe("confirming");
    expect(await s.confirmRestore()).toBeNull();
    expect(store.getState()).toMatchObject({ phase: "idle", waitingRestoreWrites: false, pendingRestore: null, restoreError: { operation: "restore", title } });
    expect(lib.getLibraryState().restoring).toBe(false);
    expect(lib.getLibraryState().generation).toBe(0);
    expect(release).toHaveBeenCalledTimes(guardTaken ? 1 : 0);
  });

  it("a guard that arrives after its limit was given up is released at once", async () => {
    vi.useFakeTimers();
    const guard = deferred<() => void>();
    const { release, store, s } = await setUp({ holdClose: () => guard.promise });
    await s.inspectRestorePath("/backups/a.tarnwick");
    const running = s.confirmRestore();
    expect(lib.getLibraryState().restoring).toBe(true);
    await vi.advanceTimersByTimeAsync(15000);
    expect(await running).toBeNull();
    expect(store.getState().restoreError?.rawMessage).toBe(session.CLOSE_GUARD_TIMEOUT);
    expect(lib.getLibraryState().restoring).toBe(false);
    guard.resolve(release);
    await vi.advanceTimersByTimeAsync(0);
    expect(release).toHaveBeenCalledTimes(1);
  });

  it("a reload past its limit ends the restore with its message, which goes once the reload succeeds", async () => {
    vi.useFakeTimers();
    const reload = deferred<void>();
    const { release, store, s } = await setUp({ reloadLibraryStores: () => reload.promise });
    await s.inspectRestorePath("/backups/a.tarnwick");
    const running = s.confirmRestore();
    await vi.advanceTimersByTimeAsync(15000);
    expect(await running).toBe(outcome);
    expect(store.getState()).toMatchObject({ phase: "idle", reloadError: session.RELOAD_TIMEOUT, lastRestore: { result: outcome }, pendingRestore: null });
    expect(lib.getLibraryState()).toMatchObject({ restoring: false, generation: 1 });
    expect(release).toHaveBeenCalledTimes(1);
    reload.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().reloadError).toBeNull();
  });
});

describe("isValidBackupPath", () => {
  const cases: [string, boolean][] = [
    ["/home/me/backups/journal.tarnwick", true],
    ["/home/me/JOURNAL.TARNWICK", true],
    ["\\home\\me\\journal.tarnwick", true],
    ["/media/usb stick/日记 2026.tarnwick", true],
    ["journal.tarnwick", false],
    ["C:/Users/me/journal.tarnwick", false],
    ["/home/me/.tarnwick", false],
    ["/home/me/journal.tarnwick.zip", false],
    ["/home/me/../journal.tarnwick", false],
    ["/home/./journal.tarnwick", false],
    ["/home/me/jour\tnal.tarnwick", false],
    ["/home/me/journal\u007f.tarnwick", false],
  ];
  it.each(cases)("%j → %s", (path, valid) => {
    expect(isValidBackupPath(path, true)).toBe(valid);
    expect(isValidBackupPath(path, false)).toBe(valid);
  });
});
