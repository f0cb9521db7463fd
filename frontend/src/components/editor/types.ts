import type { DocNode } from "../richtext";

/**
 * Where an editor is kept after its view goes away, for the next view of the same text (a page left and shown
 * again): that view takes the kept editor instead of building one. Its owner empties it (and destroys the editor)
 * when what it kept no longer counts, e.g. when the journal is replaced.
 */
export interface EditorSlot {
  kept: { key: string; editor: { destroy: () => void; isDestroyed: boolean } } | null;
}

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
  /** Keeps the editor in `slot` when the view goes away; a later view with the same key and text takes it back. */
  hold?: { slot: EditorSlot; key: string };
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
