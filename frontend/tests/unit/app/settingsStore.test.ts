import { afterEach, describe, expect, it, vi } from "vitest";

// On a big journal the tag list is a long read: the settings page must have what it draws its sections from
// (app info, onboarding) before the tags come, while the tag section alone still waits.
describe("settings load", () => {
  afterEach(() => {
    delete window.tarnwick;
  });

  it("applies the app info before the tags and the tags when they come", async () => {
    let releaseTags: (tags: unknown) => void = () => undefined;
    const tagsAnswer = new Promise((resolve) => {
      releaseTags = resolve;
    });
    const info = {
      appVersion: "0.2.0", contractVersion: "1.6.0", schemaVersion: 15, dataDir: "/d", runtime: "webkitgtk",
      persistent: true, osVersion: "linux",
    };
    const answers: Record<string, () => unknown> = {
      get_settings: () => ({ onboardingDone: true }),
      get_app_info: () => info,
      list_entries: () => ({ items: [], nextCursor: null }),
      list_tags: () => tagsAnswer,
    };
    window.tarnwick = {
      invoke: async (command: string) => answers[command]!(),
      listen: async () => () => undefined,
      attachmentUrl: (id: string) => `tw-attachment://localhost/${id}`,
      shell: async () => null,
    } as unknown as Window["tarnwick"];
    vi.resetModules();
    const { settingsStore } = await import("../../../src/app/settingsStore");

    const loaded = settingsStore.getState().loadSettingsData();
    await vi.waitFor(() => expect(settingsStore.getState().appInfo).toEqual(info));
    expect(settingsStore.getState()).toMatchObject({ isLoading: true, tags: [], onboardingDone: true });

    releaseTags([{ name: "walk", count: 2 }]);
    await loaded;
    expect(settingsStore.getState()).toMatchObject({ isLoading: false, tags: [{ name: "walk", count: 2 }] });
  });
});
