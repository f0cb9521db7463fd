// The open edit of the thoughts card: opening a note (on an edit kept from before when there is one), the commit
// loop that writes until the stored text equals what is typed, a conflict that shows the stored version and waits
// for "replace", and keeping an unsaved edit when the card goes away.
import type { Entry, EntrySummary } from "../../api/types";
import { getLibraryState, readEntry, updateEntry } from "../../api/libraryApi";
import { keepEdit, thoughtEdits, type EditMark, type ThoughtField } from "./thoughtStores";
import { setEdit, upsert, type OpenEdit, type ThoughtsCard } from "./thoughtsCardStore";

const CONFLICT_UNREADABLE = { tone: "error", title: "这条想法在别处改过了", description: "暂时读不到另一份。按 Enter 重新读取，按 Esc 放弃。" } as const;

/** An open edit that differs from the stored value is kept for the next opening. */
function stash(open: OpenEdit | null): void {
  if (open && open.text.trim() !== open.stored.trim()) keepEdit(open.id, { ...open });
}

/** The card goes away: its open edit is kept. */
export function leaveThoughtsCard(card: ThoughtsCard): void {
  stash(card.store.getState().edit);
}

/** Opens a note's edit on its stored text, or on the edit kept from before (checked against a newer revision). */
export async function openEdit(card: ThoughtsCard, note: EntrySummary): Promise<void> {
  const seq = ++card.seq.open;
  const before = card.store.getState().edit;
  if (before && before.id !== note.id) {
    stash(before);
    setEdit(card, null);
  }
  try {
    await card.commits.get(note.id);
    const entry = await readEntry(note.id);
    if (seq !== card.seq.open) return;
    const field: ThoughtField = entry.body.trim() ? "body" : "title";
    const stored = field === "body" ? entry.body : entry.title;
    const kept = thoughtEdits.getState().edits[note.id];
    const session = ++card.seq.session;
    keepEdit(note.id, null);
    if (kept && kept.text !== stored) {
      const mark: EditMark = kept.mark === "replace" || kept.revision !== entry.revision ? "replace" : kept.mark;
      setEdit(card, { id: note.id, field: kept.field, text: kept.text, stored, revision: entry.revision, mark, session });
      card.toast.show({ tone: "info", title: "接着上次没保存的修改", description: "按 Enter 保存，按 Esc 放弃。" });
    } else {
      setEdit(card, { id: note.id, field, text: stored, stored, revision: entry.revision, mark: null, session });
    }
    upsert(card, entry);
  } catch {
    if (seq === card.seq.open) card.toast.show({ tone: "error", title: "这条想法没能打开", description: "稍后再试一次。" });
  }
}

export function closeEdit(card: ThoughtsCard, id: string, refocus: boolean): void {
  if (card.store.getState().edit?.id === id) setEdit(card, null);
  if (refocus) card.refocus(id);
}

const valueOf = (entry: Entry, field: ThoughtField) => (field === "body" ? entry.body : entry.title);

/**
 * Commits the open edit: Enter always, a blur unless the edit waits for "replace" to be confirmed. Nothing is
 * committed while a restore runs or into another library, and one commit per note runs at a time.
 */
export function commitEdit(card: ThoughtsCard, mode: "enter" | "blur", refocus: boolean): void {
  const open = card.store.getState().edit;
  if (!open) return;
  const state = getLibraryState();
  if (state.restoring || state.generation !== card.generation) return;
  if (open.mark === "replace" && mode === "blur") return;
  if (card.commits.has(open.id)) return;
  const run = open.mark === "reread" ? reread(card, open) : saveLoop(card, open, refocus);
  card.commits.set(open.id, run);
  void run.finally(() => card.commits.delete(open.id));
}

/** The edit of `session` while it is still the open one, else null. */
function currentEdit(card: ThoughtsCard, session: number): OpenEdit | null {
  const edit = card.store.getState().edit;
  return edit?.session === session ? edit : null;
}

/** An edit whose conflicting version could not be read reads it again and then asks for "replace". */
async function reread(card: ThoughtsCard, open: OpenEdit): Promise<void> {
  try {
    const fresh = await readEntry(open.id);
    const now = currentEdit(card, open.session);
    if (now) setEdit(card, { ...now, stored: valueOf(fresh, open.field), revision: fresh.revision, mark: "replace" });
  } catch {
    card.toast.show(CONFLICT_UNREADABLE);
  }
}

/** Writes the edit until the stored text equals what is typed (typing may go on while a write runs). */
async function saveLoop(card: ThoughtsCard, open: OpenEdit, refocus: boolean): Promise<void> {
  const session = open.session;
  let working = open;
  for (;;) {
    const text = working.text.trim();
    if (!text || text === working.stored.trim()) {
      closeEdit(card, working.id, refocus);
      return;
    }
    try {
      const entry = await updateEntry(working.id, working.revision, { [working.field]: text });
      upsert(card, entry);
      const now = currentEdit(card, session);
      working = { ...(now ?? working), stored: valueOf(entry, working.field), revision: entry.revision, mark: null };
      if (now) setEdit(card, working);
      else if (thoughtEdits.getState().edits[working.id]?.session === session) keepEdit(working.id, null);
      if (!now) return;
    } catch (error) {
      const code = (error as { code?: string }).code;
      if (code === "CONFLICT" && getLibraryState().generation === card.generation) await takeConflict(card, working);
      else card.toast.show({ tone: "error", title: "修改没能保存", description: "草稿已保留，稍后再试一次。" });
      return;
    }
  }
}

/** Another window changed the note: the edit shows the stored version and waits for "replace" (or a re-read). */
async function takeConflict(card: ThoughtsCard, working: OpenEdit): Promise<void> {
  const place = (next: OpenEdit) => {
    if (currentEdit(card, working.session)) setEdit(card, next);
    else keepEdit(working.id, next);
  };
  try {
    const fresh = await readEntry(working.id);
    const base = currentEdit(card, working.session) ?? working;
    place({ ...base, stored: valueOf(fresh, working.field), revision: fresh.revision, mark: "replace" });
    card.toast.show({ tone: "error", title: "这条想法在别处改过了", description: "核对已保存的版本后，按 Enter 确认替换，按 Esc 放弃。" });
  } catch {
    place({ ...(currentEdit(card, working.session) ?? working), mark: "reread" });
    card.toast.show(CONFLICT_UNREADABLE);
  }
}
