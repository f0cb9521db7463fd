// The thoughts card's machine with the back end replaced: list reads that race, a create that fails and is
// retried under the same request, the commit loop (typing on while a write runs, a conflict and a re-read that
// fails), an edit that outlives its card, and delete with undo. Answers are controlled promises.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, entry, summary } from "../libraryFixtures";
import type { FakeCommands } from "../fakeContract";
import type { Entry, EntrySummary } from "../../../src/api/types";
import type { ThoughtsCard } from "../../../src/features/present/thoughtsCardStore";

vi.mock("../../../src/api/contract", async () => (await import("../fakeContract")).fakeContract());

let card: typeof import("../../../src/features/present/thoughtsCardStore");
let edits: typeof import("../../../src/features/present/thoughtEdit");
let stores: typeof import("../../../src/features/present/thoughtStores");
let lib: typeof import("../../../src/api/libraryApi");
let api: FakeCommands;

beforeEach(async () => {
  vi.resetAllMocks();
  vi.resetModules();
  card = await import("../../../src/features/present/thoughtsCardStore");
  edits = await import("../../../src/features/present/thoughtEdit");
  stores = await import("../../../src/features/present/thoughtStores");
  lib = await import("../../../src/api/libraryApi");
  api = (await import("../../../src/api/contract")) as never;
}, 30000);

function makeCard(items: EntrySummary[] = []) {
  const toast = { show: vi.fn((_: unknown) => 1), dismiss: vi.fn() };
  const refocus = vi.fn();
  const c = card.createThoughtsCard(toast, refocus);
  c.store.setState({ list: { status: "ready", items } });
  return { c, toast, refocus };
}

const openOf = (c: ThoughtsCard) => c.store.getState().edit;
const itemsOf = (c: ThoughtsCard) => {
  const list = c.store.getState().list;
  return list.status === "ready" ? list.items : [];
};
const lastToast = (toast: { show: ReturnType<typeof vi.fn> }) => toast.show.mock.calls.at(-1)?.[0];
const commitsEnd = (c: ThoughtsCard) => vi.waitFor(() => expect(c.commits.size).toBe(0));

/** Opens `note` on `stored` and types `text` into it. */
async function typeInto(c: ThoughtsCard, stored: Entry, text: string): Promise<void> {
  api.getEntry.mockResolvedValueOnce(stored);
  await edits.openEdit(c, stored);
  card.setEdit(c, { ...openOf(c)!, text });
}

describe("the thoughts list and composer", { timeout: 30000 }, () => {
  it("keeps the newest list read; a failed read shows the error", async () => {
    const { c } = makeCard();
    const note = summary();
    const first = deferred<unknown>();
    api.listEntries.mockReturnValueOnce(first.promise).mockResolvedValueOnce({ items: [note], nextCursor: null });
    const older = card.loadThoughts(c);
    await card.loadThoughts(c);
    first.resolve({ items: [], nextCursor: null });
    await older;
    expect(c.store.getState().list).toEqual({ status: "ready", items: [note] });

    api.listEntries.mockRejectedValueOnce({ code: "IO", message: "disk" });
    await card.loadThoughts(c);
    expect(c.store.getState().list).toEqual({ status: "error" });
  });

  it("a failed create keeps the text; its retry sends the same request once, and text typed meanwhile stays", async () => {
    const older = summary();
    const { c, toast } = makeCard([older]);
    stores.thoughtComposer.setState({ text: " 想到一件事 " });
    api.createEntry.mockRejectedValueOnce({ code: "IO", message: "disk" });
    await card.createThought(c);
    expect(stores.thoughtComposer.getState()).toMatchObject({ text: " 想到一件事 ", saving: false });
    expect(lastToast(toast)).toMatchObject({ tone: "error", title: "这条想法没能存下" });

    const answer = deferred<Entry>();
    api.createEntry.mockReturnValueOnce(answer.promise);
    const retry = card.createThought(c);
    await card.createThought(c);
    const [first, second, third] = api.createEntry.mock.calls.map(([input]) => input);
    expect(third).toBeUndefined();
    expect(second).toEqual(first);
    expect(first).toMatchObject({ kind: "thought", title: "", body: "想到一件事" });

    stores.thoughtComposer.setState({ text: "想到一件事，还有" });
    const note = entry({ body: "想到一件事" });
    answer.resolve(note);
    await retry;
    expect(stores.thoughtComposer.getState()).toMatchObject({ text: "想到一件事，还有", saving: false, attempt: null });
    expect(itemsOf(c).map((n) => n.id)).toEqual([note.id, older.id]);
  });

  it("a delete offers undo, which puts the note back in its place, but not into a replaced library", async () => {
    const newer = summary({ occurredAt: 2000 });
    const older = summary({ occurredAt: 1000 });
    const { c, toast } = makeCard([newer, older]);
    api.deleteEntry.mockRejectedValueOnce({ code: "IO", message: "disk" });
    await card.removeThought(c, older);
    expect(lastToast(toast)).toMatchObject({ tone: "error", title: "没能删除" });
    expect(itemsOf(c)).toEqual([newer, older]);

    api.deleteEntry.mockResolvedValue(null);
    await card.removeThought(c, older);
    expect(itemsOf(c)).toEqual([newer]);
    api.restoreEntry.mockResolvedValueOnce(entry({ ...older }));
    lastToast(toast).action.onClick();
    await vi.waitFor(() => expect(itemsOf(c).map((n) => n.id)).toEqual([newer.id, older.id]));

    await card.removeThought(c, older);
    lib.replaceLibrary();
    lastToast(toast).action.onClick();
    expect(api.restoreEntry).toHaveBeenCalledTimes(1);
  });
});

