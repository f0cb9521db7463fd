// Body documents without the editor: reading stored bodies, plain text, and
// the schema check that decides whether the editor may show a document as it is.
import { describe, expect, it } from "vitest";
import { checkEditorDoc, docFromBody, docPlainText, textPreservingDoc } from "../../src/components/richtext";

const p = (text?: string) => (text ? { type: "paragraph", content: [{ type: "text", text }] } : { type: "paragraph" });

describe("docFromBody", () => {
  it("reads plain bodies as paragraphs split at blank lines", () => {
    expect(docFromBody("一行\n\n第二段\n第三行")).toEqual({ type: "doc", content: [p("一行"), p("第二段\n第三行")] });
    expect(docFromBody("{}")).toEqual({ type: "doc", content: [p("{}")] });
    expect(docFromBody("")).toEqual({ type: "doc", content: [p()] });
    expect(docFromBody(null)).toEqual({ type: "doc", content: [p()] });
    expect(docFromBody("a\n\n\n\nb")).toEqual({ type: "doc", content: [p("a"), p("b")] });
    expect(docFromBody("\n\nb")).toEqual({ type: "doc", content: [p(), p("b")] });
  });

  it("takes a stored document as it is", () => {
    const doc = { type: "doc", content: [{ type: "heading", attrs: { level: 2 }, content: [{ type: "text", text: "标题" }] }] };
    expect(docFromBody(JSON.stringify(doc))).toEqual(doc);
  });
});

describe("docPlainText", () => {
  it("joins blocks with line breaks and keeps hard breaks", () => {
    const doc = {
      type: "doc",
      content: [
        p("甲"),
        { type: "paragraph", content: [{ type: "text", text: "乙" }, { type: "hardBreak" }, { type: "text", text: "丙" }] },
        { type: "bulletList", content: [{ type: "listItem", content: [p("丁")] }, { type: "listItem", content: [p("戊")] }] },
        p(),
      ],
    };
    expect(docPlainText(doc)).toBe("甲\n乙\n丙\n丁\n戊");
    expect(docPlainText(doc, false)).toBe("甲\n乙\n丙\n丁\n戊\n");
  });
});

describe("checkEditorDoc", () => {
  const wrap = (...content: object[]) => ({ type: "doc", content });
  const text = (t: string, marks?: object[]) => ({ type: "text", text: t, ...(marks ? { marks } : {}) });
  it.each([
    ["every allowed node and mark", wrap(
      { type: "heading", attrs: { level: 3 }, content: [text("h")] },
      { type: "blockquote", content: [p("q")] },
      { type: "orderedList", attrs: { start: 3, type: null }, content: [{ type: "listItem", content: [p("o"), { type: "bulletList", content: [{ type: "listItem", content: [p("b")] }] }] }] },
      { type: "paragraph", content: [text("x", [{ type: "bold" }, { type: "italic" }]), { type: "hardBreak" }] },
    ), null],
    ["a level-1 heading", wrap({ type: "heading", attrs: { level: 1 }, content: [text("h")] }), "heading: level must be 2 or 3"],
    ["an unknown node", wrap({ type: "codeBlock", content: [text("x")] }), "doc: codeBlock not allowed here"],
    ["an unknown mark", wrap({ type: "paragraph", content: [text("x", [{ type: "link", attrs: { href: "x" } }])] }), "text: unknown mark link"],
    ["a bad ordered-list start", wrap({ type: "orderedList", attrs: { start: "3" }, content: [{ type: "listItem", content: [p("o")] }] }), "orderedList: bad start"],
    ["an unknown attribute", wrap({ type: "paragraph", attrs: { textAlign: "left" } }), "paragraph: unknown attribute textAlign"],
    ["text outside a block", wrap(text("x")), "doc: text not allowed here"],
    ["an empty document", wrap(), "doc: empty"],
    ["a list item starting with a list", wrap({ type: "bulletList", content: [{ type: "listItem", content: [{ type: "bulletList", content: [{ type: "listItem", content: [p("x")] }] }] }] }), "listItem: must start with a paragraph"],
  ])("%s", (_name, doc, problem) => {
    expect(checkEditorDoc(doc)).toBe(problem);
  });

  it("keeps the text of a document it refuses", () => {
    const odd = wrap({ type: "callout", content: [p("第一行"), p("第二行")] }, p("尾"));
    expect(textPreservingDoc(odd)).toEqual({ type: "doc", content: [p("第一行"), p("第二行"), p("尾")] });
  });
});
