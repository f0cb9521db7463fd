// The faces of one letter: the draft editor with its save status, the sealed card with its countdown, the
// envelope waiting to be opened and the opened letter with its replies.
import { useEffect, useMemo, useState } from "react";
import { Lock, Mail } from "lucide-react";
import { letterRichBody } from "../../api/libraryApi";
import type { Entry } from "../../api/types";
import { Button, Card, Icon, RichTextEditor, TextInput } from "../../components";
import { type LetterSession } from "./letterSession";
import { formatFutureDate, frameOf, letterCountdown, letterTitle, type LetterView } from "./letterView";
import { LetterReplies } from "./LetterReplies";

const STATUS_TEXT = { saving: "保存中", conflict: "有冲突", error: "没能保存", saved: "已保存" } as const;

export function DraftEditor({
  session,
  entry,
  conflict,
  status,
  editorKey,
}: {
  session: LetterSession;
  entry: Entry;
  conflict: boolean;
  status: keyof typeof STATUS_TEXT;
  editorKey: string;
}) {
  void entry;
  const body = useMemo(() => session.getDisplayBody(), [session, editorKey]); // the editor starts from this
  return (
    <Card className="tw-future-draft">
      <TextInput
        size="lg"
        aria-label="信的标题"
        placeholder="致一年后的自己"
        maxLength={80}
        value={session.getDisplayTitle()}
        onChange={(event) => session.schedule({ title: event.target.value })}
      />
      <div className="tw-future-draft__status" role="status">
        <span>{STATUS_TEXT[status]}</span>
        {status === "error" && (
          <Button variant="plain" onClick={() => void session.retry().catch(() => undefined)}>
            重试
          </Button>
        )}
      </div>
      {conflict && (
        <div className="tw-future-banner tw-future-banner--warn" role="alert">
          <span>这封信在另一个窗口里也改过了。要保留哪一份？</span>
          <span className="tw-future-banner__actions">
            <Button onClick={() => void session.keepLocal().catch(() => undefined)}>保留我刚写的</Button>
            <Button onClick={() => session.takeRemote()}>用另一份</Button>
          </span>
        </div>
      )}
      <RichTextEditor
        docKey={editorKey}
        defaultValue={body}
        ariaLabel="信的正文"
        placeholder="想对那时的自己说些什么？"
        minHeight={320}
        onChange={(json) => session.schedule({ body: json })}
      />
      <p className="tw-future-muted">草稿可以随时回来续写。封存之后，正文和开信日期都不能再修改。</p>
    </Card>
  );
}

export function SealedCard({ view, now, checking, onRecheck }: { view: LetterView; now: number; checking: boolean; onRecheck: () => void }) {
  const frame = frameOf(view);
  return (
    <Card className="tw-future-sealed">
      <span className="tw-future-sealed__icon"><Icon icon={Lock} size={28} /></span>
      <h2 className="tw-future-sealed__title">{letterTitle(frame.title)}</h2>
      {view.phase === "verifying" ? (
        <>
          <p>正在确认这封信的状态…</p>
          <Button onClick={onRecheck} loading={checking}>重新检查</Button>
        </>
      ) : frame.unlockAt == null ? (
        <p>这封信已封存。</p>
      ) : (
        <>
          <p className="tw-future-sealed__countdown">{letterCountdown(frame.unlockAt, now)}</p>
          <p className="tw-future-muted">{formatFutureDate(frame.unlockAt)} 0 点开启。在那之前，它只属于未来。</p>
        </>
      )}
    </Card>
  );
}

/** The envelope of an openable letter; when the letter leaves that phase the card blurs out once. */
export function AvailableCard({ view }: { view: LetterView<Entry> }) {
  const [shown, setShown] = useState<Entry | null>(view.phase === "available" ? view.entry : null);
  const leaving = view.phase !== "available" && shown !== null;
  useEffect(() => {
    if (view.phase === "available") setShown(view.entry);
  }, [view]);
  const entry = view.phase === "available" ? view.entry : shown;
  if (!entry) return null;
  return (
    <Card
      className={leaving ? "tw-future-envelope tw-future-envelope--leaving" : "tw-future-envelope"}
      aria-hidden={leaving || undefined}
      onAnimationEnd={() => leaving && setShown(null)}
    >
      <span className="tw-future-sealed__icon"><Icon icon={Mail} size={28} /></span>
      <h2 className="tw-future-sealed__title">{letterTitle(entry.title)}</h2>
      <p className="tw-future-sealed__countdown">到开信的日子了</p>
      {entry.unlockAt != null && <p className="tw-future-muted">这封信等到了 {formatFutureDate(entry.unlockAt)}。准备好了，就拆开它。</p>}
    </Card>
  );
}

export function OpenedLetter({ entry, unveil, session, visibilityVersion }: { entry: Entry; unveil: boolean; session: LetterSession; visibilityVersion: number }) {
  const rich = letterRichBody(entry);
  return (
    <>
      <article className={unveil ? "tw-future-opened tw-future-opened--unveil" : "tw-future-opened"} aria-label="原信">
        <Card>
          <h2 className="tw-future-sealed__title">{letterTitle(entry.title)}</h2>
          <p className="tw-future-muted">
            写于 {formatFutureDate(entry.createdAt)}
            {entry.openedAt != null && ` · 拆开于 ${formatFutureDate(entry.openedAt)}`}
          </p>
          <RichTextEditor readOnly toolbar={false} value={rich.body} docKey={`${entry.id}:${entry.revision}`} ariaLabel="信的正文" minHeight={48} />
        </Card>
      </article>
      <LetterReplies key={visibilityVersion} session={session} letter={entry} visibilityVersion={visibilityVersion} />
    </>
  );
}