describe("the open edit", { timeout: 30000 }, () => {
  it("writes until the stored text equals what is typed, one commit at a time, then closes with the focus back", async () => {
    const stored = entry({ body: "原来", revision: 2 });
    const { c, refocus } = makeCard([stored]);
    await typeInto(c, stored, "改一");
    const first = deferred<Entry>();
    api.updateEntry.mockReturnValueOnce(first.promise).mockResolvedValueOnce({ ...stored, body: "改一二", revision: 4 });
    edits.commitEdit(c, "enter", true);
    edits.commitEdit(c, "blur", false);
    card.setEdit(c, { ...openOf(c)!, text: "改一二" });
    first.resolve({ ...stored, body: "改一", revision: 3 });
    await commitsEnd(c);
    expect(api.updateEntry.mock.calls).toEqual([
      [stored.id, 2, { body: "改一" }],
      [stored.id, 3, { body: "改一二" }],
    ]);
    expect(openOf(c)).toBeNull();
    expect(refocus).toHaveBeenCalledExactlyOnceWith(stored.id);
    expect(itemsOf(c)[0]).toMatchObject({ id: stored.id, revision: 4 });
  });

  it("a conflict waits for Enter on the stored version; a re-read that failed is tried again on Enter", async () => {
    const stored = entry({ body: "原来", revision: 2 });
    const { c, toast } = makeCard([stored]);
    await typeInto(c, stored, "我的");
    api.updateEntry.mockRejectedValueOnce({ code: "CONFLICT", message: "revision moved" });
    api.getEntry.mockRejectedValueOnce({ code: "IO", message: "disk" });
    edits.commitEdit(c, "enter", true);
    await commitsEnd(c);
    expect(openOf(c)).toMatchObject({ text: "我的", mark: "reread", revision: 2 });
    expect(lastToast(toast).description).toContain("暂时读不到另一份");

    api.getEntry.mockResolvedValueOnce({ ...stored, body: "别处", revision: 5 });
    edits.commitEdit(c, "enter", true);
    await commitsEnd(c);
    expect(openOf(c)).toMatchObject({ text: "我的", stored: "别处", revision: 5, mark: "replace" });

    edits.commitEdit(c, "blur", false);
    expect(c.commits.size).toBe(0);
    api.updateEntry.mockResolvedValueOnce({ ...stored, body: "我的", revision: 6 });
    edits.commitEdit(c, "enter", true);
    await commitsEnd(c);
    expect(api.updateEntry.mock.calls.at(-1)).toEqual([stored.id, 5, { body: "我的" }]);
    expect(openOf(c)).toBeNull();
  });

  it.each([
    ["while a restore runs", () => void lib.beginRestore()],
    ["into a replaced library", () => lib.replaceLibrary()],
  ])("commits nothing %s", async (_, moveLibrary) => {
    const stored = entry({ body: "原来" });
    const { c } = makeCard([stored]);
    await typeInto(c, stored, "改了");
    moveLibrary();
    edits.commitEdit(c, "enter", true);
    expect(c.commits.size).toBe(0);
    expect(api.updateEntry).not.toHaveBeenCalled();
  });

  it("an opening answered after a newer one lands nowhere", async () => {
    const [a, b] = [entry({ body: "甲" }), entry({ body: "乙" })];
    const { c, toast } = makeCard([a, b]);
    const late = deferred<Entry>();
    api.getEntry.mockReturnValueOnce(late.promise).mockRejectedValueOnce({ code: "IO", message: "disk" });
    const first = edits.openEdit(c, a);
    await edits.openEdit(c, b);
    expect(lastToast(toast)).toMatchObject({ title: "这条想法没能打开" });
    late.resolve(a);
    await first;
    expect(openOf(c)).toBeNull();
    expect(toast.show).toHaveBeenCalledTimes(1);
  });
});

describe("an edit and its card going away", { timeout: 30000 }, () => {
  it("an unsaved edit is kept; the next card opens on it and asks for replace once the note moved on", async () => {
    const stored = entry({ body: "原来", revision: 2 });
    const { c } = makeCard([stored]);
    await typeInto(c, stored, "没写完");
    edits.leaveThoughtsCard(c);
    expect(stores.hasKeptEdits()).toBe(true);

    const next = makeCard([stored]);
    api.getEntry.mockResolvedValueOnce({ ...stored, body: "别处", revision: 3 });
    await edits.openEdit(next.c, stored);
    expect(openOf(next.c)).toMatchObject({ text: "没写完", stored: "别处", revision: 3, mark: "replace" });
    expect(lastToast(next.toast)).toMatchObject({ title: "接着上次没保存的修改" });
    expect(stores.hasKeptEdits()).toBe(false);
  });

  it("a write answered after the card went away leaves the next card the saved note", async () => {
    const stored = entry({ body: "原来", revision: 2 });
    const { c } = makeCard([stored]);
    await typeInto(c, stored, "改好");
    const answer = deferred<Entry>();
    api.updateEntry.mockReturnValueOnce(answer.promise);
    edits.commitEdit(c, "blur", false);
    edits.leaveThoughtsCard(c);
    const saved = { ...stored, body: "改好", revision: 3 };
    answer.resolve(saved);
    await commitsEnd(c);

    const next = makeCard([stored]);
    api.getEntry.mockResolvedValueOnce(saved);
    await edits.openEdit(next.c, stored);
    expect(openOf(next.c)).toMatchObject({ text: "改好", stored: "改好", revision: 3, mark: null });
    expect(next.toast.show).not.toHaveBeenCalled();
    expect(stores.hasKeptEdits()).toBe(false);
  });
});
