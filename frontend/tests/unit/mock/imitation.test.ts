// What only the imitation does: where it keeps the journal, a refused storage write, the serial order of
// calls, image addresses of letters that lock, and the demo journal.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Entry, EntryPage } from "../../../src/api/types";

type MockModule = typeof import("../../../src/api/mock");

async function freshMock(): Promise<MockModule> {
  vi.resetModules();
  return import("../../../src/api/mock");
}

// Each test loads the imitation afresh; on a busy machine that alone can take seconds.
vi.setConfig({ testTimeout: 30_000 });

const PNG = [137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0];

beforeEach(() => {
  localStorage.clear();
  history.replaceState(null, "", "/");
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("where the imitation keeps its journal", () => {
  it("writes every change under tw.mock.v1 and reads it back in the next page", async () => {
    const first = await freshMock();
    await first.call("create_entry", { input: { kind: "thought", title: "kept" } });
    expect(JSON.parse(localStorage.getItem("tw.mock.v1") ?? "{}").entries).toHaveLength(1);
    expect(await first.call("get_app_info", {})).toMatchObject({ dataDir: "(browser localStorage)", persistent: true });

    const second = await freshMock();
    const page = (await second.call("list_entries", {})) as EntryPage;
    expect(page.items.map((e) => e.title)).toEqual(["kept"]);
  });

  it("keeps nothing in storage with ?mock=memory", async () => {
    history.replaceState(null, "", "/?mock=memory");
    const mock = await freshMock();
    await mock.call("create_entry", { input: { kind: "thought" } });
    expect(localStorage.getItem("tw.mock.v1")).toBeNull();
    expect(await mock.call("get_app_info", {})).toMatchObject({ dataDir: "(memory only)", persistent: false });
  });

  it("reads unreadable stored text as an empty journal", async () => {
    localStorage.setItem("tw.mock.v1", "{not json");
    const mock = await freshMock();
    expect(((await mock.call("list_entries", {})) as EntryPage).items).toEqual([]);
  });

  it("fails a change with IO when storage refuses the write, and keeps the state as it was", async () => {
    const mock = await freshMock();
    await mock.call("create_entry", { input: { kind: "thought", title: "before" } });
    vi.spyOn(localStorage, "setItem").mockImplementation(() => {
      throw new Error("quota exceeded");
    });
    await expect(mock.call("create_entry", { input: { kind: "thought", title: "lost" } })).rejects.toEqual({
      code: "IO",
      message: "browser storage write failed: quota exceeded",
    });
    expect(mock.mock.dump().entries.map((e) => e.title)).toEqual(["before"]);
  });
});

describe("calls", () => {
  it("run one after another in the order they were made", async () => {
    const { mock } = await freshMock();
    mock.memoryOnly(true);
    const created = mock.call("create_entry", { input: { kind: "thought", clientRequestId: "request-0001" } });
    const listed = mock.call("list_entries", {});
    const failed = mock.call("get_entry", { id: "missing" });
    const replayed = mock.call("create_entry", { input: { kind: "moment", clientRequestId: "request-0001" } });
    const [a, page, b] = await Promise.all([created, listed, replayed]);
    expect((page as EntryPage).items).toHaveLength(1);
    expect((b as Entry).id).toBe((a as Entry).id);
    await expect(failed).rejects.toEqual({ code: "NOT_FOUND", message: "entry missing" });
  });

  it("refuse a command the imitation does not know", async () => {
    const { mock } = await freshMock();
    await expect(mock.call("open_the_pod_bay_doors", {})).rejects.toEqual({
      code: "NOT_IMPLEMENTED",
      message: "mock has no command open_the_pod_bay_doors",
    });
  });

  it("hand out copies, never the imitation's own records", async () => {
    const { mock } = await freshMock();
    mock.memoryOnly(true);
    const entry = (await mock.call("create_entry", { input: { kind: "thought", tags: ["a"] } })) as Entry;
    entry.tags.push("changed");
    expect(((await mock.call("get_entry", { id: entry.id })) as Entry).tags).toEqual(["a"]);
  });
});

describe("image addresses", () => {
  it("are revoked within a second once their letter locks", async () => {
    vi.useFakeTimers({ now: Date.UTC(2026, 2, 1) });
    const { mock, imageSrc } = await freshMock();
    mock.memoryOnly(true);
    const revoked = vi.spyOn(URL, "revokeObjectURL");
    const letter = (await mock.call("create_entry", { input: { kind: "letter", title: "later" } })) as Entry;
    const image = (await mock.call("add_attachment", {
      input: { entryId: letter.id, source: { type: "bytes", bytes: PNG, fileName: "a.png" } },
    })) as { id: string };
    const url = imageSrc(image.id);
    expect(url).toMatch(/^blob:/);
    expect(imageSrc(image.id)).toBe(url);
    await mock.call("update_entry", {
      id: letter.id,
      expectedRevision: letter.revision,
      patch: { status: "sealed", unlockAt: Date.now() + 2000 },
    });
    expect(imageSrc(image.id)).toBe(`blob:about:blank/${image.id}`);
    vi.advanceTimersByTime(1000);
    expect(revoked).toHaveBeenCalledWith(url);
    expect(imageSrc("unknown")).toBe("blob:about:blank/unknown");
  });
});

describe("the demo journal", () => {
  it("seeds every kind the first pages show, through the commands", async () => {
    const { mock } = await freshMock();
    mock.memoryOnly(true);
    await mock.seed();
    const page = (await mock.call("list_entries", { query: { limit: 200 } })) as EntryPage;
    const kinds = page.items.map((e) => e.kind).sort();
    expect(kinds).toEqual(["decision", "dream", "experience", "goal", "journal", "letter", "memory", "mood", "mood", "thought"]);
    const goal = page.items.find((e) => e.kind === "goal");
    expect(goal?.progress).toEqual({ done: 1, total: 2 });
    expect(page.items.find((e) => e.kind === "letter")).toMatchObject({ sealed: true, excerpt: "" });
    const journal = (await mock.call("get_entry", { id: page.items.find((e) => e.kind === "journal")!.id })) as Entry;
    expect(journal.children.map((c) => c.kind)).toEqual(["mood", "mood"]);
    expect(journal.meta).toEqual({ weather: "晴" });
  });
});

describe("archives in memory", () => {
  it("refuse a changed file, and a newer format as CONFLICT", async () => {
    const { mock } = await freshMock();
    const { sha256Text } = await import("../../../src/api/mock/sha256");
    mock.memoryOnly(true);
    await mock.call("create_entry", { input: { kind: "thought" } });
    await mock.call("export_backup", { path: "/exports/a.tarnwick" });
    const archive = mock.readBackup("/exports/a.tarnwick")!;

    const damaged = { ...archive, files: { ...archive.files, "tarnwick.sqlite3": new TextEncoder().encode("{}") } };
    mock.writeBackup("/exports/damaged.tarnwick", damaged);
    await expect(mock.call("inspect_backup", { path: "/exports/damaged.tarnwick" })).rejects.toEqual({
      code: "INVALID_INPUT",
      message: "invalid backup: checksum mismatch for tarnwick.sqlite3",
    });

    const manifest = JSON.stringify({ ...JSON.parse(archive.manifest), formatVersion: 2 });
    mock.writeBackup("/exports/newer.tarnwick", { ...archive, manifest, manifestSha256: sha256Text(manifest) });
    await expect(mock.call("restore_backup", { path: "/exports/newer.tarnwick", expectedManifestSha256: sha256Text(manifest) })).rejects.toEqual({
      code: "CONFLICT",
      message: "backup requires a newer version of Tarnwick",
    });
    expect(mock.dump().entries).toHaveLength(1);
  });

  it("hash like any SHA-256", async () => {
    const { sha256Text } = await import("../../../src/api/mock/sha256");
    expect(sha256Text("")).toBe("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    expect(sha256Text("a".repeat(1000))).toBe("41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  });
});
