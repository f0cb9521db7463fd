// Route drafts: the limit of 128 with its toast, request ids kept across a
// failed save, and drafts dropped when the library is replaced.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";


type Drafts = typeof import("../../src/api/routeDrafts");
type Lib = typeof import("../../src/api/libraryApi");
type Handle = import("../../src/api/routeDrafts").RouteDraftHandle<string>;
let drafts: Drafts;
let lib: Lib;
let ToastProvider: typeof import("../../src/components/Toast").ToastProvider;
let root: Root;
let host: HTMLElement;
const handles = new Map<string, Handle>();

beforeEach(async () => {
  vi.resetModules();
  drafts = await import("../../src/api/routeDrafts");
  lib = await import("../../src/api/libraryApi");
  ({ ToastProvider } = await import("../../src/components/Toast"));
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  handles.clear();
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
});

function Draft({ name }: { name: string }) {
  handles.set(name, drafts.useRouteDraft<string>(name, `草稿 ${name}`));
  return null;
}

async function render(names: string[]) {
  await act(async () =>
    root.render(
      <ToastProvider>
        {names.map((n) => (
          <Draft key={n} name={n} />
        ))}
      </ToastProvider>,
    ),
  );
}

describe("useRouteDraft", () => {
  it("refuses the 129th distinct draft with a toast and still changes existing ones", async () => {
    const names = Array.from({ length: 129 }, (_, i) => `form:${i}`);
    await render(names);
    await act(async () => {
      for (const n of names.slice(0, 128)) handles.get(n)!.change("x");
    });
    expect(drafts.routeDraftCount()).toBe(128);
    await act(async () => handles.get("form:128")!.change("y"));
    expect(drafts.routeDraftCount()).toBe(128);
    expect(host.querySelector("[role=alert]")?.textContent).toContain("草稿数量已达上限");
    expect(host.querySelector("[role=alert]")?.textContent).toContain("请先保存或清空一份草稿。");
    await act(async () => handles.get("form:0")!.change((old) => `${old}!`));
    expect(handles.get("form:0")!.value).toBe("x!");
    expect(drafts.lastRouteDraftKey("form:")).toBe("form:0");
  });

  it("keeps a draft and its request id when a save fails, and retries with the same id", async () => {
    await render(["dream-form:new"]);
    await act(async () => handles.get("dream-form:new")!.change("环游世界"));
    const ids: string[] = [];
    await act(async () => {
      await expect(
        handles.get("dream-form:new")!.submit(async (_value, id) => {
          ids.push(id);
          throw new Error("offline");
        }),
      ).rejects.toThrow("offline");
    });
    expect(handles.get("dream-form:new")).toMatchObject({ value: "环游世界", saving: false });
    expect(lib.pendingDraftLabels()).toEqual(["草稿 dream-form:new"]);
    await act(async () => {
      await handles.get("dream-form:new")!.submit(async (value, id) => {
        ids.push(id);
        return value;
      });
    });
    expect(ids[0]).toMatch(/^[0-9a-f-]{36}$/);
    expect(ids[1]).toBe(ids[0]);
    expect(handles.get("dream-form:new")!.value).toBeUndefined();
    expect(lib.pendingDraftLabels()).toEqual([]);
  });

  it("forgets drafts on replacement and ignores changes made for the old library", async () => {
    await render(["a"]);
    await act(async () => handles.get("a")!.change("旧的"));
    const stale = handles.get("a")!;
    await act(async () => lib.replaceLibrary());
    expect(drafts.routeDraftCount()).toBe(0);
    await act(async () => stale.change("写进新库"));
    expect(drafts.routeDraftCount()).toBe(0);
  });
});
