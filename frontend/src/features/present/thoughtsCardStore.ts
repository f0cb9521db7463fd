// The thoughts card's state machine: the list with its reload, the composer's create, the open edit with its
// commit loop (an edit that differs from the stored text is kept when the card goes away) and delete with undo.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { Entry, EntrySummary } from "../../api/types";
import {
  createEntry,
  deleteEntry,
  getLibraryState,
  listEntries,
  newRequestId,
  readEntry,
  restoreEntry,
  updateEntry,
  useLibraryState,
  useStore,
} from "../../api/libraryApi";
import { isComposingKey, type ToastApi } from "../../components";
import { keepEdit, thoughtComposer, thoughtEdits, type EditMark, type KeptEdit, type ThoughtField } from "./thoughtStores";
import type { ListState } from "./heldLists";

export type ThoughtListState = ListState;

export interface OpenEdit extends KeptEdit {
  id: string;
}

const byOccurrence = (a: EntrySummary, b: EntrySummary) => b.occurredAt - a.occurredAt;

function withNote(items: EntrySummary[], note: EntrySummary): EntrySummary[] {
  return [note, ...items.filter((n) => n.id !== note.id)];
}

export function useThoughtsCard(toast: ToastApi) {
  const { generation } = useLibraryState();
  const [list, setList] = useState<ThoughtListState>({ status: "loading" });
  const loadSeq = useRef(0);
  const composer = useStore(thoughtComposer, (s) => s);
  const [edit, setEditState] = useState<OpenEdit | null>(null);
  const editRef = useRef<OpenEdit | null>(null);
  const setEdit = (next: OpenEdit | null) => {
    editRef.current = next;
    setEditState(next);
  };
  const sessionSeq = useRef(0);
  const openSeq = useRef(0);
  const commits = useRef(new Map<string, Promise<void>>());
  const editButtons = useRef(new Map<string, HTMLButtonElement | null>());
  const composing = useRef(false);

  const load = useCallback(async () => {
    const seq = ++loadSeq.current;
    setList({ status: "loading" });
    try {
      const page = await listEntries({ kinds: ["thought"] });
      if (seq === loadSeq.current) setList({ status: "ready", items: page.items });
    } catch {
      if (seq === loadSeq.current) setList({ status: "error" });
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load, generation]);

  const upsert = (note: EntrySummary) =>
    setList((l) => (l.status === "ready" ? { status: "ready", items: withNote(l.items, note) } : l));

  // An open edit that differs from the stored value is kept when the card goes away.
  const stash = (open: OpenEdit | null) => {
    if (open && open.text.trim() !== open.stored.trim()) keepEdit(open.id, { ...open });
  };
  useEffect(() => () => stash(editRef.current), []);

  const createThought = async () => {
    const state = thoughtComposer.getState();
    const body = state.text.trim();
    if (!body || state.saving) return;
    const attempt = state.attempt && state.attempt.body === body ? state.attempt : { body, requestId: newRequestId() };
    thoughtComposer.setState({ saving: true, attempt });
    try {
      const note = await createEntry({ kind: "thought", title: "", body, clientRequestId: attempt.requestId });
      const now = thoughtComposer.getState();
      thoughtComposer.setState({ saving: false, attempt: null, text: now.text.trim() === body ? "" : now.text });
      upsert(note);
    } catch {
      thoughtComposer.setState({ saving: false });
      toast.show({ tone: "error", title: "这条想法没能存下", description: "内容还在输入框里，再试一次就好。" });
    }
  };

  const openEdit = async (note: EntrySummary) => {
    const seq = ++openSeq.current;
    if (editRef.current && editRef.current.id !== note.id) {
      stash(editRef.current);
      setEdit(null);
    }
    try {
      await commits.current.get(note.id);
      const entry = await readEntry(note.id);
      if (seq !== openSeq.current) return;
      const field: ThoughtField = entry.body.trim() ? "body" : "title";
      const stored = field === "body" ? entry.body : entry.title;
      const kept = thoughtEdits.getState().edits[note.id];
      const session = ++sessionSeq.current;
      if (kept && kept.text !== stored) {
        const mark: EditMark = kept.mark === "replace" || kept.revision !== entry.revision ? "replace" : kept.mark;
        setEdit({ id: note.id, field: kept.field, text: kept.text, stored, revision: entry.revision, mark, session });
        keepEdit(note.id, null);
        toast.show({ tone: "info", title: "接着上次没保存的修改", description: "按 Enter 保存，按 Esc 放弃。" });
      } else {
        keepEdit(note.id, null);
        setEdit({ id: note.id, field, text: stored, stored, revision: entry.revision, mark: null, session });
      }
      upsert(entry);
    } catch {
      if (seq === openSeq.current) toast.show({ tone: "error", title: "这条想法没能打开", description: "稍后再试一次。" });
    }
  };

  const close = (id: string, refocus: boolean) => {
    if (editRef.current?.id === id) setEdit(null);
    if (refocus) requestAnimationFrame(() => editButtons.current.get(id)?.focus());
  };

  const valueOf = (entry: Entry, field: ThoughtField) => (field === "body" ? entry.body : entry.title);

  const commit = (mode: "enter" | "blur", refocus: boolean) => {
    const open = editRef.current;
    if (!open) return;
    const state = getLibraryState();
    if (state.restoring || state.generation !== generation) return;
    if (open.mark === "replace" && mode === "blur") return;
    if (commits.current.has(open.id)) return;
    const run = (async () => {
      const session = open.session;
      const current = () => (editRef.current?.session === session ? editRef.current : null);
      let working = open;
      if (working.mark === "reread") {
        try {
          const fresh = await readEntry(working.id);
          const stored = valueOf(fresh, working.field);
          const now = current();
          if (now) setEdit({ ...now, stored, revision: fresh.revision, mark: "replace" });
        } catch {
          toast.show({ tone: "error", title: "这条想法在别处改过了", description: "暂时读不到另一份。按 Enter 重新读取，按 Esc 放弃。" });
        }
        return;
      }
      for (;;) {
        const text = working.text.trim();
        if (!text) {
          close(working.id, refocus);
          return;
        }
        if (text === working.stored.trim()) {
          close(working.id, refocus);
          return;
        }
        try {
          const entry = await updateEntry(working.id, working.revision, { [working.field]: text });
          upsert(entry);
          const now = current();
          working = { ...(now ?? working), stored: valueOf(entry, working.field), revision: entry.revision, mark: null };
          if (now) setEdit(working);
          else if (thoughtEdits.getState().edits[working.id]?.session === session) keepEdit(working.id, null);
          if (!now) return;
        } catch (error) {
          const code = (error as { code?: string }).code;
          if (code === "CONFLICT" && getLibraryState().generation === generation) {
            try {
              const fresh = await readEntry(working.id);
              const next = { ...(current() ?? working), stored: valueOf(fresh, working.field), revision: fresh.revision, mark: "replace" as const };
              if (current()) setEdit(next);
              else keepEdit(working.id, next);
              toast.show({ tone: "error", title: "这条想法在别处改过了", description: "核对已保存的版本后，按 Enter 确认替换，按 Esc 放弃。" });
            } catch {
              const next = { ...(current() ?? working), mark: "reread" as const };
              if (current()) setEdit(next);
              else keepEdit(working.id, next);
              toast.show({ tone: "error", title: "这条想法在别处改过了", description: "暂时读不到另一份。按 Enter 重新读取，按 Esc 放弃。" });
            }
          } else {
            toast.show({ tone: "error", title: "修改没能保存", description: "草稿已保留，稍后再试一次。" });
          }
          return;
        }
      }
    })();
    commits.current.set(open.id, run);
    void run.finally(() => commits.current.delete(open.id));
  };

  const remove = async (note: EntrySummary) => {
    try {
      await deleteEntry(note.id);
      setList((l) => (l.status === "ready" ? { status: "ready", items: l.items.filter((n) => n.id !== note.id) } : l));
      const startGeneration = getLibraryState().generation;
      const id = toast.show({
        tone: "success",
        title: "已删除这条想法",
        action: {
          label: "撤销",
          onClick: () => {
            toast.dismiss(id);
            if (getLibraryState().generation !== startGeneration) return;
            restoreEntry(note.id)
              .then((back) =>
                setList((l) => (l.status === "ready" ? { status: "ready", items: withNote(l.items, back).sort(byOccurrence) } : l)),
              )
              .catch(() => toast.show({ tone: "error", title: "没能恢复", description: "可以到回收站里找回它。" }));
          },
        },
      });
    } catch {
      toast.show({ tone: "error", title: "没能删除" });
    }
  };

  const onComposerKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !isComposingKey(event.nativeEvent) && !composing.current) {
      event.preventDefault();
      void createThought();
    }
  };

  const onEditKey = (event: KeyboardEvent<HTMLInputElement>, open: OpenEdit) => {
    if (isComposingKey(event.nativeEvent)) return;
    if (event.key === "Enter") {
      event.preventDefault();
      commit("enter", true);
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close(open.id, true);
    }
  };

  return {
    list,
    composer,
    edit,
    setEdit,
    load,
    createThought,
    openEdit,
    commit,
    remove,
    onComposerKey,
    onEditKey,
    editButtons,
    composing,
  };
}
