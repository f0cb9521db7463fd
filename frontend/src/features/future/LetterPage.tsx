// One letter to the future: the draft with its autosave, the seal sheet, the
// sealed card with its countdown, the envelope waiting to be opened, and the
// opened letter with its replies. Content shows only while the letter store
// holds a confirmed fresh read of it.
import { useEffect, useMemo, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router";
import { ArrowLeft, Lock, MailOpen, Stamp } from "lucide-react";
import { canShowLetterContent, useLibraryState, useSealEpoch, useStore } from "../../api/libraryApi";
import type { Entry } from "../../api/types";
import {
  Button,
  Card,
  EmptyState,
  PageFrame,
  Sheet,
  Skeleton,
  TextInput,
  useDayKey,
  useOptionalToast,
} from "../../components";
import { letterSession, type LetterSession } from "./letterSession";
import { PHASE_SUBTITLE, frameOf, letterTitle, tomorrowOf, type LetterView } from "./letterView";
import { useSealFlow } from "./sealFlow";
import { AvailableCard, DraftEditor, OpenedLetter, SealedCard } from "./LetterCards";

/** The current time, read again every second. */
function useSecondNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

export function LetterPage() {
  const id = decodeURIComponent(useParams().id ?? "");
  const { generation } = useLibraryState();
  const session = useMemo(() => letterSession(id), [id, generation]);
  return <LetterScreen key={`${id}:${generation}`} session={session} />;
}

function LetterScreen({ session }: { session: LetterSession }) {
  const navigate = useNavigate();
  const toast = useOptionalToast();
  const { letter: stored, visibilityVersion } = useStore(session.letter.store, (s) => s);
  const sessionState = useStore(session.state, (s) => s);
  const saverState = useStore(session.saver.store, (s) => s);
  const epoch = useSealEpoch();
  const day = useDayKey();
  // The ticking state only re-renders the page; what may show is judged at the real present.
  const tick = useSecondNow();
  const now = Math.max(tick, Date.now());
  const seal = useSealFlow(session, toast);
  const [opening, setOpening] = useState(false);
  const [openedIn, setOpenedIn] = useState<number | null>(null);

  const revalidate = useRef(() => void session.revalidate().catch(() => undefined));
  revalidate.current = () => void session.revalidate().catch(() => undefined);

  // Entering reads the letter again; leaving hides its content and saves what is typed.
  useEffect(() => {
    session.enter();
    revalidate.current();
    return () => void session.leave();
  }, [session]);

  useEffect(() => {
    const onFocus = () => revalidate.current();
    const onVisible = () => document.visibilityState === "visible" && revalidate.current();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, []);

  const firstDay = useRef(day);
  useEffect(() => {
    if (day !== firstDay.current) revalidate.current();
    firstDay.current = day;
  }, [day]);

  // A view with content that may not show now is drawn as being checked.
  const view: LetterView<Entry> =
    "entry" in stored && !canShowLetterContent(stored.entry, now) ? { phase: "verifying", ...frameOf(stored) } : stored;
  const unlockAt = frameOf(stored).unlockAt;

  const firstEpoch = useRef(epoch);
  useEffect(() => {
    if (epoch === firstEpoch.current) return;
    firstEpoch.current = epoch;
    const s = session.letter.store.getState().letter;
    const unconfirmed = "entry" in s ? !canShowLetterContent(s.entry) : s.phase === "verifying";
    const due = s.phase === "sealed" && s.unlockAt != null && s.unlockAt <= Date.now();
    if (unconfirmed || due) revalidate.current();
  }, [epoch, session]);

  // The moment the clock crosses the unlock time, the letter is read again.
  const lastNow = useRef(tick);
  useEffect(() => {
    if (unlockAt != null && lastNow.current < unlockAt && tick >= unlockAt) revalidate.current();
    lastNow.current = tick;
  }, [tick, unlockAt]);

  useEffect(() => {
    document.title = `${view.phase === "draft" ? "写给未来的信" : letterTitle(frameOf(view).title)} · Tarnwick`;
  }, [view]);

  const back = (
    <Button variant="plain" icon={ArrowLeft} onClick={() => navigate("/future")}>
      回到未来
    </Button>
  );

  const openLetter = async () => {
    setOpening(true);
    try {
      await session.letter.open();
      setOpenedIn(session.letter.store.getState().visibilityVersion);
    } catch (error) {
      if ((error as { code?: string }).code === "SEALED") toast?.show({ tone: "error", title: "还没到开信的时候" });
      else toast?.show({ tone: "error", title: "信没能拆开", description: "稍后再试一次。" });
    } finally {
      setOpening(false);
    }
  };

  if (view.phase === "loading") {
    return (
      <PageFrame title="写给未来的信" leading={back}>
        <Card><Skeleton lines={6} /></Card>
      </PageFrame>
    );
  }
  if (view.phase === "unavailable") {
    return (
      <PageFrame title="写给未来的信" leading={back}>
        <EmptyState
          tone="error"
          title="这封信没能打开"
          description="它可能已经被删除，或者暂时读不到。"
          action={<Button onClick={() => revalidate.current()}>重试</Button>}
        />
      </PageFrame>
    );
  }

  const title = view.phase === "draft" ? "写给未来的信" : letterTitle(frameOf(view).title);
  let actions = null;
  if (view.phase === "draft") {
    actions = (
      <Button variant="primary" icon={Stamp} onClick={() => seal.openSheet()}>
        封存
      </Button>
    );
  } else if (view.phase === "available") {
    actions = (
      <Button variant="primary" icon={MailOpen} loading={opening} onClick={() => void openLetter()}>
        拆开这封信
      </Button>
    );
  }

  return (
    <PageFrame title={title} subtitle={PHASE_SUBTITLE[view.phase]} leading={back} actions={actions}>
      <div className="tw-future-letterpage">
        {view.phase === "draft" && (
          <DraftEditor session={session} entry={view.entry} conflict={sessionState.conflict} status={sessionState.conflict ? "conflict" : saverState.status} editorKey={`${sessionState.epoch}:${visibilityVersion}`} />
        )}
        {(view.phase === "sealed" || view.phase === "verifying") && (
          <SealedCard view={view} now={now} checking={seal.state.checking} onRecheck={() => void seal.recheck()} />
        )}
        <AvailableCard view={view} />
        {view.phase === "opened" && <OpenedLetter entry={view.entry} unveil={openedIn === visibilityVersion} session={session} visibilityVersion={visibilityVersion} />}
      </div>
      <Sheet
        open={seal.state.open}
        onClose={seal.closeSheet}
        title="封存这封信"
        description="封存之后，正文和开信日期都会锁定，不能再修改，也不能提前拆开。"
        footer={
          <>
            <Button onClick={seal.closeSheet} disabled={seal.state.busy}>再想想</Button>
            <Button variant="primary" icon={Lock} loading={seal.state.busy} onClick={() => void seal.confirm()}>
              确认封存
            </Button>
          </>
        }
      >
        <TextInput
          type="date"
          label="开信日期"
          min={tomorrowOf(now)}
          value={seal.state.day}
          data-autofocus=""
          hint="开信日期最早为明天。那天本地时间 0 点，这封信会解封。"
          error={seal.state.error ?? undefined}
          onChange={(event) => seal.setDay(event.target.value)}
        />
      </Sheet>
    </PageFrame>
  );
}
