// Stores of the thoughts card that outlive the page: the composer with its
// create attempt (so a retried create is not doubled) and edits kept unsaved.
import { createStore, registerLibraryStore } from "../../api/libraryApi";

export interface ThoughtComposer {
  text: string;
  saving: boolean;
  attempt: { body: string; requestId: string } | null;
}

const composerStart = (): ThoughtComposer => ({ text: "", saving: false, attempt: null });

export const thoughtComposer = registerLibraryStore("thought composer", createStore<ThoughtComposer>(composerStart()), () =>
  thoughtComposer.setState(composerStart(), true),
);

export type ThoughtField = "body" | "title";
export type EditMark = "replace" | "reread" | null;

export interface KeptEdit {
  field: ThoughtField;
  text: string;
  stored: string;
  revision: number;
  mark: EditMark;
  session: number;
}

export const thoughtEdits = registerLibraryStore("thought edits", createStore<{ edits: Record<string, KeptEdit> }>({ edits: {} }), () =>
  thoughtEdits.setState({ edits: {} }, true),
);

export function keepEdit(id: string, edit: KeptEdit | null): void {
  const edits = { ...thoughtEdits.getState().edits };
  if (edit === null) delete edits[id];
  else edits[id] = edit;
  thoughtEdits.setState({ edits });
}

export function hasKeptEdits(): boolean {
  return Object.values(thoughtEdits.getState().edits).some((e) => e.text.trim() !== e.stored.trim());
}
