import { describe, expect, test } from "vitest";
import { holdsPhrases, markPhrases, splitPhrases } from "../../../src/features/search/phrases";

describe("quoted phrases", () => {
  test.each([
    ["plain words stay", "海边 旅行", "海边 旅行", []],
    ["a quoted word is the word", "\"灯塔\"", "灯塔", []],
    ["a phrase of words", "\"old  Lighthouse\" sea", "old Lighthouse sea", ["old Lighthouse"]],
    ["Chinese quotes", "“去 海边” 看", "去 海边 看", ["去 海边"]],
    ["a quote left open quotes nothing", "\"old lighthouse", "old lighthouse", []],
    ["nothing but quotes", "\"\" \"", "", []],
  ])("%s", (_, input, text, phrases) => {
    expect(splitPhrases(input)).toEqual({ text, phrases });
  });

  test("a hit holds a phrase only where its words stand together, in any case and spacing", () => {
    expect(holdsPhrases(["The OLD\nlighthouse was lit"], ["old lighthouse"])).toBe(true);
    expect(holdsPhrases(["an old house by the lighthouse"], ["old lighthouse"])).toBe(false);
    expect(holdsPhrases(["old lighthouse", "a.b"], ["old lighthouse", "a.b"])).toBe(true);
    expect(holdsPhrases(["old lighthouse", "axb"], ["a.b"])).toBe(false);
  });

  test("the whole phrase is marked as one run across the command's word marks, other marks kept", () => {
    const parts = [
      { text: "…the ", hit: false }, { text: "old", hit: true }, { text: " ", hit: false },
      { text: "lighthouse", hit: true }, { text: ", old ", hit: false }, { text: "sea", hit: true },
    ];
    expect(markPhrases(parts, ["old lighthouse"])).toEqual([
      { text: "…the ", hit: false }, { text: "old lighthouse", hit: true }, { text: ", old ", hit: false }, { text: "sea", hit: true },
    ]);
  });
});
