// The thoughts card's machine (`thoughtsCardStore`, `thoughtEdit`) bound to React: one machine per mounted card, its list read
// when the card mounts, its open edit kept when the card goes away; the focus and the keys stay here.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { EntrySummary } from "../../api/types";
import { useStore } from "../../api/libraryApi";
import { isComposingKey, type ToastApi } from "../../components";
import { thoughtComposer } from "./thoughtStores";
import { createThought, createThoughtsCard, loadThoughts, removeThought, setEdit, type OpenEdit } from "./thoughtsCardStore";
import { closeEdit, commitEdit, leaveThoughtsCard, openEdit } from "./thoughtEdit";

export type { OpenEdit, ThoughtListState } from "./thoughtsCardStore";

export function useThoughtsCard(toast: ToastApi) {
  const editButtons = useRef(new Map<string, HTMLButtonElement | null>());
  const composing = useRef(false);
  const [card] = useState(() =>
    createThoughtsCard(toast, (id) => requestAnimationFrame(() => editButtons.current.get(id)?.focus())),
  );
  const list = useStore(card.store, (s) => s.list);
  const edit = useStore(card.store, (s) => s.edit);
  const composer = useStore(thoughtComposer, (s) => s);

  useEffect(() => {
    void loadThoughts(card);
  }, [card]);
  useEffect(() => () => leaveThoughtsCard(card), [card]);

  const onComposerKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !isComposingKey(event.nativeEvent) && !composing.current) {
      event.preventDefault();
      void createThought(card);
    }
  };

  const onEditKey = (event: KeyboardEvent<HTMLInputElement>, open: OpenEdit) => {
    if (isComposingKey(event.nativeEvent)) return;
    if (event.key === "Enter") {
      event.preventDefault();
      commitEdit(card, "enter", true);
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      closeEdit(card, open.id, true);
    }
  };

  return {
    list,
    composer,
    edit,
    setEdit: (next: OpenEdit | null) => setEdit(card, next),
    load: () => loadThoughts(card),
    createThought: () => createThought(card),
    openEdit: (note: EntrySummary) => openEdit(card, note),
    commit: (mode: "enter" | "blur", refocus: boolean) => commitEdit(card, mode, refocus),
    remove: (note: EntrySummary) => removeThought(card, note),
    onComposerKey,
    onEditKey,
    editButtons,
    composing,
  };
}
