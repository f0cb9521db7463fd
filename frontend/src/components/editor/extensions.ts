// The editor's schema and behaviour: exactly paragraphs, headings of level 2
// and 3, block quotes, bullet and ordered lists, hard breaks, bold and italic.
import { StarterKit } from "@tiptap/starter-kit";
import { Placeholder } from "@tiptap/extensions";
import type { Extensions } from "@tiptap/core";

export const UNDO_DEPTH = 100;
export const UNDO_GROUP_MS = 500;

export function editorExtensions(placeholder: () => string): Extensions {
  return [
    StarterKit.configure({
      heading: { levels: [2, 3] },
      undoRedo: { depth: UNDO_DEPTH, newGroupDelay: UNDO_GROUP_MS },
      code: false,
      codeBlock: false,
      strike: false,
      horizontalRule: false,
      underline: false,
      link: false,
    }),
    Placeholder.configure({ placeholder: () => placeholder() }),
  ];
}
