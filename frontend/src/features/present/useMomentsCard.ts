// The moments card's machine (`momentsCardStore`) bound to React: one machine per mounted card, its list read when
// the card mounts; the file input, the keys and the focus stay here.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { EntrySummary } from "../../api/types";
import { useStore } from "../../api/libraryApi";
import { isComposingKey, type ToastApi } from "../../components";
import { momentComposer, momentUploads } from "./momentStores";
import {
  askRemoveImage,
  closeRemoveImage,
  confirmRemoveImage,
  createMomentsCard,
  loadMoments,
  pickImage,
  saveMoment,
  shownMoment,
  type RemovingImage,
} from "./momentsCardStore";

export type { MomentListState } from "./momentsCardStore";

export function useMomentsCard(toast: ToastApi) {
  const fileInput = useRef<HTMLInputElement>(null);
  const composing = useRef(false);
  const rows = useRef(new Map<string, HTMLLIElement | null>());
  const [card] = useState(() =>
    createMomentsCard(toast, (id) =>
      requestAnimationFrame(() => {
        if (document.activeElement === document.body || !document.activeElement?.isConnected) rows.current.get(id)?.focus();
      }),
    ),
  );
  const { list, removing, removeBusy, removeError } = useStore(card.store, (s) => s);
  const composer = useStore(momentComposer, (s) => s);
  const uploads = useStore(momentUploads, (s) => s.uploads);
  const results = useStore(momentUploads, (s) => s.results);

  useEffect(() => {
    void loadMoments(card);
  }, [card]);

  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !isComposingKey(event.nativeEvent) && !composing.current) {
      event.preventDefault();
      void saveMoment(card);
    }
  };

  return {
    list,
    composer,
    uploads,
    fileInput,
    composing,
    removing,
    setRemoving: (next: RemovingImage) => askRemoveImage(card, next),
    removeBusy,
    removeError,
    rows,
    load: () => loadMoments(card),
    pick: (file: File | undefined) => pickImage(card, file),
    saveMoment: () => saveMoment(card),
    onKey,
    confirmRemove: () => confirmRemoveImage(card),
    closeRemove: () => closeRemoveImage(card),
    shown: (m: EntrySummary) => shownMoment(results, m),
  };
}
