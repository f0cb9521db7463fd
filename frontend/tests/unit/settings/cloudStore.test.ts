// The cloud section's status feed with the back end replaced: a status that arrives while a read is still out is
// shown at once, an older answer never replaces it, and a reconnect keeps what is shown.
import { beforeEach, expect, it, vi } from "vitest";
import type { CloudStatus } from "../../../src/api/types";

const back = vi.hoisted(() => ({
  reads: [] as ((status: CloudStatus) => void)[],
  listener: null as ((status: CloudStatus) => void) | null,
}));

vi.mock("../../../src/api/contract", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../../src/api/contract")>()),
  getCloudStatus: () => new Promise<CloudStatus>((resolve) => back.reads.push(resolve)),
  onCloudStatusChanged: async (listener: (status: CloudStatus) => void) => {
    back.listener = listener;
    return () => undefined;
  },
}));

type Module = typeof import("../../../src/features/settings/cloud/cloudStore");
let mod: Module;

beforeEach(async () => {
  back.reads = [];
  back.listener = null;
  vi.resetModules();
  mod = await import("../../../src/features/settings/cloud/cloudStore");
});

const status = (phase: CloudStatus["phase"], pendingCount = 0): CloudStatus => ({
  enabled: true, availability: "available", session: "signedIn", phase, profile: null, device: null,
  lastSyncedAt: null, pendingCount, conflictCount: 0,
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

it("shows a status that comes by event while the first read is out, and keeps it over the older answer", async () => {
  const connected = mod.connectFeed();
  await settle();
  expect(mod.cloudStore.getState().feed).toBe("loading");
  back.listener!(status("syncing"));
  expect(mod.cloudStore.getState()).toMatchObject({ feed: "ready", status: { phase: "syncing" } });
  back.reads[0]!(status("idle"));
  await connected;
  expect(mod.cloudStore.getState()).toMatchObject({ feed: "ready", status: { phase: "syncing" } });

  // Coming back to the section: what was shown stays shown and usable while the feed reads again.
  void mod.connectFeed();
  expect(mod.cloudStore.getState()).toMatchObject({ feed: "ready", status: { phase: "syncing" } });
  await settle();
  back.reads[1]!(status("idle", 3));
  await settle();
  expect(mod.cloudStore.getState()).toMatchObject({ feed: "ready", status: { phase: "idle", pendingCount: 3 } });
});

it("takes the last action's error away once a sync succeeds, and keeps it while none does", async () => {
  const offline: CloudStatus = { ...status("offline"), lastSyncedAt: 1000, blockedReason: "NETWORK" };
  mod.applyStatus(offline);
  mod.cloudStore.setState({ actionError: "无法连接云端，请检查网络连接后重试。" });
  mod.applyStatus({ ...offline, phase: "syncing" });
  expect(mod.cloudStore.getState().actionError).toBe("无法连接云端，请检查网络连接后重试。");
  // The service is back and the automatic sync finishes by itself.
  mod.applyStatus({ ...status("idle"), lastSyncedAt: 2000 });
  expect(mod.cloudStore.getState().actionError).toBeNull();
});
