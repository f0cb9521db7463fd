// The moments card's machine with the back end replaced: the text is saved before its photo goes to the upload
// queue, a failed save keeps both and is retried under the same request, the queue is reconciled with each list
// read, and a photo's removal reads its moment again. Answers are controlled promises.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, entry, summary } from "../libraryFixtures";
import type { FakeCommands } from "../fakeContract";
import type { Attachment, Entry, EntrySummary } from "../../../src/api/types";
import type { MomentsCard } from "../../../src/features/present/momentsCardStore";
import type { UploadTask } from "../../../src/features/present/momentStores";

vi.mock("../../../src/api/contract", async () => (await import("../fakeContract")).fakeContract());

let card: typeof import("../../../src/features/present/momentsCardStore");
let stores: typeof import("../../../src/features/present/momentStores");
let api: FakeCommands;

beforeEach(async () => {
  vi.resetAllMocks();
  vi.resetModules();
  card = await import("../../../src/features/present/momentsCardStore");
  stores = await import("../../../src/features/present/momentStores");
  api = (await import("../../../src/api/contract")) as never;
}, 30000);

function makeCard(items: EntrySummary[] = []) {
  const toast = { show: vi.fn((_: unknown) => 1), dismiss: vi.fn() };
  const refocusRow = vi.fn();
  const c = card.createMomentsCard(toast, refocusRow);
  c.store.setState({ list: { status: "ready", items } });
  return { c, toast, refocusRow };
}

const itemsOf = (c: MomentsCard) => {
  const list = c.store.getState().list;
  return list.status === "ready" ? list.items : [];
};
const lastToast = (toast: { show: ReturnType<typeof vi.fn> }) => toast.show.mock.calls.at(-1)?.[0];
const photo = (id: string) => ({ id, originalName: `${id}.png`, caption: "" }) as Attachment;

describe("saving a moment", { timeout: 30000 }, () => {
  it("saves the text first, then sends the photo through the upload queue; a second save meanwhile does nothing", async () => {
    const older = summary({ kind: "moment" });
    const { c } = makeCard([older]);
    const file = new File([new Uint8Array([1, 2, 3])], "海边.png", { type: "image/png" });
    card.pickImage(c, file);
    stores.momentComposer.setState({ text: " 傍晚的海 " });
    const created = entry({ kind: "moment", body: "傍晚的海" });
    const answer = deferred<Entry>();
    api.createEntry.mockReturnValueOnce(answer.promise);
    api.addAttachment.mockResolvedValueOnce(photo("att-1"));
    api.getEntry.mockResolvedValueOnce({ ...created, revision: 2, coverImages: [photo("att-1")] });

    const saving = card.saveMoment(c);
    await card.saveMoment(c);
    answer.resolve(created);
    await saving;
    expect(api.createEntry).toHaveBeenCalledTimes(1);
    expect(api.createEntry.mock.calls[0]![0]).toMatchObject({ kind: "moment", body: "傍晚的海" });
    expect(stores.momentComposer.getState()).toMatchObject({ text: "", picked: null, saving: false, request: null });
    expect(itemsOf(c).map((m) => m.id)).toEqual([created.id, older.id]);

    await vi.waitFor(() => expect(stores.momentUploads.getState().results[created.id]).toMatchObject({ revision: 2 }));
    expect(api.addAttachment.mock.calls[0]![0]).toMatchObject({ entryId: created.id, source: { type: "bytes", fileName: "海边.png" } });
    expect(card.shownMoment(stores.momentUploads.getState().results, created).coverImages).toEqual([photo("att-1")]);
  });

  it("a failed save keeps the text and the photo, and the retry sends the same request", async () => {
    const { c, toast } = makeCard();
    card.pickImage(c, new File(["x"], "a.png"));
    stores.momentComposer.setState({ text: "一句话" });
    api.createEntry.mockRejectedValueOnce({ code: "IO", message: "disk" }).mockRejectedValueOnce({ code: "IO", message: "disk" });
    await card.saveMoment(c);
    await card.saveMoment(c);
    expect(lastToast(toast)).toMatchObject({ tone: "error", title: "这个瞬间没能存下" });
    expect(stores.momentComposer.getState()).toMatchObject({ text: "一句话", picked: { file: { name: "a.png" } }, saving: false });
    const [first, second] = api.createEntry.mock.calls.map(([input]) => input.clientRequestId);
    expect(second).toBe(first);
  });

  it("refuses a photo over the size limit and an empty composer", async () => {
    const { c, toast } = makeCard();
    card.pickImage(c, { name: "big.png", size: 52428801 } as File);
    expect(lastToast(toast)).toMatchObject({ title: "图片太大了" });
    expect(stores.momentComposer.getState().picked).toBeNull();
    await card.saveMoment(c);
    expect(api.createEntry).not.toHaveBeenCalled();
    expect(lastToast(toast)).toMatchObject({ title: "这个瞬间没能存下" });
  });
});

