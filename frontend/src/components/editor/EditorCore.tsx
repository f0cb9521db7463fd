// The editor itself, loaded on first use by RichTextEditor.
import { useEffect, useMemo, useRef } from "react";
import { EditorContent, useEditor } from "@tiptap/react";
import type { Editor } from "@tiptap/core";
import { checkEditorDoc, docFromBody, textPreservingDoc, withTrailingParagraph, type DocNode } from "../richtext";
import { editorExtensions } from "./extensions";
import { RECONCILE_META, reconcileEditor, toEditorNode } from "./reconcile";
import { EditorToolbar } from "./EditorToolbar";
import type { RichTextEditorProps } from "./types";

/** A stored body or document as a document object. */
function contentDoc(content: string | DocNode | null | undefined): unknown {
  if (content === null || content === undefined || typeof content === "string") return docFromBody(content);
  return content;
}

export const UNREADABLE_NOTICE =
  "这段正文含有编辑器无法识别的格式，这里只显示其中的文字。不做修改时原文保持不变；一旦修改，保存时会去掉无法识别的格式。";

/** The document to open, and whether the stored one could not be read as it is. */
function openingDoc(content: string | DocNode | null | undefined): { doc: DocNode; unreadable: boolean } {
  const doc = contentDoc(content);
  if (checkEditorDoc(doc) === null) return { doc: withTrailingParagraph(doc as DocNode), unreadable: false };
  return { doc: textPreservingDoc(doc), unreadable: true };
}

export default function EditorCore(props: RichTextEditorProps) {
  const {
    value,
    defaultValue,
    onChange,
    onCompositionStart,
    onCompositionEnd,
    placeholder = "写点什么…",
    ariaLabel = "正文",
    ariaDescribedBy,
    ariaInvalid,
    shortcutFocus,
    autoFocus,
    readOnly = false,
    toolbar = true,
    minHeight = 160,
    className,
  } = props;

  const opening = useMemo(() => openingDoc(value !== undefined ? value : defaultValue), []); // eslint-disable-line react-hooks/exhaustive-deps
  const callbacks = useRef({ onChange, onCompositionStart, onCompositionEnd });
  callbacks.current = { onChange, onCompositionStart, onCompositionEnd };
  const placeholderRef = useRef(placeholder);
  placeholderRef.current = placeholder;
  const composing = useRef<{ doc: Editor["state"]["doc"] } | null>(null);
  const areaRef = useRef<HTMLDivElement>(null);

  const attributes = (): Record<string, string> => {
    const attrs: Record<string, string> = {
      role: "textbox",
      "aria-multiline": "true",
      "aria-label": ariaLabel,
      class: "tw-editor__content",
    };
    if (readOnly) attrs["aria-readonly"] = "true";
    if (ariaDescribedBy) attrs["aria-describedby"] = ariaDescribedBy;
    if (ariaInvalid) attrs["aria-invalid"] = "true";
    if (shortcutFocus !== undefined) attrs["data-shortcut-focus"] = shortcutFocus;
    return attrs;
  };

  const editor = useEditor({
    extensions: editorExtensions(() => placeholderRef.current),
    content: opening.doc,
    editable: !readOnly,
    autofocus: autoFocus ? "end" : false,
    immediatelyRender: true,
    shouldRerenderOnTransaction: false,
    editorProps: { attributes: attributes() },
    onUpdate: ({ editor: e, transaction }) => {
      if (transaction.getMeta(RECONCILE_META)) return;
      const doc = e.getJSON();
      callbacks.current.onChange?.(JSON.stringify(doc), doc as DocNode);
    },
  });

  // Attributes follow the props.
  useEffect(() => {
    if (!editor || editor.isDestroyed) return;
    editor.setOptions({ editorProps: { ...editor.options.editorProps, attributes: attributes() } });
  }, [editor, ariaLabel, ariaDescribedBy, ariaInvalid, shortcutFocus, readOnly]); // eslint-disable-line react-hooks/exhaustive-deps

  // Editability changes without recreating the editor or reporting a change.
  useEffect(() => {
    if (editor && !editor.isDestroyed && editor.isEditable === readOnly) editor.setEditable(!readOnly, false);
  }, [editor, readOnly]);

  // A new placeholder shows at once.
  useEffect(() => {
    if (!editor || editor.isDestroyed) return;
    editor.view.dispatch(editor.state.tr.setMeta("twPlaceholder", placeholder).setMeta("addToHistory", false));
  }, [editor, placeholder]);

  // Composition: remember the document at its start, report at its end whether it changed.
  // The events bubble to the editor's area, which exists at once; the view's own element
  // appears only when the view mounts, which may come after this effect.
  useEffect(() => {
    const dom = areaRef.current;
    if (!editor || !dom) return;
    const start = () => {
      composing.current = { doc: editor.state.doc };
      callbacks.current.onCompositionStart?.();
    };
    const end = () => {
      const before = composing.current;
      setTimeout(() => {
        if (composing.current !== before || editor.isDestroyed) return;
        composing.current = null;
        const doc = editor.state.doc;
        if (before && doc.eq(before.doc)) callbacks.current.onCompositionEnd?.(null);
        else {
          const json = doc.toJSON() as DocNode;
          callbacks.current.onCompositionEnd?.({ json: JSON.stringify(json), doc: json });
        }
      }, 0);
    };
    dom.addEventListener("compositionstart", start);
    dom.addEventListener("compositionend", end);
    return () => {
      dom.removeEventListener("compositionstart", start);
      dom.removeEventListener("compositionend", end);
      if (composing.current) {
        composing.current = null;
        callbacks.current.onCompositionEnd?.(null);
      }
    };
  }, [editor]);

  // A controlled value is reconciled after each render (never during a composition).
  useEffect(() => {
    if (value === undefined || !editor || editor.isDestroyed || editor.view.composing || composing.current) return;
    const target = toEditorNode(editor, contentDoc(value));
    if (target) reconcileEditor(editor, target);
  });

  if (!editor) return null;
  const showToolbar = toolbar && !readOnly;
  return (
    <div className={["tw-editor", readOnly ? "tw-editor--readonly" : "", className].filter(Boolean).join(" ")}>
      {opening.unreadable && (
        <p className="tw-editor__notice" role="status">
          {UNREADABLE_NOTICE}
        </p>
      )}
      {showToolbar && <EditorToolbar editor={editor} />}
      <div
        ref={areaRef}
        className="tw-editor__area"
        style={{ minHeight }}
        onMouseDown={(event) => {
          if (event.target === event.currentTarget && !editor.isFocused) {
            event.preventDefault();
            editor.commands.focus("end");
          }
        }}
      >
        <EditorContent editor={editor} />
      </div>
    </div>
  );
}
