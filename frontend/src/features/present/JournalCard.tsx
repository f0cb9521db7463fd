// The journal card: today's journal page with its saver, the rescue of input
// typed after midnight, the conflict banner, and the mood check-in of the page.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Loader2 } from "lucide-react";
import { localDateOf } from "../../api/contract";
import {
  getLibraryState,
  moodOf,
  registerDraftSource,
  useLibraryState,
  useStore,
} from "../../api/libraryApi";
import {
  Button,
  Card,
  EmotionChip,
  EmptyState,
  MoodIcon,
  RichTextEditor,
  Skeleton,
  useDayKey,
  type SaverState,
  type ToastApi,
} from "../../components";
import { createJournalBodySaver, type JournalBodySaver } from "./bodySaver";
import {
  dismissLateInput,
  journalEditorSlot,
  journalStore,
  markLateInputAppended,
  openDay,
  resolveConflict,
  retry,
  type JournalPage,
} from "./journalStore";
import type { EntrySummary } from "../../api/types";
import { MoodForm, useMoodsOfDay } from "./MoodForm";
import { appendTextToBody, formatFullDate, formatFullDay, formatTime, journalLength } from "./text";
import { ConflictVersions } from "./ConflictVersions";

/** An open page, with the text its editor started from and that text's revision. */
type OpenPage = { status: "open"; id: string; day: string; openedAt: number; revision: number; body: string };
type Opening = { status: "opening" } | { status: "error" } | OpenPage;

/**
 * The page the card opened last (kept in the journal store, which forgets it when the library is replaced): a later
 * visit on the same day shows it at once from the store, without a skeleton, while the page is opened again behind
 * it; only a page changed since (another window wrote it) is drawn again.
 */
function reopened(): Opening {
  const { opened, pages } = journalStore.getState();
  const held = opened ? pages[opened.id] : undefined;
  if (!opened || !held || opened.day !== localDateOf(Date.now())) return { status: "opening" };
  return { status: "open", ...opened, revision: held.saved.revision, body: heldBody(opened.id) };
}

/** The text an editor of the page starts from: its unsaved draft, else its saved body. */
function heldBody(id: string): string {
  const held = journalStore.getState().pages[id];
  return held ? (held.draft ?? held.saved.body) : "";
}

const IDLE_SAVER: SaverState = { status: "saved", dirty: false };

function useSaverState(saver: JournalBodySaver | null): SaverState {
  return useSyncExternalStore(
    (listener) => (saver ? saver.subscribe(listener) : () => undefined),
    () => (saver ? saver.getStatus() : IDLE_SAVER),
  );
}

