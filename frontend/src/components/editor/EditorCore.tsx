// The editor itself, loaded on first use by RichTextEditor.
import { useEffect, useMemo, useRef, useState } from "react";
import { EditorContent, useEditor } from "@tiptap/react";
import { Editor } from "@tiptap/core";
import { Selection } from "@tiptap/pm/state";
import { checkEditorDoc, docFromBody, textPreservingDoc, withTrailingParagraph, type DocNode } from "../richtext";
import { editorExtensions } from "./extensions";
import { RECONCILE_META, reconcileEditor, toEditorNode } from "./reconcile";
import { EditorToolbar } from "./EditorToolbar";
import type { EditorSlot, RichTextEditorProps } from "./types";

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
  return props.hold ? <HeldEditorCore {...props} hold={props.hold} /> : <FreshEditorCore {...props} />;
}

type UpdateEvent = { editor: Editor; transaction: Editor["state"]["tr"] };

/** What a view sets up before its editor exists: the document it opens, its callbacks and its attributes. */
function useEditorSetup(props: RichTextEditorProps) {
  const { value, defaultValue, onChange, onCompositionStart, onCompositionEnd, placeholder = "写点什么…" } = props;
  const opening = useMemo(() => openingDoc(value !== undefined ? value : defaultValue), []); // eslint-disable-line react-hooks/exhaustive-deps
  const callbacks = useRef({ onChange, onCompositionStart, onCompositionEnd });
  callbacks.current = { onChange, onCompositionStart, onCompositionEnd };
  const placeholderRef = useRef(placeholder);
  placeholderRef.current = placeholder;
  const attributes = (): Record<string, string> => {
    const attrs: Record<string, string> = {
      role: "textbox",
      "aria-multiline": "true",
      "aria-label": props.ariaLabel ?? "正文",
      class: "tw-editor__content",
    };
    if (props.readOnly) attrs["aria-readonly"] = "true";
    if (props.ariaDescribedBy) attrs["aria-describedby"] = props.ariaDescribedBy;
    if (props.ariaInvalid) attrs["aria-invalid"] = "true";
    if (props.shortcutFocus !== undefined) attrs["data-shortcut-focus"] = props.shortcutFocus;
    return attrs;
  };
  const options = {
    extensions: editorExtensions(() => placeholderRef.current),
    content: opening.doc,
    editable: !props.readOnly,
    autofocus: props.autoFocus ? ("end" as const) : false,
    editorProps: { attributes: attributes() },
  };
  const onUpdate = ({ editor: e, transaction }: UpdateEvent) => {
    if (transaction.getMeta(RECONCILE_META)) return;
    const doc = e.getJSON();
    callbacks.current.onChange?.(JSON.stringify(doc), doc as DocNode);
  };
  return { opening, callbacks, attributes, options, onUpdate };
}

type Setup = ReturnType<typeof useEditorSetup>;

function FreshEditorCore(props: RichTextEditorProps) {
  const setup = useEditorSetup(props);
  const editor = useEditor({ ...setup.options, immediatelyRender: true, shouldRerenderOnTransaction: false, onUpdate: setup.onUpdate });
  return <EditorView editor={editor} setup={setup} props={props} />;
}

/** The kept editor when it was kept under `key` and shows `doc`, else nothing (a kept editor not taken goes). */
function takeKept(slot: EditorSlot, key: string, doc: DocNode): Editor | null {
  const kept = slot.kept;
  slot.kept = null;
  if (!kept || kept.editor.isDestroyed) return null;
  const editor = kept.editor as Editor;
  const node = kept.key === key ? toEditorNode(editor, doc) : null;
  if (!node || !node.eq(editor.state.doc)) {
    editor.destroy();
    return null;
  }
  // Opened as a new one would be: the caret at the start, so focusing it shows the top of the text.
  editor.view.dispatch(editor.state.tr.setSelection(Selection.atStart(editor.state.doc)).setMeta("addToHistory", false));
  return editor;
}

function HeldEditorCore(props: RichTextEditorProps & { hold: NonNullable<RichTextEditorProps["hold"]> }) {
  const setup = useEditorSetup(props);
  const { slot, key } = props.hold;
  const [editor] = useState(() => takeKept(slot, key, setup.opening.doc) ?? new Editor(setup.options));
  const onUpdate = useRef(setup.onUpdate);
  onUpdate.current = setup.onUpdate;
  useEffect(() => {
    // A view mounted again at once (a development double mount) takes its editor back.
    if (slot.kept?.editor === editor) slot.kept = null;
    const update = (event: UpdateEvent) => onUpdate.current(event);
    editor.on("update", update);
    return () => {
      editor.off("update", update);
      if (editor.isDestroyed) return;
      slot.kept?.editor.destroy();
      slot.kept = { key, editor };
    };
  }, [editor, slot, key]);
  return <EditorView editor={editor} setup={setup} props={props} />;
}

function EditorView({ editor, setup, props }: { editor: Editor | null; setup: Setup; props: RichTextEditorProps }) {
  const { ariaLabel, ariaDescribedBy, ariaInvalid, shortcutFocus, readOnly = false, toolbar = true, minHeight = 160, className, placeholder = "写点什么…", value } = props;
  const { opening, callbacks, attributes } = setup;
  const composing = useRef<{ doc: Editor["state"]["doc"] } | null>(null);
  const areaRef = useRef<HTMLDivElement>(null);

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
