// The editor's document rules on happy-dom: input rules, pasted headings,
// controlled reconciliation outside history, and stored bodies it cannot read.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { Editor } from "@tiptap/core";
import { undoDepth } from "@tiptap/pm/history";
import EditorCore, { UNREADABLE_NOTICE } from "../../src/components/editor/EditorCore";
import type { RichTextEditorProps } from "../../src/components/editor/types";


let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(async () => {
  await act(async () => root?.unmount());
  host?.remove();
  root = null;
});

async function mount(props: RichTextEditorProps): Promise<Editor> {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<EditorCore {...props} />));
  return editorOf();
}

function editorOf(): Editor {
  const dom = host!.querySelector(".ProseMirror") as (HTMLElement & { editor?: Editor }) | null;
  if (!dom?.editor) throw new Error("no editor");
  return dom.editor;
}

function type(editor: Editor, text: string): void {
  for (const ch of text) {
    const { from, to } = editor.state.selection;
    const handled = editor.view.someProp("handleTextInput", (f) => f(editor.view, from, to, ch, () => editor.state.tr.insertText(ch, from, to)));
    if (!handled) editor.view.dispatch(editor.state.tr.insertText(ch, from, to));
  }
}

const doc = (...content: object[]) => ({ type: "doc", content });
const para = (text?: string) => (text ? { type: "paragraph", content: [{ type: "text", text }] } : { type: "paragraph" });

describe("RichTextEditor document rules", () => {
  it.each([
    ["## ", { type: "heading", attrs: { level: 2 } }],
    ["### ", { type: "heading", attrs: { level: 3 } }],
    ["# ", { type: "paragraph", content: [{ type: "text", text: "# " }] }],
  ])("typing %j at the start of a paragraph", async (typed, first) => {
    const onChange = vi.fn();
    const editor = await mount({ defaultValue: "", onChange });
    await act(async () => type(editor, typed));
    expect(editor.getJSON().content?.[0]).toMatchObject(first);
    const [json, reported] = onChange.mock.lastCall!;
    expect(JSON.parse(json)).toEqual(reported);
  });

  it("turns a pasted level-1 heading into a paragraph and drops marks outside the schema", async () => {
    const editor = await mount({ defaultValue: "" });
    await act(async () => {
      editor.view.pasteHTML("<h1>大标题</h1><p><a href='https://x'>链接</a> <code>code</code> <s>删</s> <b>粗</b></p>");
    });
    const json = editor.getJSON();
    expect(json.content?.[0]).toEqual(para("大标题"));
    const marks = JSON.stringify(json).match(/"type":"(\w+)"/g);
    expect(marks).not.toContain('"type":"link"');
    expect(marks).not.toContain('"type":"code"');
    expect(JSON.stringify(json)).toContain('"type":"bold"');
  });

  it("reconciles a controlled value in one step outside the history and without onChange", async () => {
    const onChange = vi.fn();
    const first = JSON.stringify(doc(para("第一段"), para("第二段")));
    let editor = await mount({ value: first, onChange });
    const second = JSON.stringify(doc(para("第一段"), para("改过的第二段")));
    await act(async () => root!.render(<EditorCore value={second} onChange={onChange} />));
    editor = editorOf();
    expect(editor.getJSON()).toEqual(JSON.parse(second));
    expect(onChange).not.toHaveBeenCalled();
    expect(undoDepth(editor.state)).toBe(0);
    // a value that does not fit the schema is ignored
    await act(async () => root!.render(<EditorCore value={JSON.stringify(doc({ type: "heading", attrs: { level: 1 } }))} onChange={onChange} />));
    expect(editorOf().getJSON()).toEqual(JSON.parse(second));
  });

  it("hard breaks on Shift+Enter and groups undo", async () => {
    const editor = await mount({ defaultValue: "" });
    await act(async () => {
      type(editor, "甲");
      editor.commands.keyboardShortcut("Shift-Enter");
      type(editor, "乙");
    });
    expect(editor.getJSON().content?.[0]).toEqual({ type: "paragraph", content: [{ type: "text", text: "甲" }, { type: "hardBreak" }, { type: "text", text: "乙" }] });
    await act(async () => {
      editor.commands.undo();
    });
    expect(editor.getJSON()).toEqual(doc(para()));
  });

  it("switches read-only and the placeholder without recreating the editor", async () => {
    const editor = await mount({ defaultValue: "", placeholder: "写点什么…", shortcutFocus: "journal" });
    const dom = editor.view.dom;
    expect(dom.getAttribute("data-shortcut-focus")).toBe("journal");
    expect(host!.querySelector("[role=toolbar]")?.getAttribute("aria-label")).toBe("格式");
    await act(async () => root!.render(<EditorCore defaultValue="" placeholder="今天过得怎么样？" shortcutFocus="journal" />));
    expect(dom.querySelector("[data-placeholder]")?.getAttribute("data-placeholder")).toBe("今天过得怎么样？");
    await act(async () => root!.render(<EditorCore defaultValue="" readOnly shortcutFocus="journal" />));
    expect(editorOf()).toBe(editor);
    expect(dom.getAttribute("aria-readonly")).toBe("true");
    expect(dom.getAttribute("contenteditable")).toBe("false");
    expect(host!.querySelector("[role=toolbar]")).toBeNull();
    await act(async () => root!.render(<EditorCore defaultValue="" shortcutFocus="journal" />));
    expect(dom.hasAttribute("aria-readonly")).toBe(false);
    expect(dom.getAttribute("contenteditable")).toBe("true");
  });

  it("shows the text of a body it cannot read, says so, and reports nothing until the user edits", async () => {
    const onChange = vi.fn();
    const stored = JSON.stringify(doc({ type: "callout", attrs: { tone: "warm" }, content: [para("留着我")] }, { type: "heading", attrs: { level: 1 }, content: [{ type: "text", text: "旧标题" }] }));
    const editor = await mount({ value: stored, onChange });
    expect(host!.querySelector("[role=status]")?.textContent).toBe(UNREADABLE_NOTICE);
    expect(editor.getText({ blockSeparator: "\n" })).toBe("留着我\n旧标题");
    await act(async () => {
      editor.commands.focus("end");
      root!.render(<EditorCore value={stored} onChange={onChange} />);
    });
    expect(onChange).not.toHaveBeenCalled();
    await act(async () => type(editor, "！"));
    expect(onChange).toHaveBeenCalledTimes(1);
  });
});
