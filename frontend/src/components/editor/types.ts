import type { DocNode } from "../richtext";

export interface CompositionResult {
  json: string;
  doc: DocNode;
}

export interface RichTextEditorProps {
  /** Controlled content (a stored body text or a document); reconciled after each render. */
  value?: string | DocNode | null;
  defaultValue?: string | DocNode | null;
  /** The editor is recreated when this changes. */
  docKey?: string | number;
  /** Every change: the JSON text to store (body format "prosemirror") and the document. */
  onChange?: (json: string, doc: DocNode) => void;
  onCompositionStart?: () => void;
  /** After a composition: null when the document did not change. */
  onCompositionEnd?: (result: CompositionResult | null) => void;
  placeholder?: string;
  ariaLabel?: string;
  ariaDescribedBy?: string;
  ariaInvalid?: boolean;
  /** Written to data-shortcut-focus; the shell's shortcuts focus the editor through it. */
  shortcutFocus?: string;
  autoFocus?: boolean;
  readOnly?: boolean;
  toolbar?: boolean;
  minHeight?: number;
  className?: string;
}
