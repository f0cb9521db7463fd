// Moving the data location with its steps replaced: the library stays locked once the move succeeded (the
// program restarts on the new folder), and is given back after every refusal.
import { beforeEach, expect, it, vi } from "vitest";
import type { DataDirectoryChange } from "../../../src/api/types";

type Module = typeof import("../../../src/features/settings/dataDirectoryChange");
type Lib = typeof import("../../../src/api/libraryApi");
let mod: Module;
let lib: Lib;

beforeEach(async () => {
  vi.resetModules();
  lib = await import("../../../src/api/libraryApi");
  mod = await import("../../../src/features/settings/dataDirectoryChange");
});

function setUp(move: (path: string) => Promise<DataDirectoryChange>) {
  const store = lib.createStore({ change: { kind: "idle" } as import("../../../src/features/settings/dataDirectoryChange").DataDirectoryChangeState });
  const steps = {
    pickDirectory: vi.fn(async () => "/home/me/journal"),
    moveDirectory: vi.fn(move),
    refreshAppInfo: vi.fn(async () => undefined),
    lockLibrary: lib.beginRestore,
  };
  return { store, steps, change: mod.createDataDirectoryChange(store, steps) };
}

it("a successful move waits for the restart with the library still locked", async () => {
  const { store, steps, change } = setUp(async (path) => ({ dataDir: path, restarting: true }));
  await change.start();
  expect(store.getState().change).toEqual({ kind: "confirming", path: "/home/me/journal" });
  await change.confirm();
  expect(steps.moveDirectory).toHaveBeenCalledExactlyOnceWith("/home/me/journal");
  expect(store.getState().change).toEqual({ kind: "awaiting-restart", result: { dataDir: "/home/me/journal", restarting: true } });
  expect(lib.getLibraryState().restoring).toBe(true);
});

it.each([
  ["an unsaved draft", true, async () => ({ dataDir: "/x", restarting: true }), mod => mod.UNSAVED_BEFORE_MOVE],
  ["a target that is not empty", false, () => Promise.reject({ code: "INVALID_INPUT", message: "目标数据目录必须为空：/home/me/journal" }),
    () => "请选择其他位置。目标必须是本地磁盘上的空目录或尚未创建的目录，且不能是当前数据目录或其上级、下级目录。"],
  ["a failed copy", false, () => Promise.reject({ code: "IO", message: "无法迁移数据到 /home/me/journal：disk full" }),
    () => "无法移动日记库。请检查磁盘剩余空间和目录写入权限后重试。"],
] as [string, boolean, () => Promise<DataDirectoryChange>, (m: Module) => string][])(
  "%s refuses the move and gives the library back",
  async (_, draft, move, summary) => {
    if (draft) lib.registerDraftOwner("test", () => ["瞬间草稿"]);
    const { store, steps, change } = setUp(move);
    await change.start();
    await change.confirm();
    expect(store.getState().change).toMatchObject({ kind: "idle", error: { summary: summary(mod) } });
    expect(steps.moveDirectory).toHaveBeenCalledTimes(draft ? 0 : 1);
    expect(lib.getLibraryState().restoring).toBe(false);
  },
);
