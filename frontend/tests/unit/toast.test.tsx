// Toasts across a library replacement: shows obtained for an older generation
// are dropped, older toasts disappear, and actions are off during a restore.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { ToastProvider, useToast, type ToastApi } from "../../src/components/Toast";

afterEach(() => {
  vi.useRealTimers();
});

describe("ToastProvider", () => {
  it("drops toasts of an older generation and runs actions only while enabled", async () => {
    vi.useFakeTimers();
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    let api!: ToastApi;
    const Grab = () => {
      api = useToast();
      return null;
    };
    const render = (generation: number, actionsDisabled = false) =>
      act(async () =>
        root.render(
          <ToastProvider generation={generation} actionsDisabled={actionsDisabled}>
            <Grab />
          </ToastProvider>,
        ),
      );
    await render(0);
    const old = api;
    const undo = vi.fn();
    await act(async () => {
      expect(old.show({ tone: "error", title: "删除失败" })).toBe(1);
      old.show({ title: "已移入回收站", action: { label: "撤销", onClick: undo } });
    });
    expect(host.textContent).toContain("删除失败");
    await render(0, true);
    expect(host.querySelector(".tw-toasts")?.hasAttribute("inert")).toBe(true);
    expect(host.textContent).not.toContain("撤销");

    await render(1);
    expect(host.textContent).not.toContain("删除失败");
    await act(async () => {
      expect(old.show({ title: "旧的提示" })).toBe(3);
      api.show({ title: "新的提示" });
    });
    expect(host.textContent).not.toContain("旧的提示");
    expect(host.textContent).toContain("新的提示");
    await act(async () => vi.advanceTimersByTimeAsync(4000));
    expect(host.textContent).not.toContain("新的提示");
    expect(undo).not.toHaveBeenCalled();
    await act(async () => {
      api.show({ title: "已删除这条想法", action: { label: "撤销", onClick: undo } });
    });
    const button = [...host.querySelectorAll("button")].find((b) => b.textContent === "撤销")!;
    await act(async () => button.click());
    expect(undo).toHaveBeenCalledTimes(1);
    expect(host.textContent).not.toContain("已删除这条想法");
    await act(async () => root.unmount());
    host.remove();
  });

  it("refuses useToast outside the provider", () => {
    const Lonely = () => {
      useToast();
      return null;
    };
    const root = createRoot(document.createElement("div"));
    const spy = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => act(() => root.render(<Lonely />))).toThrow("useToast must be used inside <ToastProvider>");
    spy.mockRestore();
  });
});
