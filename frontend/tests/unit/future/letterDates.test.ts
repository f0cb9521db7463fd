// Countdowns and opening days count calendar days in local time, whatever hour it is.
import { describe, expect, it } from "vitest";
import { letterCountdown, openingDayTime, tomorrowOf } from "../../../src/features/future/letterView";
import { planStepMove } from "../../../src/features/future/goalSession";

const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();

describe("letterCountdown", () => {
  it.each([
    ["tomorrow's midnight seen late tonight", local(2026, 12, 13), local(2026, 12, 12, 23, 59), "今晚 0 点后可以拆开"],
    ["tomorrow's midnight seen in the morning", local(2026, 12, 13), local(2026, 12, 12, 8), "今晚 0 点后可以拆开"],
    ["a minute after tomorrow's midnight", local(2026, 12, 13, 0, 1), local(2026, 12, 12, 23, 59), "还有不到 1 小时"],
    ["later today", local(2026, 12, 12, 18), local(2026, 12, 12, 8), "还有 10 小时"],
    ["in a few minutes", local(2026, 12, 12, 8, 5), local(2026, 12, 12, 8), "还有不到 1 小时"],
    ["tomorrow afternoon, less than a day away", local(2026, 12, 13, 15), local(2026, 12, 12, 20, 30), "还有 18 小时"],
    ["tomorrow afternoon, more than a day away", local(2026, 12, 13, 15), local(2026, 12, 12, 9), "还有 1 天"],
    ["in three calendar days", local(2026, 12, 15), local(2026, 12, 12, 23), "还有 3 天"],
    ["at the unlock time", local(2026, 12, 13), local(2026, 12, 13), "可以拆开了"],
    ["after it", local(2026, 12, 13), local(2027, 1, 1), "可以拆开了"],
  ])("%s", (_, unlockAt, now, text) => {
    expect(letterCountdown(unlockAt, now)).toBe(text);
  });
});

describe("opening days", () => {
  it("tomorrow crosses months and years", () => {
    expect(tomorrowOf(local(2026, 12, 31, 23, 59))).toBe("2027-01-01");
  });
  it("an opening day is its local midnight; a day that does not exist is refused", () => {
    expect(openingDayTime("2027-02-28")).toBe(local(2027, 2, 28));
    for (const day of ["2027-02-29", "2027-13-01", "27-01-01", ""]) {
      expect(() => openingDayTime(day)).toThrow("Opening day must be a calendar date");
    }
  });
});

describe("planStepMove", () => {
  const step = (id: string, position: number, createdAt: number) => ({
    id, position, createdAt, entryId: "g", title: id, doneAt: null, dueAt: null, updatedAt: createdAt,
  });
  it("swaps two distinct positions, renumbers equal ones, and does nothing at an edge", () => {
    const distinct = [step("a", 1, 1), step("b", 4, 2), step("c", 9, 3)];
    expect(planStepMove(distinct, 0, 1)).toEqual([{ id: "a", position: 4 }, { id: "b", position: 1 }]);
    const equal = [step("a", 0, 1), step("b", 0, 2), step("c", 0, 3)];
    expect(planStepMove(equal, 0, 1)).toEqual([{ id: "a", position: 1 }, { id: "c", position: 2 }]);
    expect(planStepMove(equal, 0, -1)).toEqual([]);
    expect(planStepMove(equal, 2, 1)).toEqual([]);
  });
});
