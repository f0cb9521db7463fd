// The text that a change refused after midnight added, appending rescued text to a body, and the
// journal length.
import { describe, expect, test } from "vitest";
import { addedText, appendTextToBody, journalLength } from "../../../src/features/present/text";
import { docFromBody } from "../../../src/components/richtext";

const doc = (...paragraphs: string[]) =>
  JSON.stringify({
    type: "doc",
    content: paragraphs.map((p) => (p ? { type: "paragraph", content: [{ type: "text", text: p }] } : { type: "paragraph" })),
  });

describe("addedText", () => {
  test.each([
    ["typed at the end", doc("晚安"), doc("晚安再写一句"), "再写一句"],
    ["a new paragraph drops its leading line break", doc("晚安"), doc("晚安", "明天见"), "明天见"],
    ["a paragraph put before the rest drops its trailing line break", doc("晚安"), doc("开头", "晚安"), "开头"],
    ["two insertions apart are two lines", doc("abcdef"), doc("aXbcdYef"), "X\nY"],
    ["a replaced word gives only the new characters", doc("今天很好"), doc("今天不好"), "不"],
    ["from an empty page", "", doc("第一句"), "第一句"],
    ["code points, not code units", doc("😀"), doc("😀😁"), "😁"],
  ])("%s", (_name, before, after, expected) => {
    expect(addedText(before, after)).toBe(expected);
  });

  test("a comparison too large takes the whole new middle", () => {
    const before = doc("x".repeat(300));
    const after = doc("y".repeat(300));
    expect(addedText(before, after)).toBe("y".repeat(300));
  });
});

describe("appendTextToBody", () => {
  test("one paragraph per line; an empty page is replaced, not extended", () => {
    const appended = JSON.parse(appendTextToBody("", "甲\r\n\n乙"));
    expect(appended.content).toEqual([
      { type: "paragraph", content: [{ type: "text", text: "甲" }] },
      { type: "paragraph" },
      { type: "paragraph", content: [{ type: "text", text: "乙" }] },
    ]);
    const extended = docFromBody(appendTextToBody(doc("已有"), "新的"));
    expect(extended.content?.length).toBe(2);
  });

  test("the journal length counts characters that are not white space", () => {
    expect(journalLength(doc("今天 很好", "", " a b "))).toBe(6);
  });
});
