// The journal page of another day, opened from a search hit or a timeline row: read it, write on in it (saved
// 700 ms after the last change, as today's page is) and see the moods checked in on it.
import { useEffect, useMemo, useState } from "react";
import { Navigate, useNavigate } from "react-router";
import { localDateOf } from "../../api/contract";
import { Button, Card, EmptyState, PageFrame, RichTextEditor, Skeleton, createDebouncedSaver } from "../../components";
import { listEntries, readEntry, registerDraftSource, useStore } from "../../api/libraryApi";
import type { Entry, EntrySummary } from "../../api/types";
import { holdPage, journalStore, save } from "./journalStore";
import { MoodRows } from "./JournalMoods";
import { formatFullDay } from "./text";

type Opened = { status: "loading" } | { status: "missing" } | { status: "error" } | { status: "open"; entry: Entry; moods: EntrySummary[] };

/** The journal page of `day`, read once per day and attempt. */
function useDayPage(day: string, attempt: number): Opened {
  const [opened, setOpened] = useState<Opened>({ status: "loading" });
  useEffect(() => {
    let stale = false;
    setOpened({ status: "loading" });
    (async () => {
      const found = await listEntries({ kinds: ["journal"], localDate: day, limit: 1 });
      const first = found.items[0];
      if (!first) return { status: "missing" } as const;
      const [entry, moods] = await Promise.all([
        readEntry(first.id),
        listEntries({ kinds: ["mood"], parentId: first.id, order: "asc", limit: 200 }),
      ]);
      holdPage(entry);
      return { status: "open", entry, moods: moods.items } as const;
    })().then(
      (next) => !stale && setOpened(next),
      () => !stale && setOpened({ status: "error" }),
    );
    return () => {
      stale = true;
    };
  }, [day, attempt]);
  return opened;
}

function DayEditor({ entry, moods }: { entry: Entry; moods: EntrySummary[] }) {
  const id = entry.id;
  const saver = useMemo(() => createDebouncedSaver<{ body: string }>((fields) => save(id, fields.body ?? ""), 700), [id]);
  const status = useStore(journalStore, (s) => s.pages[id]?.status ?? "saved");
  const pending = useStore(saver.store, (s) => s.dirty || s.status === "saving");
  useEffect(() => {
    const unregister = registerDraftSource({ flush: () => saver.flush(), draft: () => (saver.hasPending() ? "日记草稿" : null) });
    return () => {
      unregister();
      saver.flush().catch(() => undefined);
    };
  }, [saver]);
  const initial = journalStore.getState().pages[id]?.draft ?? entry.body;
  const shown = pending || status === "saving" ? "保存中" : status === "saved" ? "已保存" : status === "conflict" ? "在别处改过了" : "没能保存";
  return (
    <Card className="tw-present-journal">
      <span className="tw-present-status" role="status">{shown}</span>
      <RichTextEditor docKey={id} defaultValue={initial} onChange={(json: string) => saver.schedule({ body: json })}
        placeholder="这一天过得怎么样？" ariaLabel="日记正文" minHeight={280} />
      <MoodRows moods={moods} />
    </Card>
  );
}

export function JournalDayPage({ day }: { day: string }) {
  const navigate = useNavigate();
  const [attempt, setAttempt] = useState(0);
  const opened = useDayPage(day, attempt);
  if (day === localDateOf()) return <Navigate to="/present" replace />;
  let body;
  if (opened.status === "loading") body = <Card><Skeleton lines={6} /></Card>;
  else if (opened.status === "missing") body = <EmptyState title="这一天没有日记" description="那天没有写下日记。" />;
  else if (opened.status === "error") {
    body = <EmptyState tone="error" title="这篇日记没能打开" description="可能是暂时读不到数据，稍后再试一次。"
      action={<Button onClick={() => setAttempt((n) => n + 1)}>重试</Button>} />;
  } else body = <DayEditor entry={opened.entry} moods={opened.moods} />;
  return (
    <PageFrame title={`${formatFullDay(day)}的日记`} width="wide"
      actions={<Button variant="plain" onClick={() => navigate("/present")}>回到今天</Button>}>
      {body}
    </PageFrame>
  );
}
