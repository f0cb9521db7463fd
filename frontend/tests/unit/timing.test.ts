// The debounced saver, the day key and the toast limit, on an injected clock.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { createDebouncedSaver, notifyDayKey, useDayKey } from "../../src/components/useDayKey";
import { admitToast } from "../../src/components/Toast";
import { deferred } from "./libraryFixtures";


afterEach(() => {
  vi.useRealTimers();
});

describe("createDebouncedSaver", () => {
  it("keeps fields typed during a failing save and retries them with the newer values", async () => {
    vi.useFakeTimers();
    const calls: Array<Record<string, unknown>> = [];
    const answers = [deferred<void>(), deferred<void>()];
    const saver = createDebouncedSaver<{ title: string; body: string }>((fields) => {
      calls.push(fields);
      return answers[calls.length - 1]!.promise;
    });
    saver.schedule({ title: "甲", body: "一" });
    await vi.advanceTimersByTimeAsync(700);
    expect(calls).toEqual([{ title: "甲", body: "一" }]);
    saver.schedule({ body: "一二" });
    answers[0]!.reject(new Error("disk"));
    await vi.advanceTimersByTimeAsync(0);
    expect(saver.getState()).toEqual({ status: "error", dirty: true });
    await vi.advanceTimersByTimeAsync(700);
    expect(calls[1]).toEqual({ title: "甲", body: "一二" });
    answers[1]!.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(saver.getState()).toEqual({ status: "saved", dirty: false });
    expect(saver.hasPending()).toBe(false);
  });

  it("answers the save in flight when nothing new was scheduled, and keeps fields changed meanwhile", async () => {
    const answer = deferred<void>();
    const save = vi.fn(() => answer.promise);
    const saver = createDebouncedSaver<{ body: string }>(save);
    saver.schedule({ body: "a" });
    const first = saver.flush();
    expect(saver.flush()).toBe(first);
    saver.schedule({ body: "ab" });
    answer.resolve();
    await first;
    expect(saver.hasPending()).toBe(true);
    expect(saver.getState()).toEqual({ status: "saving", dirty: true });
    saver.cancel();
    expect(saver.hasPending()).toBe(false);
    expect(saver.getState()).toEqual({ status: "saved", dirty: false });
  });
});

describe("useDayKey", () => {
  it("changes after local midnight, and at the latest when the window gains focus", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 2, 10, 23, 59, 0));
    const seen: string[] = [];
    const Probe = () => {
      seen.push(useDayKey());
      return null;
    };
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(createElement(Probe)));
    expect(seen.at(-1)).toBe("2026-03-10");
    // the background window's timer was late: the clock moved without it firing
    vi.setSystemTime(new Date(2026, 2, 11, 0, 0, 30));
    await act(async () => window.dispatchEvent(new Event("focus")));
    expect(seen.at(-1)).toBe("2026-03-11");
    vi.setSystemTime(new Date(2026, 2, 12, 0, 0, 0));
    await act(async () => notifyDayKey());
    expect(seen.at(-1)).toBe("2026-03-12");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(24 * 3600 * 1000 + 1000);
    });
    expect(seen.at(-1)).toBe("2026-03-13");
    await act(async () => root.unmount());
  });
});

describe("admitToast", () => {
  it("removes the oldest auto-dismissing toast and keeps an older error toast", () => {
    const t = (id: number, duration: number) => ({ id, duration });
    expect(admitToast([t(1, 0), t(2, 4000), t(3, 4000)], t(4, 4000)).map((x) => x.id)).toEqual([1, 3, 4]);
    expect(admitToast([t(1, 0), t(2, 0), t(3, 0)], t(4, 4000)).map((x) => x.id)).toEqual([2, 3, 4]);
    expect(admitToast([t(1, 0), t(2, 0)], t(3, 0)).map((x) => x.id)).toEqual([1, 2, 3]);
  });
});
