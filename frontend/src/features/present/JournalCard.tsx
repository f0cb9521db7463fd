// The journal card: today's journal page opened (again on a later visit, from the store, without a skeleton) and
// opened anew at midnight and for a new library; the open page is `JournalPageView`.
import { useCallback, useEffect, useRef, useState } from "react";
import { localDateOf } from "../../api/contract";
import { useLibraryState } from "../../api/libraryApi";
import { Button, Card, EmptyState, Skeleton, useDayKey, type ToastApi } from "../../components";
import { journalStore, openDay } from "./journalStore";
import { JournalPageView } from "./JournalPageView";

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

