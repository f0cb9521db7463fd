// Bringing the editor to a document given from outside without touching the
// undo history or reporting a change: only the range between the first and
// the last difference is replaced, in one step.
import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { checkEditorDoc, withTrailingParagraph, type DocNode } from "../richtext";

export const RECONCILE_META = "twReconcile";

/** A document the editor can show, or null when it does not fit the schema. */
export function toEditorNode(editor: Editor, doc: unknown): PmNode | null {
  if (checkEditorDoc(doc)) return null;
  try {
    const node = editor.schema.nodeFromJSON(withTrailingParagraph(doc as DocNode));
    node.check();
    return node;
  } catch {
    return null;
  }
}

/** Replaces what differs; answers whether anything changed. */
export function reconcileEditor(editor: Editor, target: PmNode): boolean {
  const current = editor.state.doc;
  if (current.eq(target)) return false;
  const start = current.content.findDiffStart(target.content);
  if (start === null) return false;
  const end = current.content.findDiffEnd(target.content);
  let endA = end ? end.a : current.content.size;
  let endB = end ? end.b : target.content.size;
  const overlap = start - Math.min(endA, endB);
  if (overlap > 0) {
    endA += overlap;
    endB += overlap;
  }
  const tr = editor.state.tr.replace(start, endA, target.slice(start, endB));
  tr.setMeta("addToHistory", false);
  tr.setMeta(RECONCILE_META, true);
  editor.view.dispatch(tr);
  return true;
}
