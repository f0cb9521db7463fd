// Moving the journal to another folder: pick a folder, confirm, move (the library stays locked), await the
// program's restart.
import { getAppInfo, isDesktop, isLocalError, setDataDirectory } from "../../api/contract";
import type { AppInfo, DataDirectoryChange } from "../../api/types";
import { beginRestore, createStore, pendingDraftLabels, registerLibraryStore, useStore, waitForLibraryWrites, type Store } from "../../api/libraryApi";
import { openDialog } from "../../api/shell";
import { settingsStore } from "../../app/settingsStore";

export interface ChangeError {
  summary: string;
  detail?: string;
}

export type DataDirectoryChangeState =
  | { kind: "idle"; error?: ChangeError }
  | { kind: "picking" }
  | { kind: "confirming"; path: string }
  | { kind: "moving"; path: string }
  | { kind: "awaiting-restart"; result: DataDirectoryChange };

export interface DataDirectorySteps {
  pickDirectory: () => Promise<string | null>;
  moveDirectory: (path: string) => Promise<DataDirectoryChange>;
  refreshAppInfo: () => Promise<void>;
  lockLibrary: () => () => void;
}

export const UNSAVED_BEFORE_MOVE = "还有未保存的内容。请先返回编辑页处理草稿，再更改数据位置。";

/** A displayed or sent folder drops a leading "\\?\UNC\" (becoming "\\") or "\\?\" prefix. */
export function displayPath(path: string): string {
  if (path.startsWith("\\\\?\\UNC\\")) return `\\\\${path.slice(8)}`;
  if (path.startsWith("\\\\?\\")) return path.slice(4);
  return path;
}

class Unsupported extends Error {
  readonly code = "UNSUPPORTED";
}

export function changeErrorOf(error: unknown): ChangeError {
  const code = (error as { code?: unknown } | null)?.code;
  if (code === "UNSUPPORTED") return { summary: "浏览器预览不支持更改数据位置" };
  if (isLocalError(error)) {
    if (error.code === "INVALID_INPUT") return { summary: "请选择其他位置。目标必须是本地磁盘上的空目录或尚未创建的目录，且不能是当前数据目录或其上级、下级目录。" };
    if (error.code === "IO") return { summary: "无法移动日记库。请检查磁盘剩余空间和目录写入权限后重试。", detail: error.message };
    if (error.code === "CONFLICT") return { summary: "数据位置正在更改或等待重启。请等待操作完成，或重新打开应用。" };
  }
  if (error instanceof Error) return { summary: error.message };
  return { summary: "无法更改数据位置，请重试。" };
}

async function refreshStoredAppInfo(): Promise<void> {
  const before = settingsStore.getState().appInfo;
  let info: AppInfo;
  try {
    info = await getAppInfo();
  } catch {
    return;
  }
  if (settingsStore.getState().appInfo === before) settingsStore.setState({ appInfo: info });
}

export const defaultSteps = (): DataDirectorySteps => ({
  pickDirectory: async () => {
    if (!isDesktop) throw new Unsupported("目录选择需要桌面应用。");
    let answer: unknown;
    try {
      answer = await openDialog({ title: "选择数据位置", directory: true });
    } catch {
      throw new Error("无法打开目录选择窗口，请重试。");
    }
    return typeof answer === "string" && answer.trim() !== "" ? answer : null;
  },
  moveDirectory: setDataDirectory,
  refreshAppInfo: refreshStoredAppInfo,
  lockLibrary: beginRestore,
});

export const dataDirectoryStore: Store<{ change: DataDirectoryChangeState }> = createStore({ change: { kind: "idle" } as DataDirectoryChangeState });

export function useDataDirectoryChange(): DataDirectoryChangeState {
  return useStore(dataDirectoryStore, (s) => s.change);
}

export function createDataDirectoryChange(store: Store<{ change: DataDirectoryChangeState }>, steps: DataDirectorySteps) {
  const set = (change: DataDirectoryChangeState) => store.setState({ change });
  const get = () => store.getState().change;
  return {
    async start(): Promise<void> {
      if (get().kind !== "idle") return;
      set({ kind: "picking" });
      try {
        const path = await steps.pickDirectory();
        if (get().kind !== "picking") return;
        set(path === null ? { kind: "idle" } : { kind: "confirming", path: displayPath(path) });
      } catch (error) {
        if (get().kind === "picking") set({ kind: "idle", error: changeErrorOf(error) });
      }
    },
    cancel(): void {
      if (get().kind !== "confirming") return;
      set({ kind: "idle" });
      void steps.refreshAppInfo().catch(() => undefined);
    },
    async confirm(): Promise<void> {
      const change = get();
      if (change.kind !== "confirming") return;
      set({ kind: "moving", path: change.path });
      let unlock: (() => void) | null = null;
      try {
        unlock = steps.lockLibrary();
        await waitForLibraryWrites();
        if (pendingDraftLabels().length > 0) throw new Error(UNSAVED_BEFORE_MOVE);
        const result = await steps.moveDirectory(change.path);
        set({ kind: "awaiting-restart", result });
      } catch (error) {
        unlock?.();
        set({ kind: "idle", error: changeErrorOf(error) });
      } finally {
        void steps.refreshAppInfo().catch(() => undefined);
      }
    },
    clearError(): void {
      if (get().kind === "idle") set({ kind: "idle" });
    },
  };
}

export const dataDirectoryChange = createDataDirectoryChange(dataDirectoryStore, defaultSteps());

registerLibraryStore("data directory change", dataDirectoryStore, () => dataDirectoryStore.setState({ change: { kind: "idle" } }));
