import { afterEach, describe, expect, it, vi } from "vitest";

// The contract picks its transport when it loads, so each case loads a fresh copy with the bridge it needs.
async function loadContract(bridge?: Window["tarnwick"]) {
  vi.resetModules();
  if (bridge) window.tarnwick = bridge;
  else delete window.tarnwick;
  return import("../../src/api/contract");
}

function recordingBridge() {
  const calls: [string, Record<string, unknown>][] = [];
  const bridge = {
    invoke: async (command: string, args: Record<string, unknown>) => {
      calls.push([command, args]);
      return null;
    },
    listen: async () => () => undefined,
    attachmentUrl: (id: string) => `tw-attachment://localhost/${encodeURIComponent(id)}`,
    shell: async () => null,
  };
  return { bridge, calls };
}

afterEach(() => {
  delete window.tarnwick;
});

describe("call functions", () => {
  it("send the argument objects with absent optional values left out", async () => {
    const { bridge, calls } = recordingBridge();
    const c = await loadContract(bridge);
    expect(c.isDesktop).toBe(true);
    expect(c.commandTransport.runtime).toBe("webkitgtk");
    await c.updatePlanStep("s1", { title: "t", dueAt: undefined });
    await c.deletePlanStep("s2");
    await c.updatePlanStep("s3", { doneAt: null }, 4);
    await c.listEntries();
    await c.createEntry({ kind: "thought", title: "hi", parentId: null, meta: undefined });
    await c.listTags();
    expect(calls).toEqual([
      ["update_plan_step", { id: "s1", patch: { title: "t" }, expectedRevision: null }],
      ["delete_plan_step", { id: "s2", expectedRevision: null }],
      ["update_plan_step", { id: "s3", patch: { doneAt: null }, expectedRevision: 4 }],
      ["list_entries", { query: {} }],
      ["create_entry", { input: { kind: "thought", title: "hi", parentId: null } }],
      ["list_tags", {}],
    ]);
    expect(c.attachmentUrl({ id: "a/b" })).toBe("tw-attachment://localhost/a%2Fb");
  });

  it("addAttachment sends a copy of the bytes as a typed array over the bridge", async () => {
    const { bridge, calls } = recordingBridge();
    const c = await loadContract(bridge);
    const bytes = new Uint8Array([137, 80, 78, 71]);
    await c.addAttachment({ entryId: "e", source: { type: "bytes", bytes, fileName: "a.png" }, caption: undefined });
    bytes[0] = 0;
    const input = calls[0]![1].input as { source: { type: string; bytes: Uint8Array; fileName: string } };
    expect(Object.keys(input)).toEqual(["entryId", "source"]);
    expect(input.source.type).toBe("bytes");
    expect(input.source.bytes).toBeInstanceOf(Uint8Array);
    expect(Array.from(input.source.bytes)).toEqual([137, 80, 78, 71]);
    expect(input.source.fileName).toBe("a.png");
  });

  it("addAttachment refuses bytes past 50 MiB with the command's own error, before anything is posted", async () => {
    const { bridge, calls } = recordingBridge();
    const c = await loadContract(bridge);
    const tooLarge = { code: "INVALID_INPUT", message: "file is larger than 50 MB" };
    for (const bytes of [new Uint8Array(52428801), new ArrayBuffer(52428801)]) {
      await expect(c.addAttachment({ entryId: "e", source: { type: "bytes", bytes, fileName: "big.png" } })).rejects.toEqual(tooLarge);
    }
    expect(calls).toEqual([]);
    await c.addAttachment({ entryId: "e", source: { type: "bytes", bytes: new Uint8Array(52428800), fileName: "edge.png" } });
    expect(calls.length).toBe(1);
  });

  it("in a plain browser every call goes to the imitation and images get a blob address", async () => {
    const c = await loadContract();
    expect(c.isDesktop).toBe(false);
    expect(c.commandTransport.runtime).toBe("mock");
    expect(c.attachmentUrl({ id: "x" })).toMatch(/^blob:/);
    await expect(c.getSettings()).resolves.toEqual({});
    await expect(c.getCloudStatus()).resolves.toMatchObject({ availability: "unavailable", blockedReason: "CLOUD_UNAVAILABLE" });
    await expect(c.cloudSyncNow()).rejects.toEqual({ code: "CLOUD_UNAVAILABLE", message: "此版本未配置云端服务。" });
    await expect(c.setDataDirectory("/elsewhere")).rejects.toMatchObject({ code: "UNSUPPORTED" });
  });
});