describe("the upload queue after a list read", { timeout: 30000 }, () => {
  const failed = (momentId: string, attachmentId: string | null) => ({
    task: { momentId, attachmentId, bytes: null, isAttached: () => attachmentId !== null } as unknown as UploadTask,
    status: "failed" as const,
    order: 1,
  });

  it("drops a failed upload whose moment shows its photo or is gone, and keeps the others", async () => {
    const shows = summary({ kind: "moment", coverImages: [photo("att-a")] });
    const notYet = summary({ kind: "moment" });
    stores.momentUploads.setState({
      uploads: {
        [shows.id]: failed(shows.id, "att-a"),
        [notYet.id]: failed(notYet.id, "att-b"),
        unlistedGone: failed("unlistedGone", "att-c"),
        unlistedTrashed: failed("unlistedTrashed", null),
        unlistedThere: failed("unlistedThere", "att-d"),
      },
    });
    api.listEntries.mockResolvedValueOnce({ items: [shows, notYet], nextCursor: null });
    api.getEntry.mockImplementation(async (id: string) => {
      if (id === "unlistedGone") throw { code: "NOT_FOUND", message: "gone" };
      if (id === "unlistedTrashed") return entry({ id, deletedAt: 5 });
      return entry({ id });
    });
    const { c } = makeCard();
    await card.loadMoments(c);
    expect(itemsOf(c)).toEqual([shows, notYet]);
    await vi.waitFor(() => expect(Object.keys(stores.momentUploads.getState().uploads).sort()).toEqual([notYet.id, "unlistedThere"].sort()));
  });
});

describe("removing a moment's photo", { timeout: 30000 }, () => {
  const cases: [string, (m: Entry) => Promise<Entry>, (m: Entry) => unknown, string][] = [
    ["reads the moment again", async (m) => ({ ...m, revision: 3, coverImages: [] }), (m) => [{ id: m.id, revision: 3 }], "已移除图片"],
    ["drops a moment deleted meanwhile", async (m) => ({ ...m, deletedAt: 9 }), () => [], "已移除图片"],
    ["keeps the stripped row when the re-read fails", async () => Promise.reject({ code: "IO", message: "disk" }), (m) => [{ id: m.id, coverImages: [], attachmentCount: 0 }], "图片已移除，暂时没能重新读取瞬间"],
  ];
  it.each(cases)("after a failed try, %s", async (_, read, rows, lastTitle) => {
    const moment = entry({ kind: "moment", coverImages: [photo("att-1")], attachmentCount: 1 });
    const { c, refocusRow, toast } = makeCard([moment]);
    card.askRemoveImage(c, { moment, attachmentId: "att-1", name: "att-1.png" });
    api.deleteAttachment.mockRejectedValueOnce({ code: "IO", message: "disk" });
    await card.confirmRemoveImage(c);
    expect(c.store.getState()).toMatchObject({ removing: { attachmentId: "att-1" }, removeBusy: false, removeError: true });

    const removal = deferred<null>();
    api.deleteAttachment.mockReturnValueOnce(removal.promise);
    api.getEntry.mockImplementationOnce(() => read(moment));
    const running = card.confirmRemoveImage(c);
    card.closeRemoveImage(c);
    expect(c.store.getState()).toMatchObject({ removeBusy: true, removeError: false, removing: { attachmentId: "att-1" } });
    removal.resolve(null);
    await running;
    expect(c.store.getState()).toMatchObject({ removing: null, removeBusy: false });
    expect(itemsOf(c)).toMatchObject(rows(moment) as object);
    expect(lastToast(toast)).toMatchObject({ title: lastTitle });
    expect(refocusRow).not.toHaveBeenCalled();
  });

  it("closing the sheet gives the focus back to the moment's row", () => {
    const moment = summary({ kind: "moment" });
    const { c, refocusRow } = makeCard([moment]);
    card.askRemoveImage(c, { moment, attachmentId: "att-1", name: "att-1.png" });
    card.closeRemoveImage(c);
    expect(c.store.getState()).toMatchObject({ removing: null, removeError: false });
    expect(refocusRow).toHaveBeenCalledExactlyOnceWith(moment.id);
  });
});
