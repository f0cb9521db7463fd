// Picking the file of an export or a restore, with the session's operations replaced: the desktop's dialogs (a
// cancel, a path, a failure), the browser's path prompt with its rule and the overwrite question, a failed
// inspection, and an answer that comes after the session was reset, which lands nowhere.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../libraryFixtures";
import { inspection, outcome, setUpSession } from "./backupFixture";

let session: typeof import("../../../src/features/settings/backupSession");

beforeEach(async () => {
  vi.resetModules();
  session = await import("../../../src/features/settings/backupSession");
});

describe("the desktop's dialogs", () => {
  const flows = [
    { name: "export", pick: "pickExportPath", start: "startExport", run: "exportBackup", error: "exportError", operation: "export" },
    { name: "restore", pick: "pickRestorePath", start: "startRestore", run: "inspectBackup", error: "restoreError", operation: "inspect" },
  ] as const;

  it.each(flows)("$name: a cancelled dialog ends quietly, a picked path goes on, a failed dialog shows its error", async (flow) => {
    const { ops, store, s } = await setUpSession();
    await s[flow.start]();
    expect(store.getState()).toMatchObject({ phase: "idle", [flow.error]: null });
    expect(ops[flow.run]).not.toHaveBeenCalled();

    vi.mocked(ops[flow.pick]).mockResolvedValueOnce("/backups/picked.tarnwick");
    await s[flow.start]();
    expect(ops[flow.run]).toHaveBeenCalledExactlyOnceWith("/backups/picked.tarnwick");
    expect(store.getState().phase).toBe(flow.name === "export" ? "idle" : "confirming");
    s.cancelRestore();

    vi.mocked(ops[flow.pick]).mockRejectedValueOnce(new Error("portal gone"));
    await s[flow.start]();
    expect(store.getState()).toMatchObject({ phase: "idle", [flow.error]: { operation: flow.operation, rawMessage: "portal gone", path: null } });
  });

  it.each(flows)("$name: a dialog answered after the session was reset lands nowhere", async (flow) => {
    const picked = deferred<string | null>();
    const { ops, store, s } = await setUpSession({ [flow.pick]: () => picked.promise });
    const running = s[flow.start]();
    await vi.waitFor(() => expect(store.getState().phase).toBe(`picking_${flow.name}`));
    s.reset();
    picked.resolve("/backups/late.tarnwick");
    await running;
    expect(store.getState().phase).toBe("idle");
    expect(ops[flow.run]).not.toHaveBeenCalled();
  });
});

describe("the browser's path prompt", () => {
  it("export: starts at the default path, refuses a path off the rule, and asks before overwriting a file", async () => {
    const { ops, store, s } = await setUpSession({ isDesktop: () => false, defaultExportPath: () => "/exports/tarnwick-2026-01-01.tarnwick" });
    await s.startExport();
    expect(store.getState()).toMatchObject({ phase: "picking_export", pathPrompt: { mode: "export", value: "/exports/tarnwick-2026-01-01.tarnwick" } });

    s.setPathPromptValue("exports/relative.tarnwick");
    expect(await s.submitPathPrompt()).toBeNull();
    expect(store.getState()).toMatchObject({ phase: "picking_export", pathPrompt: { validationError: session.PATH_PROMPT_ERROR } });
    s.setPathPromptValue("/exports/old.tarnwick");
    expect(store.getState().pathPrompt?.validationError).toBeNull();

    expect(await s.submitPathPrompt()).toBeNull();
    expect(store.getState()).toMatchObject({ phase: "confirming_export", pathPrompt: null, pendingExport: { path: "/exports/old.tarnwick", overwrite: true } });
    expect(await s.confirmExport()).toBe(inspection);
    expect(ops.exportBackup).toHaveBeenCalledExactlyOnceWith("/exports/old.tarnwick");
    expect(store.getState().lastExport?.path).toBe("/exports/old.tarnwick");
  });

  it("restore: starts at the last export, else the last safety backup; a cancel ends quietly", async () => {
    const { store, s } = await setUpSession({ isDesktop: () => false });
    store.setState({ lastRestore: { path: "/exports/a.tarnwick", result: outcome } });
    await s.startRestore();
    expect(store.getState().pathPrompt).toMatchObject({ mode: "restore", value: outcome.safetyBackupPath });
    s.cancelPathPrompt();
    expect(store.getState()).toMatchObject({ phase: "idle", pathPrompt: null });

    store.setState({ lastExport: { path: "/exports/mine.tarnwick", inspection } });
    await s.startRestore();
    expect(store.getState().pathPrompt?.value).toBe("/exports/mine.tarnwick");
  });
});

describe("inspecting the file to restore", () => {
  it.each([
    ["a path off the rule, without asking the back end", "relative.tarnwick", null, "备份文件路径无效", 0],
    ["a damaged archive", "/backups/bad.tarnwick", { code: "INVALID_INPUT", message: "manifest digest mismatch" }, "备份文件已损坏或格式无效", 1],
    ["a missing file", "/backups/gone.tarnwick", { code: "IO", message: "backup file not found" }, "备份文件读写失败", 1],
  ])("refuses %s", async (_, path, failure, title, asked) => {
    const { ops, store, s } = await setUpSession({ inspectBackup: vi.fn(() => Promise.reject(failure)) });
    expect(await s.inspectRestorePath(path)).toBeNull();
    expect(store.getState()).toMatchObject({ phase: "idle", pendingRestore: null, restoreError: { operation: "inspect", title, path } });
    expect(ops.inspectBackup).toHaveBeenCalledTimes(asked);
  });

  it("starts no second inspection while one runs", async () => {
    const answer = deferred<typeof inspection>();
    const { ops, store, s } = await setUpSession({ inspectBackup: vi.fn(() => answer.promise) });
    const first = s.inspectRestorePath("/backups/a.tarnwick");
    expect(await s.inspectRestorePath("/backups/b.tarnwick")).toBeNull();
    answer.resolve(inspection);
    expect(await first).toBe(inspection);
    expect(ops.inspectBackup).toHaveBeenCalledTimes(1);
    expect(store.getState()).toMatchObject({ phase: "confirming", pendingRestore: { path: "/backups/a.tarnwick" } });
  });
});
