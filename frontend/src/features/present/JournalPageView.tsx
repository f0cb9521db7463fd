// Today's journal page in the journal card: the editor with its saver, the save status, the conflict banner, the
// rescue of input typed after midnight (`LateInputBanner`) and the mood check-in of the page.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Loader2 } from "lucide-react";
import { getLibraryState, registerDraftSource, useStore } from "../../api/libraryApi";
import { Button, Card, RichTextEditor, type SaverState, type ToastApi } from "../../components";
import { createJournalBodySaver, type JournalBodySaver } from "./bodySaver";
import { journalEditorSlot, journalStore, markLateInputAppended, retry } from "./journalStore";
import { MoodForm } from "./MoodForm";
import { appendTextToBody, formatFullDate, journalLength } from "./text";
import { ConflictVersions } from "./ConflictVersions";
import { LateInputBanner } from "./LateInputBanner";
import { JournalMoods } from "./JournalMoods";

const IDLE_SAVER: SaverState = { status: "saved", dirty: false };

function useSaverState(saver: JournalBodySaver | null): SaverState {
  return useSyncExternalStore(
    (listener) => (saver ? saver.subscribe(listener) : () => undefined),
    () => (saver ? saver.getStatus() : IDLE_SAVER),
  );
}

interface PageViewProps {
  id: string;
  day: string;
  openedAt: number;
  dayKey: string;
  toast: ToastApi;
  onComposing: (on: boolean) => void;
}

export function JournalPageView({ id, day, openedAt, dayKey, toast, onComposing }: PageViewProps) {
  const page = useStore(journalStore, (s) => s.pages[id]);
  const [saver] = useState(() => createJournalBodySaver(id, day));
  const saverState = useSaverState(saver);
  const [counter, setCounter] = useState(0);
  const [initialBody, setInitialBody] = useState(() => saver.latestBody());
  const [length, setLength] = useState(() => journalLength(saver.latestBody()));
  const [refused, setRefused] = useState(false);
  const composing = useRef(false);
  const [composingNow, setComposingNow] = useState(false);

  const remount = (body: string) => {
    setInitialBody(body);
    setCounter((c) => c + 1);
    setLength(journalLength(body));
  };

  // A draft source for export and restore, a flush when the window unloads, and a last flush on leaving.
  useEffect(() => {
    const generation = getLibraryState().generation;
    const unregister = registerDraftSource({
      flush: () => saver.flush(),
      draft: () => (saver.hasPending() ? "日记草稿" : null),
    });
    const onUnload = () => void saver.flush().catch(() => undefined);
    window.addEventListener("beforeunload", onUnload);
    return () => {
      unregister();
      window.removeEventListener("beforeunload", onUnload);
      if (getLibraryState().generation === generation) saver.flush().catch(() => undefined);
      else saver.cancel();
    };
  }, [saver]);

  const dayEnded = dayKey !== day && !composingNow;
  const readOnly = dayEnded || refused;

  const onChange = (json: string) => {
    if (composing.current) return;
    if (saver.schedule(json)) setLength(journalLength(json));
    else setRefused(true);
  };

  const status = page?.status;
  const busy = saverState.status === "saving" || status === "saving";
  const statusView =
    status === "conflict" ? (
      <span className="tw-present-status tw-present-status--conflict">有冲突</span>
    ) : busy ? (
      <span className="tw-present-status" role="status">
        <Loader2 className="tw-spin" size={14} aria-hidden="true" /> 保存中
      </span>
    ) : status === "error" || saverState.status === "error" ? (
      <span className="tw-present-status tw-present-status--error">
        没能保存
        <Button
          variant="plain"
          onClick={() => {
            saver.cancel();
            retry(id).catch(() => undefined);
          }}
        >
          重试
        </Button>
      </span>
    ) : (
      <span className="tw-present-status">已保存</span>
    );

  return (
    <Card as="section" className="tw-present-card tw-present-journal" aria-labelledby="present-journal-title">
      <header className="tw-present-journal__head">
        <p className="tw-present-journal__date">{formatFullDate(openedAt)}</p>
        <div className="tw-present-journal__title-row">
          <h2 id="present-journal-title">今日日记</h2>
          <span className="tw-present-journal__length">{length} 字</span>
          {statusView}
        </div>
      </header>
      <LateInputBanner
        today={dayKey}
        toast={toast}
        onAppend={(text) => {
          const body = appendTextToBody(saver.latestBody(), text);
          if (saver.schedule(body)) {
            remount(body);
            markLateInputAppended();
          }
        }}
      />
      {status === "conflict" && (
        <div className="tw-present-banner" role="alert">
          <p>这篇日记在另一个窗口里也改过了。要保留哪一份？</p>
          <ConflictVersions mine={saver.latestBody()} theirs={page?.saved.body ?? null} />
          <div className="tw-present-banner__actions">
            <Button variant="primary" onClick={() => void saver.keepLocal().catch(() => undefined)}>保留我刚写的</Button>
            <Button
              onClick={() =>
                void saver
                  .takeRemote()
                  .then(() => remount(saver.latestBody()))
                  .catch(() => undefined)
              }
            >
              用另一份
            </Button>
          </div>
        </div>
      )}
      {refused ? (
        <p className="tw-present-note-line" role="status">已经过了 0 点：刚才的输入没有写入这篇日记。打开今天的日记后，可以在那里找回这段文字…</p>
      ) : dayEnded ? (
        <p className="tw-present-note-line" role="status">已经是新的一天了，正在打开今天的日记…</p>
      ) : null}
      <RichTextEditor
        docKey={`${id}:${counter}`}
        hold={{ slot: journalEditorSlot, key: `${id}:${getLibraryState().generation}` }}
        defaultValue={initialBody}
        onChange={onChange}
        onCompositionStart={() => {
          composing.current = true;
          setComposingNow(true);
          onComposing(true);
        }}
        onCompositionEnd={(result) => {
          composing.current = false;
          setComposingNow(false);
          onComposing(false);
          if (result) onChange(result.json);
        }}
        placeholder="今天过得怎么样？从一件小事写起。"
        ariaLabel="今日日记正文"
        shortcutFocus="journal"
        readOnly={readOnly}
        minHeight={280}
      />
      <section className="tw-present-journal__moods" aria-labelledby="present-journal-moods">
        <h3 id="present-journal-moods">此时心情</h3>
        <MoodForm formKey={`journal:${id}`} parentId={id} toast={toast} />
        <JournalMoods journalId={id} day={day} />
      </section>
    </Card>
  );
}
