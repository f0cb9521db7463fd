import { describe, expect, it } from "vitest";
import { dateDraftToTimestamp, dayStamp, formatPastRange, parseTags } from "../../../src/features/past/pastDates";

describe("past dates and typed lists", () => {
  it.each([
    [{ precision: "day", year: "2023", month: "02", day: "29" }, null],
    [{ precision: "day", year: "2024", month: "02", day: "29" }, new Date(2024, 1, 29).getTime()],
    [{ precision: "month", year: "1899", month: "01", day: "" }, null],
    [{ precision: "month", year: "2200", month: "13", day: "" }, null],
    [{ precision: "year", year: "2009.5", month: "", day: "" }, null],
    [{ precision: "year", year: "1900", month: "", day: "" }, new Date(1900, 0, 1).getTime()],
  ] as const)("%o gives %s", (draft, expected) => {
    expect(dateDraftToTimestamp({ ...draft })).toBe(expected);
  });

  it("pins only a local midnight and reads the range by its pins", () => {
    const start = new Date(2009, 6, 1).getTime();
    expect(dayStamp(start, "month")).toEqual([start, Date.UTC(2009, 6, 1)]);
    expect(dayStamp(start + 1, "day")).toBeUndefined();
    expect(dayStamp(start, "minute")).toBeUndefined();
    const meta = { "past.occurredDay": dayStamp(start, "month")! };
    expect(formatPastRange({ occurredAt: start, occurredPrecision: "month", endedAt: start, meta })).toBe("2009年7月");
  });

  it("splits tags at commas and spaces, dropping duplicates of any case", () => {
    expect(parseTags(" 旅行，Life, life 成长,,旅行 ")).toEqual(["旅行", "Life", "成长"]);
  });
});
