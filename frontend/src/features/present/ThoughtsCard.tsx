// The thoughts card: a list of short notes, a one-line composer, editing in
// place with a commit loop that keeps typing safe, and deletion with undo.
import { Lightbulb, Pencil, Plus, Trash2 } from "lucide-react";
import type { EntrySummary } from "../../api/types";
import { Button, Card, EmptyState, Skeleton, type ToastApi } from "../../components";
import { smartTime } from "./text";
import { thoughtComposer } from "./thoughtStores";
import { useThoughtsCard } from "./useThoughtsCard";

function summaryOf(note: EntrySummary): string {
  return note.excerpt?.trim() ?? "";
}

export function ThoughtsCard({ toast }: { toast: ToastApi }) {
  const { list, composer, edit, setEdit, load, createThought, openEdit, commit, remove, onComposerKey, onEditKey, editButtons, composing } =
    useThoughtsCard(toast);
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
