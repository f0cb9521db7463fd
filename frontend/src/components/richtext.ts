// Rich body documents (ProseMirror JSON, body format "prosemirror") without
// the editor: reading a stored body into a document, its plain text, and the
// check that a document fits the editor's schema. Safe to import anywhere.

export interface DocMark {
  type: string;
  attrs?: Record<string, unknown>;
}

export interface DocNode {
  type: string;
  attrs?: Record<string, unknown>;
  content?: DocNode[];
  marks?: DocMark[];
  text?: string;
}

export const EMPTY_DOC: DocNode = Object.freeze({
  type: "doc",
  content: [Object.freeze({ type: "paragraph" })],
}) as DocNode;

function emptyDoc(): DocNode {
  return { type: "doc", content: [{ type: "paragraph" }] };
}

/**
 * A stored body as a document: empty text gives the empty document, JSON text
 * of a "doc" gives that object, any other text gives one paragraph per part
 * split at runs of two or more line breaks (single breaks stay in the text).
 */
export function docFromBody(text: string | null | undefined): DocNode {
  if (!text) return emptyDoc();
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed && typeof parsed === "object" && (parsed as DocNode).type === "doc") return parsed as DocNode;
  } catch {
    // a plain body
  }
  const parts = text.split(/(?:\r?\n){2,}/);
  return {
    type: "doc",
    content: parts.map((part) => (part ? { type: "paragraph", content: [{ type: "text", text: part }] } : { type: "paragraph" })),
  };
}

/** Depth-first text of a document; hard breaks and block boundaries become line breaks. */
export function docPlainText(doc: DocNode | null | undefined, trim = true): string {
  const text = nodeText(doc);
  return trim ? text.trim() : text;
}

function nodeText(node: DocNode | null | undefined): string {
  if (!node || typeof node !== "object") return "";
  if (node.type === "text") return typeof node.text === "string" ? node.text : "";
  if (node.type === "hardBreak") return "\n";
  const children = Array.isArray(node.content) ? node.content : [];
  if (children.length === 0) return "";
  const first = children[0];
  const inline = first && (first.type === "text" || first.type === "hardBreak");
  return children.map(nodeText).join(inline ? "" : "\n");
}

/** The plain text of a stored body of either format. */
export function bodyPlainText(body: string | null | undefined, format: string | null | undefined): string {
  if (!body) return "";
  if (format === "prosemirror") return docPlainText(docFromBody(body));
  return body.trim();
}

/** Whether a document has any text (an empty paragraph or a lone break counts as none). */
export function docHasText(doc: DocNode | null | undefined): boolean {
  return docPlainText(doc).length > 0;
}

// The editor's schema, as data: node -> allowed children and attributes.
const BLOCKS = new Set(["paragraph", "heading", "blockquote", "bulletList", "orderedList"]);
const INLINE = new Set(["text", "hardBreak"]);
const MARKS = new Set(["bold", "italic"]);

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function checkAttrs(node: DocNode, allowed: Record<string, (v: unknown) => boolean>): string | null {
  if (node.attrs === undefined) return null;
  if (!isPlainObject(node.attrs)) return `${node.type}: attrs is not an object`;
  for (const [key, value] of Object.entries(node.attrs)) {
    const test = allowed[key];
    if (!test) return `${node.type}: unknown attribute ${key}`;
    if (!test(value)) return `${node.type}: bad ${key}`;
  }
  return null;
}

function checkChildren(node: DocNode, allowed: Set<string>, atLeastOne: boolean): string | null {
  if (node.content !== undefined && !Array.isArray(node.content)) return `${node.type}: content is not a list`;
  const children = node.content ?? [];
  if (atLeastOne && children.length === 0) return `${node.type}: empty`;
  for (const child of children) {
    if (!isPlainObject(child) || typeof child.type !== "string") return `${node.type}: bad child`;
    if (!allowed.has(child.type)) return `${node.type}: ${child.type} not allowed here`;
    const problem = checkNode(child);
    if (problem) return problem;
  }
  return null;
}

function checkNode(node: DocNode): string | null {
  if (node.type !== "text" && node.marks !== undefined) {
    if (!Array.isArray(node.marks) || node.marks.length > 0) return `${node.type}: marks only go on text`;
  }
  switch (node.type) {
    case "text": {
      if (typeof node.text !== "string" || node.text.length === 0) return "text: empty text";
      if (node.content !== undefined || node.attrs !== undefined) return "text: unexpected fields";
      if (node.marks === undefined) return null;
      if (!Array.isArray(node.marks)) return "text: marks is not a list";
      const seen = new Set<string>();
      for (const mark of node.marks) {
        if (!isPlainObject(mark) || !MARKS.has(mark.type as string)) return `text: unknown mark ${String(mark?.type)}`;
        if (mark.attrs !== undefined && (!isPlainObject(mark.attrs) || Object.keys(mark.attrs).length > 0)) return "text: mark attrs";
        if (seen.has(mark.type as string)) return "text: repeated mark";
        seen.add(mark.type as string);
      }
      return null;
    }
    case "hardBreak":
      return node.content?.length ? "hardBreak: has content" : checkAttrs(node, {});
    case "paragraph":
      return checkAttrs(node, {}) ?? checkChildren(node, INLINE, false);
    case "heading":
      if (!isPlainObject(node.attrs) || (node.attrs.level !== 2 && node.attrs.level !== 3)) return "heading: level must be 2 or 3";
      return checkAttrs(node, { level: () => true }) ?? checkChildren(node, INLINE, false);
    case "blockquote":
      return checkAttrs(node, {}) ?? checkChildren(node, BLOCKS, true);
    case "bulletList":
      return checkAttrs(node, {}) ?? checkChildren(node, new Set(["listItem"]), true);
    case "orderedList":
      return (
        checkAttrs(node, {
          start: (v) => typeof v === "number" && Number.isInteger(v),
          type: (v) => v === null || typeof v === "string",
        }) ?? checkChildren(node, new Set(["listItem"]), true)
      );
    case "listItem": {
      const problem = checkAttrs(node, {}) ?? checkChildren(node, BLOCKS, true);
      if (problem) return problem;
      return node.content?.[0]?.type === "paragraph" ? null : "listItem: must start with a paragraph";
    }
    default:
      return `unknown node ${node.type}`;
  }
}

/**
 * Whether a document fits the editor's schema exactly (nodes, marks and
 * attributes). Answers the first problem, or null when it fits.
 */
export function checkEditorDoc(doc: unknown): string | null {
  if (!isPlainObject(doc) || doc.type !== "doc") return "not a document";
  const node = doc as unknown as DocNode;
  if (node.attrs !== undefined || node.marks !== undefined) return "doc: unexpected fields";
  return checkChildren(node, BLOCKS, true);
}

/** The document with a trailing empty paragraph when its last block is anything else. */
export function withTrailingParagraph(doc: DocNode): DocNode {
  const content = doc.content ?? [];
  const last = content[content.length - 1];
  if (last && last.type === "paragraph") return doc;
  return { ...doc, content: [...content, { type: "paragraph" }] };
}

/**
 * A document that keeps the text of a body the editor cannot read: one
 * paragraph per line of its plain text.
 */
export function textPreservingDoc(doc: unknown): DocNode {
  const text = docPlainText(doc as DocNode, false);
  const lines = text.split(/\r?\n/);
  return {
    type: "doc",
    content: lines.map((line) => (line ? { type: "paragraph", content: [{ type: "text", text: line }] } : { type: "paragraph" })),
  };
}
