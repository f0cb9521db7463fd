// The review page's rules without a browser: date texts, extensions of a review's meta, the mood summary, the
// picks, and the request id a draft's save carries.
import { describe, expect, test } from "vitest";
import type { EntrySummary } from "../../../src/api/types";
import { periodRange } from "../../../src/features/review/period";
import { buildSummary, pickEntries, reviewMeta } from "../../../src/features/review/summary";
import { reviewDraftOps } from "../../../src/features/review/reviewDrafts";

const local = (y: number, m: number, d: number, h = 0) => new Date(y, m - 1, d, h).getTime();

describe("periods", () => {
  test.each([
    ["week", "2026-07-12", "2026-07-06", local(2026, 7, 13) - 1], // a Sunday
    ["week", "2026-07-13T08:30", "2026-07-13", local(2026, 7, 20) - 1], // a Monday
    ["month", "2024-02-29", "2024-02-01", local(2024, 3, 1) - 1],
    ["year", "2026-12-31T23:59:59.999", "2026-01-01", local(2027, 1, 1) - 1],
  ] as const)("%s of %s starts %s", (period, at, start, to) => {
    const range = periodRange(period, at);
    expect(range.periodStart).toBe(start);
    expect(range.to).toBe(to);
  });

  test.each(["2026-02-30", "2026-13-01", "2026-07-12T24:00", "12/07/2026", "", Number.NaN, Infinity])(
    "%s is refused",
    (at) => {
      expect(() => periodRange("week", at)).toThrowError(expect.objectContaining({ code: "INVALID_INPUT", message: "Review dates must be valid calendar dates" }));
    },
  );
});

describe("review meta", () => {
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  test.each([
    ["a key without the prefix", { total: 1 }],
    ["the bare prefix", { "review.": 1 }],
    ["a number that is not finite", { "review.x": Number.POSITIVE_INFINITY }],
    ["a cycle", { "review.x": cyclic }],
    ["a date", { "review.x": new Date(0) }],
    ["a list as the extensions", [1]],
  ])("%s is refused", (_, extensions) => {
    expect(() => reviewMeta("week", "2026-07-06", extensions)).toThrowError(
      expect.objectContaining({ code: "INVALID_INPUT", message: "Review extensions require review-prefixed keys and JSON values" }),
    );
  });

  test("extensions join the period", () => {
    const shared = { past: 1 };
    expect(reviewMeta("month", "2026-07-01", { "review.a": shared, "review.b": [shared, null, "x", true] })).toEqual({
      period: "month", periodStart: "2026-07-01", "review.a": { past: 1 }, "review.b": [{ past: 1 }, null, "x", true],
    });
  });
});

let seq = 0;
function entry(patch: Partial<EntrySummary>): EntrySummary {
  seq += 1;
  return {
    id: `e${seq}`, dimension: "present", kind: "thought", revision: 1, title: "", excerpt: "", bodyFormat: "plain",
    occurredAt: local(2026, 7, 6, seq % 24), occurredPrecision: "minute", endedAt: null, localDate: null, mood: null,
    status: null, unlockAt: null, sealed: false, openedAt: null, starred: false, parentId: null, meta: {}, tags: [],
    coverImages: [], attachmentCount: 0, progress: null, createdAt: 0, updatedAt: 0, deletedAt: null, ...patch,
  };
}

test("moods: the average to two decimals, the lower mood on a tie, nothing without moods", () => {
  const range = periodRange("week", "2026-07-06");
  const moods = (values: number[]) => buildSummary(range, values.map((mood) => entry({ kind: "mood", mood }))).moodSummary;
  expect(moods([4, 4, 2, 2])).toMatchObject({ average: 3, dominant: 2 });
  expect(moods([5, 4, 4])).toMatchObject({ average: 4.33, dominant: 4 });
  expect(moods([])).toEqual({ counts: { 1: 0, 2: 0, 3: 0, 4: 0, 5: 0 }, average: null, dominant: null });
});

test("picks: one per dimension (starred first), then starred, then the longest text; never a review, newest first", () => {
  const at = (day: number) => local(2026, 7, day, 12);
  const oldStarredPast = entry({ dimension: "past", kind: "memory", title: "old star", starred: true, occurredAt: at(6) });
  const newerPast = entry({ dimension: "past", kind: "memory", title: "newer", occurredAt: at(7) });
  const review = entry({ dimension: "past", kind: "review", title: "review", starred: true, excerpt: "x".repeat(99), occurredAt: at(12) });
  const starredThought = entry({ title: "starred thought", starred: true, occurredAt: at(8) });
  const longText = entry({ excerpt: "一段很长很长的想法".repeat(3), occurredAt: at(9) });
  const shortText = entry({ excerpt: "短", occurredAt: at(10) });
  const picked = pickEntries([oldStarredPast, newerPast, review, starredThought, longText, shortText]);
  // past: the starred memory over the newer one; present: the starred thought; no future; then the longest texts
  // (the newer memory has none).
  expect(picked.map((e) => e.id)).toEqual([shortText.id, longText.id, starredThought.id, oldStarredPast.id]);
  expect(picked).not.toContain(newerPast);
});

test("picks: a mood at most once, however many are starred or long", () => {
  const at = (day: number) => local(2026, 7, day, 12);
  const moods = [6, 7, 8].map((day) => entry({ kind: "mood", mood: 3, starred: true, excerpt: "平静的一天，".repeat(4), occurredAt: at(day) }));
  const thought = entry({ excerpt: "短", occurredAt: at(9) });
  const picked = pickEntries([...moods, thought]);
  expect(picked.map((e) => e.id)).toEqual([thought.id, moods[2]!.id]);
});

test("a save repeats its request id until the text changes; a settled draft starts over", () => {
  const key = "week:2026-07-06";
  reviewDraftOps.edit(key, { body: "a" });
  const first = reviewDraftOps.begin(key);
  expect(reviewDraftOps.begin(key).requestId).toBe(first.requestId);
  reviewDraftOps.edit(key, { body: "ab" });
  const second = reviewDraftOps.begin(key);
  expect(second.requestId).not.toBe(first.requestId);
  // Typed on while the save ran: the text stays, the request is forgotten.
  reviewDraftOps.edit(key, { title: "t" });
  reviewDraftOps.settle(key, second.snapshot);
  expect(reviewDraftOps.get(key)).toMatchObject({ title: "t", body: "ab", requestId: null, version: 0 });
  const third = reviewDraftOps.begin(key);
  reviewDraftOps.settle(key, third.snapshot);
  expect(reviewDraftOps.get(key)).toEqual({ title: "", body: "", version: 1, requestId: null, requestFor: null });
});
