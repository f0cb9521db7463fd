import { useRef, useState, type KeyboardEvent } from "react";
import { useEditorState } from "@tiptap/react";
import type { Editor } from "@tiptap/core";
import { Bold, Heading2, Heading3, Italic, List, ListOrdered, Quote, Redo2, Undo2, type LucideIcon } from "lucide-react";
import { Icon } from "../Icon";
import { cx } from "../cx";

interface ToolDef {
  key: string;
  label: string;
  icon: LucideIcon;
  run: (editor: Editor) => void;
  /** Format buttons show their state with aria-pressed. */
  active?: (editor: Editor) => boolean;
  can?: (editor: Editor) => boolean;
  group: number;
}

const TOOLS: ToolDef[] = [
  { key: "bold", label: "粗体 (Ctrl+B)", icon: Bold, group: 0, run: (e) => e.chain().focus().toggleBold().run(), active: (e) => e.isActive("bold") },
  { key: "italic", label: "斜体 (Ctrl+I)", icon: Italic, group: 0, run: (e) => e.chain().focus().toggleItalic().run(), active: (e) => e.isActive("italic") },
  { key: "h2", label: "二级标题 (Ctrl+Alt+2)", icon: Heading2, group: 1, run: (e) => e.chain().focus().toggleHeading({ level: 2 }).run(), active: (e) => e.isActive("heading", { level: 2 }) },
  { key: "h3", label: "三级标题 (Ctrl+Alt+3)", icon: Heading3, group: 1, run: (e) => e.chain().focus().toggleHeading({ level: 3 }).run(), active: (e) => e.isActive("heading", { level: 3 }) },
  { key: "bullet", label: "无序列表 (Ctrl+Shift+8)", icon: List, group: 2, run: (e) => e.chain().focus().toggleBulletList().run(), active: (e) => e.isActive("bulletList") },
  { key: "ordered", label: "有序列表 (Ctrl+Shift+7)", icon: ListOrdered, group: 2, run: (e) => e.chain().focus().toggleOrderedList().run(), active: (e) => e.isActive("orderedList") },
  { key: "quote", label: "引用 (Ctrl+Shift+B)", icon: Quote, group: 2, run: (e) => e.chain().focus().toggleBlockquote().run(), active: (e) => e.isActive("blockquote") },
  { key: "undo", label: "撤销 (Ctrl+Z)", icon: Undo2, group: 3, run: (e) => e.chain().focus().undo().run(), can: (e) => e.can().undo() },
  { key: "redo", label: "重做 (Ctrl+Shift+Z)", icon: Redo2, group: 3, run: (e) => e.chain().focus().redo().run(), can: (e) => e.can().redo() },
];

/** The format toolbar: one tab stop, arrows/Home/End among usable buttons, mouse presses keep focus in the text. */
export function EditorToolbar({ editor }: { editor: Editor }) {
  const state = useEditorState({
    editor,
    selector: ({ editor: e }) => TOOLS.map((t) => ({ pressed: t.active ? t.active(e) : undefined, usable: t.can ? t.can(e) : true })),
    equalityFn: (a, b) => JSON.stringify(a) === JSON.stringify(b),
  });
  const [lastFocused, setLastFocused] = useState(0);
  const buttons = useRef<Array<HTMLButtonElement | null>>([]);
  const usable = TOOLS.map((_, i) => state?.[i]?.usable ?? true);
  const tabStop = usable[lastFocused] ? lastFocused : 0;

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const order = TOOLS.map((_, i) => i).filter((i) => usable[i]);
    const pos = order.indexOf(index);
    let next: number | undefined;
    if (event.key === "ArrowRight") next = order[(pos + 1) % order.length];
    else if (event.key === "ArrowLeft") next = order[(pos - 1 + order.length) % order.length];
    else if (event.key === "Home") next = order[0];
    else if (event.key === "End") next = order[order.length - 1];
    if (next === undefined) return;
    event.preventDefault();
    buttons.current[next]?.focus();
  };

  return (
    <div role="toolbar" aria-label="格式" className="tw-editor__toolbar">
      {TOOLS.map((tool, index) => {
        const info = state?.[index];
        const separator = index > 0 && TOOLS[index - 1]!.group !== tool.group;
        return (
          <span key={tool.key} className="tw-editor__tool">
            {separator && <span role="separator" aria-orientation="vertical" className="tw-editor__separator" />}
            <button
              ref={(el) => {
                buttons.current[index] = el;
              }}
              type="button"
              className={cx("tw-button", "tw-button--plain", "tw-button--icon-only", "tw-editor__button", info?.pressed && "tw-editor__button--active")}
              aria-label={tool.label}
              title={tool.label}
              aria-pressed={tool.active ? (info?.pressed ?? false) : undefined}
              disabled={!usable[index]}
              tabIndex={index === tabStop ? 0 : -1}
              onMouseDown={(event) => event.preventDefault()}
              onFocus={() => setLastFocused(index)}
              onKeyDown={(event) => onKeyDown(event, index)}
              onClick={() => tool.run(editor)}
            >
              <Icon icon={tool.icon} size={16} />
            </button>
          </span>
        );
      })}
    </div>
  );
}
