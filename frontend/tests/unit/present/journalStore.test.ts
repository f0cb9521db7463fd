// Writes of a journal page: one after another, a newer draft that arrived meanwhile, a conflict that re-reads
// and keeps the draft, and "local" writing that draft against the re-read revision. Back-end answers are
// controlled promises so every ordering is explicit.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, entry } from "../libraryFixtures";
import type { Entry } from "../../../src/api/types";

vi.mock("../../../src/api/contract", async () => {
  const errors = await import("../../../src/api/errors");
  const vocabulary = await import("../../../src/api/vocabulary");
  const fn = () => vi.fn();
  return {
    ...errors,
    ...vocabulary,
    getEntry: fn(), createEntry: fn(), updateEntry: fn(), deleteEntry: fn(), restoreEntry: fn(),
    purgeEntry: fn(), openLetter: fn(), listEntries: fn(), listTags: fn(), deleteTag: fn(), search: fn(),
    getSettings: fn(), setSetting: fn(), getTimelineBuckets: fn(), getOrCreateJournal: fn(),
    addPlanStep: fn(), updatePlanStep: fn(), deletePlanStep: fn(), addAttachment: fn(), deleteAttachment: fn(),
  };
});

type Store = typeof import("../../../src/features/present/journalStore");
let store: Store;
let api: { getEntry: ReturnType<typeof vi.fn>; updateEntry: ReturnType<typeof vi.fn>; getOrCreateJournal: ReturnType<typeof vi.fn> };

const doc = (text: string) => JSON.stringify({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] });

beforeEach(async () => {
  vi.resetAllMocks();
  vi.resetModules();
  store = await import("../../../src/features/present/journalStore");
  api = (await import("../../../src/api/contract")) as never;
}, 30000);

async function openPage(): Promise<Entry> {
  const page = entry({ kind: "journal", localDate: "2026-12-12", revision: 1, body: doc("起") });
  api.getOrCreateJournal.mockResolvedValueOnce(page);
  await store.openDay(new Date(2026, 11, 12, 10).getTime());
  return page;
}

const held = (id: string) => store.journalStore.getState().pages[id]!;

describe("journal page writes", { timeout: 30000 }, () => {
  it("sends the local date with minutes east of UTC, and refuses pages it does not hold", async () => {
    await openPage();
    const input = api.getOrCreateJournal.mock.calls[0]![0];
    expect(input.localDate).toBe("2026-12-12");
    expect(input.tzOffsetMinutes + new Date(2026, 11, 12).getTimezoneOffset()).toBe(0);
    await expect(store.save("missing", doc("x"))).rejects.toThrow("Open the journal before editing it");
  });

  it("remembers the day it opened last until the library is replaced", async () => {
    const page = await openPage();
    expect(store.journalStore.getState().opened).toMatchObject({ id: page.id, day: "2026-12-12" });
    (await import("../../../src/api/libraryApi")).replaceLibrary();
    expect(store.journalStore.getState()).toMatchObject({ opened: null, pages: {} });
  });

  it("runs writes one after another; a draft that arrived meanwhile stays and is written next", async () => {
    const page = await openPage();
    const first = deferred<Entry>();
    api.updateEntry.mockReturnValueOnce(first.promise);
    const a = store.save(page.id, doc("一"));
    await vi.waitFor(() => expect(api.updateEntry).toHaveBeenCalledTimes(1));
    const b = store.save(page.id, doc("一二"));
    await new Promise((done) => setTimeout(done, 10));
    expect(api.updateEntry).toHaveBeenCalledTimes(1);
    expect(api.updateEntry.mock.calls[0]).toEqual([page.id, 1, { body: doc("一"), bodyFormat: "prosemirror" }]);
    api.updateEntry.mockResolvedValueOnce({ ...page, revision: 3, body: doc("一二") });
    first.resolve({ ...page, revision: 2, body: doc("一") });
    await a;
    expect(held(page.id).status).toBe("saving");
    expect(held(page.id).draft).toBe(doc("一二"));
    await b;
    expect(api.updateEntry.mock.calls[1]).toEqual([page.id, 2, { body: doc("一二"), bodyFormat: "prosemirror" }]);
    expect(held(page.id)).toMatchObject({ status: "saved", draft: null, error: null });
    expect(held(page.id).saved.revision).toBe(3);
  });

  it("a conflict re-reads the page and keeps the draft; local writes it against the re-read revision", async () => {
    const page = await openPage();
    api.updateEntry.mockRejectedValueOnce({ code: "CONFLICT", message: "revision moved" });
    api.getEntry.mockResolvedValueOnce({ ...page, revision: 5, body: doc("别处") });
    await expect(store.save(page.id, doc("我的"))).rejects.toMatchObject({ code: "CONFLICT" });
    expect(held(page.id)).toMatchObject({ status: "conflict", draft: doc("我的") });
    expect(held(page.id).saved.revision).toBe(5);

    await expect(store.retry(page.id)).rejects.toMatchObject({ code: "CONFLICT" });
    expect(api.updateEntry).toHaveBeenCalledTimes(1);

    api.updateEntry.mockResolvedValueOnce({ ...page, revision: 6, body: doc("我的") });
    await store.resolveConflict(page.id, "local");
    expect(api.updateEntry.mock.calls[1]![1]).toBe(5);
    expect(held(page.id)).toMatchObject({ status: "saved", draft: null });
  });

  it("remote drops the draft; any other failure leaves the page in error for a retry", async () => {
    const page = await openPage();
    api.updateEntry.mockRejectedValueOnce({ code: "CONFLICT", message: "revision moved" });
    api.getEntry.mockResolvedValueOnce({ ...page, revision: 4 });
    await store.save(page.id, doc("我的")).catch(() => undefined);
    await store.resolveConflict(page.id, "remote");
    expect(held(page.id)).toMatchObject({ status: "saved", draft: null });

    api.updateEntry.mockRejectedValueOnce({ code: "IO", message: "disk" });
    await store.save(page.id, doc("再写")).catch(() => undefined);
    expect(held(page.id)).toMatchObject({ status: "error", draft: doc("再写") });
    api.updateEntry.mockResolvedValueOnce({ ...page, revision: 5, body: doc("再写") });
    await store.retry(page.id);
    expect(held(page.id)).toMatchObject({ status: "saved", draft: null });
  });
});
