// The queue that makes the native window follow the page's theme: one request at a time, the newest waiting one
// next, a request equal to the applied one dropped, a failed one forgotten so that asking again retries.
import { afterEach, expect, it, vi } from "vitest";
import { createNativeThemeQueue } from "../../../src/app/appearance";

afterEach(() => {
  vi.restoreAllMocks();
});

it("runs one request at a time, skips the ones overtaken while waiting and the ones already applied", async () => {
  const calls: (string | null)[] = [];
  const pending: (() => void)[] = [];
  const queue = createNativeThemeQueue((theme) => {
    calls.push(theme);
    return new Promise<void>((resolve) => pending.push(resolve));
  });
  const first = queue({ theme: "dark", systemTheme: "light" });
  void queue({ theme: "light", systemTheme: "light" });
  void queue({ theme: null, systemTheme: "light" });
  expect(calls).toEqual(["dark"]);
  pending.shift()!();
  await vi.waitFor(() => expect(calls).toEqual(["dark", null]));
  pending.shift()!();
  await first;

  // equal in both fields to the applied one: dropped; the system's theme changing is a new request
  await queue({ theme: null, systemTheme: "light" });
  expect(calls).toEqual(["dark", null]);
  const next = queue({ theme: null, systemTheme: "dark" });
  expect(calls).toEqual(["dark", null, null]);
  pending.shift()!();
  await next;
});

it("forgets a request that failed, so the same one is tried again, and only warns", async () => {
  const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
  const apply = vi.fn(async (theme: "light" | "dark" | null) => {
    if (apply.mock.calls.length === 2) throw new Error("no window");
    return theme;
  });
  const queue = createNativeThemeQueue(apply);
  await queue({ theme: "dark", systemTheme: null });
  await queue({ theme: "light", systemTheme: null });
  expect(warn).toHaveBeenCalledExactlyOnceWith("Could not sync the native window theme");
  await queue({ theme: "light", systemTheme: null });
  await queue({ theme: "light", systemTheme: null });
  expect(apply.mock.calls.map(([theme]) => theme)).toEqual(["dark", "light", "light"]);
});
