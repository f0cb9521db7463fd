// The saver of one open journal page: debounces the body into the journal
// store while the page's day lasts; after local midnight it refuses the change
// and keeps what it added as late input, so nothing typed lands in the wrong day.
import { localDateOf } from "../../api/contract";
import { getLibraryState } from "../../api/libraryApi";
import { createDebouncedSaver, notifyDayKey, type SaverState } from "../../components";
import { journalStore, noteLateInput, resolveConflict, save } from "./journalStore";
import { addedText } from "./text";

export interface JournalBodySaver {
  schedule: (body: string) => boolean;
  latestBody: () => string;
  isCurrent: () => boolean;
  flush: () => Promise<void>;
  cancel: () => void;
  getStatus: () => SaverState;
  hasPending: () => boolean;
  subscribe: (listener: (state: SaverState) => void) => () => void;
  keepLocal: () => Promise<void>;
  takeRemote: () => Promise<void>;
}

export function createJournalBodySaver(id: string, day: string): JournalBodySaver {
  const generation = getLibraryState().generation;
  const held = journalStore.getState().pages[id];
  let latest = held?.draft ?? held?.saved.body ?? "";
  const saver = createDebouncedSaver<{ body: string }>((fields) => save(id, fields.body ?? latest), 700);
  const isCurrent = () => getLibraryState().generation === generation;

  return {
    schedule(body) {
      if (!isCurrent()) return false;
      const today = localDateOf();
      if (today === day) {
        latest = body;
        saver.schedule({ body });
        return true;
      }
      saver.flush().catch(() => undefined);
      noteLateInput({ fromDay: day, toDay: today, journalId: id, text: addedText(latest, body) });
      notifyDayKey();
      return false;
    },
    latestBody: () => latest,
    isCurrent,
    flush: () => saver.flush(),
    cancel: () => saver.cancel(),
    getStatus: () => saver.getState(),
    hasPending: () => saver.hasPending(),
    subscribe: (listener) => saver.subscribe(listener),
    async keepLocal() {
      await saver.flush().catch(() => undefined);
      // The store holds the draft now; what the saver still keeps would only send it twice.
      saver.cancel();
      if (isCurrent()) await resolveConflict(id, "local");
    },
    async takeRemote() {
      saver.cancel();
      await resolveConflict(id, "remote");
      latest = journalStore.getState().pages[id]?.saved.body ?? latest;
    },
  };
}
