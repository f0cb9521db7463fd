// The thoughts card: a list of short notes, a one-line composer, editing in
// place with a commit loop that keeps typing safe, and deletion with undo.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Lightbulb, Pencil, Plus, Trash2 } from "lucide-react";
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
import { Button, Card, EmptyState, Skeleton, isComposingKey, type ToastApi } from "../../components";
import { smartTime } from "./text";
import { keepEdit, thoughtComposer, thoughtEdits, type EditMark, type ThoughtField } from "./thoughtStores";

type ListState = { status: "loading" } | { status: "error" } | { status: "ready"; items: EntrySummary[] };

interface OpenEdit {
  id: string;
  field: ThoughtField;
  text: string;
  stored: string;
  revision: number;
  mark: EditMark;
  session: number;
}

const byOccurrence = (a: EntrySummary, b: EntrySummary) => b.occurredAt - a.occurredAt;

function withNote(items: EntrySummary[], note: EntrySummary): EntrySummary[] {
  return [note, ...items.filter((n) => n.id !== note.id)];
}

function summaryOf(note: EntrySummary): string {
  return note.excerpt?.trim() ?? "";
}

export function ThoughtsCard({ toast }: { toast: ToastApi }) {
  const { generation } = useLibraryState();
  const [list, setList] = useState<ListState>({ status: "loading" });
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

  const count = list.status === "ready" ? list.items.length : 0;

  return (
    <Card as="section" className="tw-present-card" aria-labelledby="present-thoughts-title">
      <header className="tw-present-card__head">
        <h2 id="present-thoughts-title">想法</h2>
        {list.status === "ready" && <span className="tw-present-card__count">{count} 条</span>}
      </header>
      <div className="tw-present-composer">
        <label className="tw-visually-hidden" htmlFor="present-thought-input">记下一个想法</label>
        <input
          id="present-thought-input"
          className="tw-present-input"
          aria-label="记下一个想法"
          placeholder="一闪而过的念头…"
          maxLength={280}
          value={composer.text}
          onChange={(e) => thoughtComposer.setState({ text: e.target.value })}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          onKeyDown={onComposerKey}
        />
        <Button icon={Plus} aria-label="记下这个想法" loading={composer.saving} disabled={!composer.text.trim()} onClick={() => void createThought()} />
      </div>
      {list.status === "loading" && <Skeleton lines={3} />}
      {list.status === "error" && (
        <EmptyState tone="error" title="想法没能读出来" action={<Button onClick={() => void load()}>重试</Button>} />
      )}
      {list.status === "ready" && list.items.length === 0 && (
        <EmptyState icon={Lightbulb} dimension="present" title="还没有想法" description="想到什么就写一句，不用完整。" />
      )}
      {list.status === "ready" && list.items.length > 0 && (
        <ul className="tw-present-list">
          {list.items.map((note) => {
            const open = edit?.id === note.id ? edit : null;
            const summary = summaryOf(note);
            return (
              <li key={note.id} className="tw-present-note">
                {open ? (
                  <div className="tw-present-note__edit">
                    <input
                      autoFocus
                      className="tw-present-input"
                      aria-label={open.field === "body" ? "编辑想法" : "编辑想法标题"}
                      value={open.text}
                      maxLength={280}
                      onChange={(e) => setEdit({ ...open, text: e.target.value })}
                      onKeyDown={(e) => onEditKey(e, open)}
                      onBlur={(e) => commit("blur", e.relatedTarget === null)}
                    />
                    {open.mark === "replace" && (
                      <div className="tw-present-note__stored">
                        <span>已读取的版本</span>
                        <p>{open.stored.trim() ? open.stored : "（空白）"}</p>
                        <span className="tw-present-hint">按 Enter 确认替换，按 Esc 放弃。</span>
                      </div>
                    )}
                  </div>
                ) : (
                  <div className="tw-present-note__text">
                    {note.title && summary ? <strong>{note.title}</strong> : null}
                    <p>{summary || note.title}</p>
                    <time className="tw-present-time">{smartTime(note.occurredAt)}</time>
                  </div>
                )}
                <div className="tw-present-note__actions">
                  <Button
                    variant="plain"
                    icon={Pencil}
                    aria-label="编辑这条想法"
                    ref={(el) => {
                      editButtons.current.set(note.id, el);
                    }}
                    onClick={() => void openEdit(note)}
                  />
                  <Button variant="plain" tone="danger" icon={Trash2} aria-label="删除这条想法" onClick={() => void remove(note)} />
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </Card>
  );
}
