// The replies ("回信 / 感想") under an opened letter: read only while the
// letter is opened and its content may show in the visibility version the
// section started with; a new reply and each edit live in route drafts.
import { useCallback, useEffect, useRef, useState } from "react";
import { Pencil } from "lucide-react";
import {
  canShowLetterContent,
  lastRouteDraftKey,
  letterReplyIds,
  readEntry,
  updateEntry,
  useClearOnSaved,
  useRouteDraft,
  type UserError,
} from "../../api/libraryApi";
import type { Entry } from "../../api/types";
import { Button, Card, EmptyState, Skeleton, TextArea, useOptionalToast } from "../../components";
import type { LetterSession } from "./letterSession";
import { formatFutureDate } from "./letterView";

type Replies = { state: "loading" } | { state: "failed" } | { state: "ready"; items: Entry[] };

export function LetterReplies({ session, letter, visibilityVersion }: { session: LetterSession; letter: Entry; visibilityVersion: number }) {
  const toast = useOptionalToast();
  const [replies, setReplies] = useState<Replies>({ state: "loading" });
  const sequence = useRef(0);
  const startVersion = useRef(visibilityVersion);
  const ids = letterReplyIds(letter).join(",");

  const mayApply = useCallback(() => {
    const s = session.letter.store.getState();
    return s.letter.phase === "opened" && canShowLetterContent(s.letter.entry) && s.visibilityVersion === startVersion.current;
  }, [session]);

  const load = useCallback(async () => {
    if (!mayApply()) return;
    const read = ++sequence.current;
    setReplies((r) => (r.state === "ready" ? r : { state: "loading" }));
    try {
      const found = await Promise.all((ids ? ids.split(",") : []).map((rid) => readEntry(rid)));
      if (read !== sequence.current || !mayApply()) return;
      const items = found
        .filter((e) => e.kind === "reflection" && e.parentId === letter.id && e.deletedAt == null)
        .sort((a, b) => a.createdAt - b.createdAt || (a.id < b.id ? -1 : 1));
      setReplies({ state: "ready", items });
    } catch {
      if (read === sequence.current && mayApply()) setReplies({ state: "failed" });
    }
  }, [ids, letter.id, mayApply]);

  useEffect(() => {
    void load();
  }, [load]);

  const draft = useRouteDraft<string>(`letter-new-reply:${letter.id}`, "回信草稿", { entryId: letter.id });
  const save = async () => {
    const body = draft.value?.trim();
    if (!body || draft.saving) return;
    try {
      await draft.submit((value, requestId) => session.letter.newReply(value.trim(), requestId).run());
    } catch (error) {
      if ((error as Error).message === "nothing to save") return;
      toast?.show({ tone: "error", title: "回信没能保存", description: "内容还在，再试一次就好。" });
    }
  };

  const hasReplies = replies.state === "ready" && replies.items.length > 0;
  return (
    <section className="tw-future-replies" aria-labelledby="letter-replies-title">
      <h2 id="letter-replies-title" className="tw-future__heading">回信 / 感想</h2>
      {replies.state === "loading" && <Skeleton lines={2} />}
      {replies.state === "failed" && (
        <EmptyState tone="error" title="回信没能读出来" description="稍后再试一次。" action={<Button onClick={() => void load()}>重试</Button>} />
      )}
      {replies.state === "ready" && (
        <ul className="tw-future-replylist">
          {replies.items.map((reply) => (
            <li key={reply.id}>
              <ReplyItem letterId={letter.id} reply={reply} session={session} onSaved={(saved) => setReplies((r) => (r.state === "ready" ? { ...r, items: r.items.map((x) => (x.id === saved.id ? saved : x)) } : r))} onCleared={() => void load()} />
            </li>
          ))}
        </ul>
      )}
      <Card className="tw-future-newreply">
        <TextArea
          aria-label="写一段回信"
          placeholder={hasReplies ? "还想再说点什么？" : "读完了，想对写信时的自己说些什么？"}
          rows={4}
          maxLength={4000}
          value={draft.value ?? ""}
          disabled={draft.saving}
          onChange={(event) => draft.change(event.target.value === "" ? undefined : event.target.value)}
        />
        <div className="tw-future-newreply__actions">
          <Button variant="primary" onClick={() => void save()} disabled={!draft.value?.trim()} loading={draft.saving}>
            保存回信
          </Button>
        </div>
      </Card>
    </section>
  );
}

function ReplyItem({
  letterId,
  reply,
  session,
  onSaved,
  onCleared,
}: {
  letterId: string;
  reply: Entry;
  session: LetterSession;
  onSaved: (reply: Entry) => void;
  onCleared: () => void;
}) {
  const toast = useOptionalToast();
  const key = `letter-edit-reply:${letterId}:${reply.id}`;
  const draft = useRouteDraft<string>(key, "回信修改草稿", { entryId: reply.id });
  const [editing, setEditing] = useState(() => lastRouteDraftKey(`letter-edit-reply:${letterId}:`) === key);
  const editButton = useRef<HTMLButtonElement>(null);
  useClearOnSaved(draft, () => {
    onCleared();
    requestAnimationFrame(() => editButton.current?.focus());
  });

  const close = () => {
    draft.change(undefined);
    setEditing(false);
    requestAnimationFrame(() => editButton.current?.focus());
  };
  const save = async () => {
    const text = draft.value;
    if (text === undefined || text === reply.body) return close();
    if (!text.trim() || draft.saving) return;
    try {
      const saved = await draft.submit((value) => updateEntry(reply.id, reply.revision, { body: value }));
      onSaved(saved);
      setEditing(false);
    } catch (error) {
      if ((error as Error).message === "nothing to save") return;
      if ((error as UserError).code === "SEALED") void session.letter.refresh().catch(() => undefined);
      toast?.show({ tone: "error", title: "修改没能保存" });
    }
  };

  return (
    <Card className="tw-future-reply">
      {editing ? (
        <>
          <TextArea
            aria-label="编辑回信"
            rows={4}
            maxLength={4000}
            autoFocus
            value={draft.value ?? reply.body}
            disabled={draft.saving}
            onChange={(event) => draft.change(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Escape") {
                event.preventDefault();
                close();
              }
            }}
          />
          <div className="tw-future-newreply__actions">
            <Button onClick={close} disabled={draft.saving}>取消</Button>
            <Button variant="primary" onClick={() => void save()} loading={draft.saving}>保存</Button>
          </div>
        </>
      ) : (
        <>
          <p className="tw-future-reply__text">{reply.body}</p>
          <div className="tw-future-reply__foot">
            <span className="tw-future-muted">{formatFutureDate(reply.createdAt)}</span>
            <Button ref={editButton} variant="plain" icon={Pencil} onClick={() => setEditing(true)}>
              编辑这段回信
            </Button>
          </div>
        </>
      )}
    </Card>
  );
}