export function JournalCard({ toast }: { toast: ToastApi }) {
  const dayKey = useDayKey();
  const { generation } = useLibraryState();
  const [opening, setOpening] = useState<Opening>(reopened);
  const [composing, setComposing] = useState(false);
  const openSeq = useRef(0);

  const open = useCallback(() => {
    const seq = ++openSeq.current;
    const now = Date.now();
    setOpening((o) => (o.status === "open" ? o : { status: "opening" }));
    openDay(now).then(
      (entry) => {
        if (seq !== openSeq.current) return;
        const day = localDateOf(now);
        const body = heldBody(entry.id);
        const next: OpenPage = { status: "open", id: entry.id, day, openedAt: now, revision: entry.revision, body };
        // The editor shown from the store stays while its text is still the page's, or while it holds unsaved
        // typing (no caret lost, nothing drawn twice); a page another window changed meanwhile is drawn again.
        const typing = journalStore.getState().pages[entry.id]?.draft != null;
        setOpening((o) => (o.status === "open" && o.id === entry.id && o.day === day && (o.body === body || typing) ? o : next));
      },
      () => {
        if (seq === openSeq.current) setOpening({ status: "error" });
      },
    );
  }, []);

  useEffect(() => {
    open();
  }, [open, generation]);

  const openDayKey = opening.status === "open" ? opening.day : null;
  useEffect(() => {
    if (openDayKey !== null && openDayKey !== dayKey && !composing) open();
  }, [dayKey, openDayKey, composing, open]);

  if (opening.status === "opening") {
    return (
      <Card as="section" className="tw-present-card tw-present-journal" aria-busy="true">
        <Skeleton width="40%" />
        <Skeleton lines={6} />
      </Card>
    );
  }
  if (opening.status === "error") {
    return (
      <Card as="section" className="tw-present-card tw-present-journal">
        <EmptyState
          tone="error"
          title="今天的日记没能打开"
          description="可能是暂时读不到数据，稍后再试一次。"
          action={<Button data-shortcut-fallback="journal" onClick={open}>重试</Button>}
        />
      </Card>
    );
  }
  return (
    <JournalPageView
      key={`${opening.id}:${generation}:${opening.revision}`}
      id={opening.id}
      day={opening.day}
      openedAt={opening.openedAt}
      dayKey={dayKey}
      toast={toast}
      onComposing={setComposing}
    />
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

function JournalPageView({ id, day, openedAt, dayKey, toast, onComposing }: PageViewProps) {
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

function JournalMoods({ journalId, day }: { journalId: string; day: string }) {
  const [moods] = useMoodsOfDay(day);
  const mine = useMemo(
    () =>
      moods.status === "ready"
        ? moods.items.filter((m) => m.parentId === journalId).sort((a, b) => a.occurredAt - b.occurredAt)
        : [],
    [moods, journalId],
  );
  return <MoodRows moods={mine} />;
}

/** The moods checked in on a journal page, as given (oldest first); nothing without any. */
export function MoodRows({ moods }: { moods: readonly EntrySummary[] }) {
  if (moods.length === 0) return null;
  return (
    <div className="tw-present-journal__mood-list">
      <h4>已记下的此时心情</h4>
      <ul className="tw-present-list">
        {moods.map((m) => (
          <li key={m.id} className="tw-present-mood-row">
            <MoodIcon mood={m.mood ?? 3} />
            <span>{moodOf(m.mood)?.label}</span>
            {emotionsOf(m).map((e) => (
              <EmotionChip key={e} emotion={e} />
            ))}
            <time className="tw-present-time">{formatTime(m.occurredAt)}</time>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function emotionsOf(m: { meta: Record<string, unknown> }): string[] {
  const list = m.meta?.emotions;
  return Array.isArray(list) ? list.filter((e): e is string => typeof e === "string") : [];
}

type OldPageState = "saved" | "saving" | "conflict" | "failed";

function oldPageState(page: JournalPage | undefined): OldPageState {
  if (!page) return "failed";
  if (page.status === "saved" && page.draft === null) return "saved";
  if (page.status === "saving") return "saving";
  if (page.status === "conflict") return "conflict";
  return "failed";
}

function LateInputBanner({ today, toast, onAppend }: { today: string; toast: ToastApi; onAppend: (text: string) => void }) {
  const late = useStore(journalStore, (s) => s.lateInput);
  const oldPage = useStore(journalStore, (s) => (late ? s.pages[late.journalId] : undefined));
  if (!late || late.toDay !== today) return null;
  const state = oldPageState(oldPage);
  if (late.text === null && state === "saved") return null;
  const date = formatFullDay(late.fromDay);
  const second = {
    saved: `${date}的日记已保存。`,
    saving: `${date}的日记在 0 点前写下的内容还在保存。`,
    failed: `${date}的日记还有 0 点前的修改没保存成功。`,
    conflict: `${date}的日记在另一个窗口里也改过了。要保留哪一份？`,
  }[state];
  const copy = async (text: string) => {
    try {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(text);
      toast.show({ tone: "success", title: "已复制", duration: 2000 });
    } catch {
      toast.show({ tone: "error", title: "没能复制", description: "请直接选中上面的文字复制。" });
    }
  };
  return (
    <div className="tw-present-banner tw-present-banner--late" role="status">
      <p className="tw-present-banner__title">
        {late.text !== null ? `过了 0 点后的输入没有写进${date}的日记。` : "午夜后的文字已放进今天的日记。"}
      </p>
      <p>{second}</p>
      {late.text !== null && <p className="tw-present-banner__text">{late.text}</p>}
      {state === "conflict" && oldPage && <ConflictVersions mine={oldPage.draft} theirs={oldPage.saved.body} />}
      <div className="tw-present-banner__actions">
        {state === "failed" && <Button onClick={() => void retry(late.journalId).catch(() => undefined)}>重试保存</Button>}
        {state === "conflict" && (
          <>
            <Button onClick={() => void resolveConflict(late.journalId, "local").catch(() => undefined)}>保留昨天写的</Button>
            <Button onClick={() => void resolveConflict(late.journalId, "remote").catch(() => undefined)}>用昨天的另一份</Button>
          </>
        )}
        {late.text !== null && (
          <>
            <Button variant="primary" onClick={() => onAppend(late.text!)}>放进今天的日记</Button>
            <Button onClick={() => void copy(late.text!)}>复制</Button>
          </>
        )}
        {state === "saved" && <Button variant="plain" onClick={dismissLateInput}>知道了</Button>}
      </div>
    </div>
  );
}
