// The data layer: library writes and reads across replacements, letters and
// their seal epochs, drafts, and the vocabulary helpers. Back-end answers are
// controlled promises so every ordering is explicit.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { deferred, entry, letter, summary } from "./libraryFixtures";

vi.mock("../../src/api/contract", async () => {
  const errors = await import("../../src/api/errors");
  const vocabulary = await import("../../src/api/vocabulary");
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

type Lib = typeof import("../../src/api/libraryApi");
type Contract = typeof import("../../src/api/contract");
let lib: Lib;
let api: { [K in keyof Contract]: Contract[K] extends (...a: never[]) => unknown ? ReturnType<typeof vi.fn> : never };

const CONFLICT_TEXT = "记录已发生变化，请重新读取后再试。";

beforeEach(async () => {
  vi.resetModules();
  lib = await import("../../src/api/libraryApi");
  api = (await import("../../src/api/contract")) as never;
});

afterEach(() => {
  vi.useRealTimers();
});

describe("library writes and reads across a replacement", () => {
  it("refuses a write that commits after replaceLibrary with the CONFLICT text", async () => {
    const answer = deferred<unknown>();
    api.updateEntry.mockReturnValue(answer.promise);
    const write = lib.updateEntry("id", 1, { title: "t" });
    lib.replaceLibrary();
    answer.resolve(entry({ title: "t" }));
    await expect(write).rejects.toMatchObject({ code: "CONFLICT", message: CONFLICT_TEXT });
  });

  it("refuses writes while restoring and lets a restore wait for running writes", async () => {
    vi.useFakeTimers();
    const answer = deferred<null>();
    api.deleteTag.mockReturnValue(answer.promise);
    const running = lib.deleteTag("旅行");
    const end = lib.beginRestore();
    expect(() => lib.beginRestore()).toThrow("正在恢复日记库。");
    await expect(lib.setSetting("theme", "dark")).rejects.toBeInstanceOf(lib.LibraryReplacedError);
    let drained = false;
    const wait = lib.waitForLibraryWrites().then(() => (drained = true));
    await vi.advanceTimersByTimeAsync(1000);
    expect(drained).toBe(false);
    answer.resolve(null);
    await wait;
    await expect(running).resolves.toBeNull();
    end();
    expect(lib.getLibraryState().restoring).toBe(false);
  });

  it("gives up waiting for writes after 15 s with the save-timeout text", async () => {
    vi.useFakeTimers();
    api.setSetting.mockReturnValue(new Promise(() => undefined));
    void lib.setSetting("theme", "light");
    const wait = lib.waitForLibraryWrites();
    const outcome = expect(wait).rejects.toThrow("等待保存超时。请回到编辑页检查待保存内容，再重试。");
    await vi.advanceTimersByTimeAsync(15000);
    await outcome;
  });

  it("drops reads answered for an older generation, and for an older seal epoch only when letters can appear", async () => {
    const cases: Array<{ query: object; move: "replace" | "seal"; stale: boolean }> = [
      { query: {}, move: "replace", stale: true },
      { query: { kinds: ["journal"] }, move: "replace", stale: true },
      { query: {}, move: "seal", stale: true },
      { query: { dimension: "future", kinds: ["goal", "letter"] }, move: "seal", stale: true },
      { query: { kinds: ["journal"] }, move: "seal", stale: false },
      { query: { dimension: "past" }, move: "seal", stale: false },
    ];
    for (const c of cases) {
      const answer = deferred<unknown>();
      api.listEntries.mockReturnValueOnce(answer.promise);
      const read = lib.listEntries(c.query as never);
      if (c.move === "replace") lib.replaceLibrary();
      else lib.invalidateSealedViews();
      answer.resolve({ items: [], nextCursor: null });
      if (c.stale) await expect(read, JSON.stringify(c)).rejects.toMatchObject({ code: "CONFLICT", message: CONFLICT_TEXT });
      else await expect(read, JSON.stringify(c)).resolves.toEqual({ items: [], nextCursor: null });
    }
  });

  it("maps failures to user texts", async () => {
    const table: Array<[unknown, string, string]> = [
      [{ code: "NOT_FOUND", message: "entry x" }, "NOT_FOUND", "找不到这条记录。"],
      [{ code: "DATABASE", message: "disk I/O" }, "DATABASE", "暂时无法访问本地日记库，请稍后重试。"],
      [{ code: "NETWORK", message: "x" }, "IO", "暂时无法访问本地日记库，请稍后重试。"],
      [new Error("boom"), "IO", "暂时无法访问本地日记库，请稍后重试。"],
      [new lib.LibraryReplacedError(), "CONFLICT", CONFLICT_TEXT],
    ];
    for (const [thrown, code, message] of table) {
      await expect(lib.toUserError(() => Promise.reject(thrown))).rejects.toMatchObject({ code, message });
    }
  });
});

describe("letters and seal epochs", () => {
  it("shows a letter listed before its unlock time blank, and its content only after a confirmed fresh read", async () => {
    vi.useFakeTimers();
    const unlockAt = Date.UTC(2026, 5, 1);
    vi.setSystemTime(unlockAt - 60_000);
    const sealed = letter({ unlockAt, sealed: true, body: "", excerpt: "", tags: [] });
    api.listEntries.mockResolvedValueOnce({ items: [sealed], nextCursor: null });
    const [listed] = (await lib.listEntries({ kinds: ["letter"] })).items;
    expect(listed!.excerpt).toBe("");
    expect(lib.canShowLetterContent(listed!)).toBe(false);

    vi.setSystemTime(unlockAt + 1000);
    const open = letter({ id: sealed.id, unlockAt, revision: sealed.revision });
    api.listEntries.mockResolvedValueOnce({ items: [open], nextCursor: null });
    const [shown] = (await lib.listEntries({ kinds: ["letter"] })).items;
    // the list answer alone never shows content
    expect(lib.entrySummaryText(shown!)).toBe("");
    expect(lib.letterForView(shown!, Date.now()).sealed).toBe(true);

    const check = lib.beginLetterCheck(open.id);
    api.getEntry.mockResolvedValueOnce(open);
    const read = await lib.readEntry(open.id);
    expect(lib.confirmLetterCheck(check, read)).toBe(true);
    expect(lib.letterBodyText(read)).toBe("亲爱的自己");
    // the read found the letter unlocked: sealed views were invalidated, so the old list copy stays blank
    expect(lib.entrySummaryText(shown!)).toBe("");
    api.listEntries.mockResolvedValueOnce({ items: [open], nextCursor: null });
    const [reloaded] = (await lib.listEntries({ kinds: ["letter"] })).items;
    expect(lib.entrySummaryText(reloaded!)).toBe("亲爱的自己");
    expect(reloaded!.tags).toEqual(["秘密"]);

    // a new seal epoch hides it again until the next confirmation
    lib.invalidateSealedViews();
    expect(lib.canShowLetterContent(reloaded!)).toBe(false);
    expect(reloaded!.tags).toEqual([]);
  });

  it("hides a letter on screen until a guard round after its unlock time confirms a fresh read", async () => {
    vi.useFakeTimers();
    const unlockAt = Date.UTC(2026, 5, 1);
    vi.setSystemTime(unlockAt - 60_000);
    const sealed = letter({ unlockAt, sealed: true, body: "", excerpt: "" });
    api.listEntries.mockResolvedValue({ items: [sealed], nextCursor: null });
    api.getEntry.mockResolvedValue(sealed);
    let hidden = new Set<string>();
    const Page = ({ entries }: { entries: never[] }) => {
      hidden = lib.useLetterGuard(entries);
      return null;
    };
    const root = createRoot(document.createElement("div"));
    const show = async () => {
      const { items } = await lib.listEntries({ kinds: ["letter"] });
      await act(async () => root.render(createElement(Page, { entries: items as never[] })));
      await act(async () => vi.advanceTimersByTimeAsync(0));
    };
    await show();
    expect(hidden.has(sealed.id)).toBe(true);

    vi.setSystemTime(unlockAt + 1000);
    const open = letter({ id: sealed.id, unlockAt, revision: sealed.revision });
    api.getEntry.mockResolvedValue(open);
    api.listEntries.mockResolvedValue({ items: [open], nextCursor: null });
    const epoch = lib.getLibraryState().sealEpoch;
    await act(async () => window.dispatchEvent(new Event("focus")));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    // the read found the letter unlocked: the page's data is stale and still hidden
    expect(lib.getLibraryState().sealEpoch).toBe(epoch + 1);
    expect(hidden.has(sealed.id)).toBe(true);
    await show();
    expect(hidden.has(sealed.id)).toBe(false);
    await act(async () => root.unmount());
  });

  it("bumps the seal epoch when a refresh finds a letter opened elsewhere, and not when nothing changed", async () => {
    const l = letter({ status: "sealed", unlockAt: Date.now() - 1000 });
    api.listEntries.mockResolvedValue({ items: [l], nextCursor: null });
    await lib.listEntries({});
    const epoch = lib.getLibraryState().sealEpoch;
    await lib.refreshLetterVisibility();
    expect(lib.getLibraryState().sealEpoch).toBe(epoch);

    api.listEntries.mockResolvedValue({ items: [{ ...l, status: "opened", openedAt: Date.now() }], nextCursor: null });
    await lib.refreshLetterVisibility();
    expect(lib.getLibraryState().sealEpoch).toBe(epoch + 1);
    expect(lib.getLibraryState().generation).toBe(0);
  });

  it("pages through letters in a refresh and treats letters no longer listed as gone", async () => {
    const a = letter();
    const b = letter();
    api.getEntry.mockResolvedValueOnce(a).mockResolvedValueOnce(b);
    await lib.readEntry(a.id);
    await lib.readEntry(b.id);
    const epoch = lib.getLibraryState().sealEpoch;
    api.listEntries
      .mockResolvedValueOnce({ items: [a], nextCursor: "d.1.1" })
      .mockResolvedValueOnce({ items: [], nextCursor: null });
    await lib.refreshLetterVisibility();
    expect(api.listEntries).toHaveBeenLastCalledWith({ kinds: ["letter"], limit: 200, cursor: "d.1.1" });
    expect(lib.getLibraryState().sealEpoch).toBe(epoch + 1);
  });

  it("fails an older read of a letter when a newer read of the same letter started", async () => {
    const l = letter();
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    api.getEntry.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const older = lib.readEntry(l.id);
    const newer = lib.readEntry(l.id);
    first.resolve(l);
    second.resolve(l);
    await expect(older).rejects.toMatchObject({ code: "CONFLICT", message: CONFLICT_TEXT });
    await expect(newer).resolves.toMatchObject({ id: l.id });
  });

  it("refuses a tag list read before a letter read completed", async () => {
    api.listTags.mockResolvedValue([{ name: "秘密", count: 1 }]);
    const stale = await lib.loadTags();
    api.getEntry.mockResolvedValueOnce(letter());
    await lib.readEntry("x");
    const set = vi.fn();
    expect(stale(set)).toBe(false);
    expect(set).not.toHaveBeenCalled();
    const fresh = await lib.loadTags();
    expect(fresh(set)).toBe(true);
    expect(set).toHaveBeenCalledWith([{ name: "秘密", count: 1 }]);
  });

  it("keeps the real snippet of a letter's body hit out of the hit itself", async () => {
    const l = letter({ unlockAt: Date.now() - 1 });
    api.search.mockResolvedValue([
      { entry: l, field: "body", snippet: [{ text: "亲爱的", hit: true }], score: 1 },
      { entry: l, field: "title", snippet: [{ text: "…别人的字…", hit: true }], score: 1 },
    ]);
    const [body, title] = await lib.searchEntries({ text: "亲爱" });
    expect(body!.snippet).toEqual([]);
    expect(lib.searchHitParts(body!)).toEqual([]);
    expect(lib.searchHitParts(title!)).toEqual([{ text: "致一年后的自己", hit: false }]);
  });
});

describe("drafts", () => {
  it("lists pending labels and fails a flush only for a source that lost its draft", async () => {
    lib.setPendingDraft("a", "过去的修改草稿", true);
    let held: string | null = "信件草稿";
    lib.registerDraftSource({ flush: () => Promise.reject(new Error("kept")), draft: () => held });
    lib.registerDraftOwner("owner", () => ["梦想草稿", "过去的修改草稿"]);
    expect(lib.pendingDraftLabels()).toEqual(["信件草稿", "梦想草稿", "过去的修改草稿"].sort());
    await expect(lib.flushDrafts()).resolves.toBeUndefined();
    held = null;
    await expect(lib.flushDrafts()).rejects.toThrow("kept");
    lib.replaceLibrary();
    expect(lib.pendingDraftLabels()).toEqual(["梦想草稿", "过去的修改草稿"].sort());
  });

  it("resets every registered store on replacement and runs seal reloads after subscribers saw the epoch", () => {
    const calls: string[] = [];
    lib.registerLibraryStore("a", {}, () => calls.push("reset"), undefined, () => () => calls.push(`reload@${lib.getLibraryState().sealEpoch}`));
    const unsubscribe = lib.subscribeLibraryState(() => calls.push("notified"));
    lib.invalidateSealedViews();
    lib.replaceLibrary();
    unsubscribe();
    expect(calls).toEqual(["notified", "reload@1", "reset", "notified"]);
  });
});

describe("titles and dates", () => {
  it("names untitled entries", () => {
    const long = "一".repeat(41);
    const cases: Array<[object, string]> = [
      [{ kind: "letter", dimension: "future", title: "  " }, "未命名的写给未来的信"],
      [{ kind: "journal", localDate: "2026-01-10" }, "日记 · 2026-01-10"],
      [{ kind: "mood", mood: 4 }, "心情：不错"],
      [{ kind: "thought", excerpt: `${long}\n第二行` }, `${"一".repeat(40)}…`],
      [{ kind: "thought", excerpt: "第一行\n第二行" }, "第一行"],
      [{ kind: "dream", dimension: "future" }, "未命名的梦想"],
      [{ kind: "memory", dimension: "past", title: " 海边 " }, "海边"],
    ];
    for (const [fields, title] of cases) expect(lib.entryDisplayTitle(summary(fields as never))).toBe(title);
  });

  it("counts calendar days to an unlock", () => {
    const now = new Date(2026, 2, 10, 23, 59).getTime();
    expect(lib.unlockCountdown(new Date(2026, 2, 11, 0, 1).getTime(), now)).toBe("明天启封");
    expect(lib.unlockCountdown(now - 1, now)).toBe("今天启封");
    expect(lib.unlockCountdown(new Date(2026, 2, 20, 8).getTime(), now)).toBe("还有 10 天启封");
  });

  it("reads a past entry's pinned day, and formats it by precision", () => {
    const utcMidnight = Date.UTC(2009, 8, 1);
    const occurredAt = utcMidnight + 3_600_000; // a local midnight east of UTC
    const pinned = summary({ dimension: "past", kind: "memory", occurredAt, occurredPrecision: "day", meta: { "past.occurredDay": [occurredAt, utcMidnight] } });
    expect(lib.entryDay(pinned)).toEqual({ year: 2009, month: 9, day: 1 });
    expect(lib.formatEntryDate(pinned)).toBe("2009年9月1日");
    expect(lib.formatEntryDate({ ...pinned, occurredPrecision: "month" }, false)).toBe("9月");
    expect(lib.weekdayLabel({ year: 2009, month: 9, day: 1 })).toBe("周二");
  });
});
