// The future overview: dreams with their goals beside the letters to the future.
import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { ChevronRight, Lock, Mail, MailOpen, PenLine, Plus, Sparkles, SquarePen, Target } from "lucide-react";
import {
  createEntry,
  entrySummaryText,
  readEntry,
  useClearOnSaved,
  useLetterVisibilityRefresh,
  useNow,
  useRouteDraft,
  useSealEpoch,
  useStore,
  newRequestId,
} from "../../api/libraryApi";
import type { Entry, EntrySummary } from "../../api/types";
import { Button, Card, DimensionBadge, EmptyState, Icon, PageFrame, Skeleton, TagChip, TextInput, isComposingKey, useDayKey, useOptionalToast } from "../../components";
import { DreamSheet } from "./DreamSheet";
import { createGoal, futureStore, loadFuture } from "./futureStore";
import { ProgressBar } from "./ProgressBar";
import { PHASE_LABEL, letterCaption, letterTitle, letterViewOf, type LetterView } from "./letterView";
import { STARTED_BLANK_META, markNewLetter, thisDeviceBlankMark } from "./letterSession";

const goalTitle = (g: EntrySummary) => g.title.trim() || "未命名的目标";
const dreamTitle = (d: EntrySummary) => d.title.trim() || "未命名的梦想";

export function FutureOverview() {
  const navigate = useNavigate();
  const toast = useOptionalToast();
  const { data, failed } = useStore(futureStore, (s) => s);
  const epoch = useSealEpoch();
  const day = useDayKey();
  const [sheet, setSheet] = useState<{ dream: Entry | null } | null>(null);
  useLetterVisibilityRefresh();

  useEffect(() => {
    void loadFuture();
  }, [day, epoch]);
  useEffect(() => {
    const onFocus = () => void loadFuture();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, []);
  useEffect(() => {
    document.title = "未来 · Tarnwick";
  }, []);

  const current = data && data.epoch === epoch ? data : null;

  const editDream = async (dream: EntrySummary) => {
    try {
      setSheet({ dream: await readEntry(dream.id) });
    } catch {
      toast?.show({ tone: "error", title: "这个梦想没能打开" });
    }
  };

  let dreamsColumn;
  if (!current && failed) {
    dreamsColumn = (
      <EmptyState
        tone="error"
        title="未来的内容没能读出来"
        description="稍后再试一次。"
        action={<Button onClick={() => void loadFuture()}>重试</Button>}
      />
    );
  } else if (!current) {
    dreamsColumn = (
      <>
        <Card><Skeleton lines={5} /></Card>
        <Card><Skeleton lines={4} /></Card>
      </>
    );
  } else if (current.dreams.length === 0 && current.looseGoals.length === 0) {
    dreamsColumn = (
      <EmptyState
        icon={Sparkles}
        dimension="future"
        title="还没有梦想"
        description="写下一个想去的地方，或者一个想成为的人。再大也没关系。"
      />
    );
  } else {
    dreamsColumn = (
      <>
        {current.dreams.map((dream) => (
          <DreamCard key={dream.id} dream={dream} goals={current.goalsByDream[dream.id] ?? []} onEdit={() => void editDream(dream)} />
        ))}
        {current.looseGoals.length > 0 && (
          <Card as="section" className="tw-future-dream" aria-label="其他目标">
            <div className="tw-future-dream__head">
              <TagChip>未归入梦想的目标</TagChip>
            </div>
            <h3 className="tw-future-dream__title">其他目标</h3>
            <GoalList goals={current.looseGoals} />
          </Card>
        )}
      </>
    );
  }

  return (
    <PageFrame
      title="未来"
      subtitle="梦想、目标，和写给未来的信"
      leading={<DimensionBadge dimension="future" />}
      width="wide"
      actions={
        <Button variant="primary" icon={Plus} onClick={() => setSheet({ dream: null })}>
          写下梦想
        </Button>
      }
    >
      <div className="tw-future">
        <section className="tw-future__dreams" aria-labelledby="future-dreams-title">
          <h2 id="future-dreams-title" className="tw-future__heading">梦想与目标</h2>
          {dreamsColumn}
        </section>
        <section className="tw-future__letters" aria-labelledby="future-letters-title">
          <LettersColumn letters={current?.letters ?? null} failed={!current && failed} onOpen={(id) => navigate(`/future/letters/${encodeURIComponent(id)}`)} />
        </section>
      </div>
      <DreamSheet
        key={sheet?.dream?.id ?? "new"}
        dream={sheet?.dream ?? null}
        open={sheet !== null}
        onClose={() => setSheet(null)}
      />
    </PageFrame>
  );
}

function DreamCard({ dream, goals, onEdit }: { dream: EntrySummary; goals: EntrySummary[]; onEdit: () => void }) {
  const title = dreamTitle(dream);
  const summary = entrySummaryText(dream);
  return (
    <Card as="article" className="tw-future-dream" aria-label={`梦想：${title}`}>
      <div className="tw-future-dream__head">
        <TagChip tone="future">梦想</TagChip>
        <Button variant="plain" icon={SquarePen} aria-label={`编辑梦想：${title}`} onClick={onEdit} />
      </div>
      <h3 className="tw-future-dream__title">{title}</h3>
      {summary && <p className="tw-future-dream__summary">{summary}</p>}
      {goals.length > 0 ? <GoalList goals={goals} /> : <p className="tw-future-muted">还没有目标。把它拆成一个能开始的小目标吧。</p>}
      <NewGoal dreamId={dream.id} />
    </Card>
  );
}

function GoalList({ goals }: { goals: EntrySummary[] }) {
  const navigate = useNavigate();
  return (
    <ul className="tw-future-goals">
      {goals.map((goal) => {
        const p = goal.progress;
        const steps = p != null && p.total > 0;
        return (
          <li key={goal.id}>
            <button type="button" className="tw-future-goal" onClick={() => navigate(`/future/goals/${encodeURIComponent(goal.id)}`)}>
              <Icon icon={Target} size={16} className="tw-future-goal__icon" />
              <span className="tw-future-goal__title">{goalTitle(goal)}</span>
              {steps && <ProgressBar compact done={p.done} total={p.total} />}
              {goal.status === "done" ? (
                <TagChip tone="present">已完成</TagChip>
              ) : (
                steps && <span className="tw-future-goal__count">{p.done}/{p.total}</span>
              )}
              <Icon icon={ChevronRight} size={16} />
            </button>
          </li>
        );
      })}
    </ul>
  );
}

function NewGoal({ dreamId }: { dreamId: string }) {
  const toast = useOptionalToast();
  const draft = useRouteDraft<string>(`dream-new-goal:${dreamId}`, "新目标草稿", { entryId: dreamId });
  const [open, setOpen] = useState(false);
  useClearOnSaved(draft, () => void loadFuture());
  const shown = open || draft.value !== undefined;

  const cancel = () => {
    if (draft.saving) return;
    draft.change(undefined);
    setOpen(false);
  };
  const add = async () => {
    if (!draft.value?.trim() || draft.saving) return;
    try {
      await draft.submit((title, requestId) => createGoal(dreamId, title.trim(), requestId));
      setOpen(false);
    } catch (error) {
      if ((error as Error).message === "nothing to save") return;
      toast?.show({ tone: "error", title: "目标没能添加", description: "再试一次就好。" });
    }
  };

  if (!shown) {
    return (
      <Button variant="plain" icon={Plus} onClick={() => setOpen(true)}>
        添加目标
      </Button>
    );
  }
  return (
    <div className="tw-future-newgoal">
      <TextInput
        id={`new-goal-${dreamId}`}
        aria-label="新目标"
        placeholder="比如：明年去 3 个新国家"
        maxLength={120}
        value={draft.value ?? ""}
        disabled={draft.saving}
        autoFocus
        onChange={(event) => draft.change(event.target.value === "" ? undefined : event.target.value)}
        onKeyDown={(event) => {
          if (isComposingKey(event)) return;
          if (event.key === "Enter") {
            event.preventDefault();
            void add();
          } else if (event.key === "Escape") {
            event.preventDefault();
            cancel();
          }
        }}
      />
      <Button variant="primary" onClick={() => void add()} disabled={!draft.value?.trim()} loading={draft.saving}>
        添加
      </Button>
      <Button onClick={cancel} disabled={draft.saving}>取消</Button>
    </div>
  );
}

// One creation of a letter draft at a time; the request id stays until one succeeds.
let letterRequestId: string | null = null;
let creatingLetter = false;

function LettersColumn({ letters, failed, onOpen }: { letters: EntrySummary[] | null; failed: boolean; onOpen: (id: string) => void }) {
  const toast = useOptionalToast();
  const now = useNow(30000);
  const [busy, setBusy] = useState(false);

  const write = async () => {
    if (creatingLetter) return;
    creatingLetter = true;
    setBusy(true);
    letterRequestId ??= newRequestId();
    try {
      // Without a known mark the letter is marked as no device's: left blank it stays, but no device removes it.
      const mark = (await thisDeviceBlankMark()) ?? false;
      const letter = await createEntry({
        kind: "letter",
        title: "",
        body: "",
        bodyFormat: "prosemirror",
        status: "draft",
        unlockAt: null,
        meta: { [STARTED_BLANK_META]: mark },
        clientRequestId: letterRequestId,
      });
      letterRequestId = null;
      markNewLetter(letter);
      onOpen(letter.id);
    } catch {
      toast?.show({ tone: "error", title: "信纸没能铺开", description: "稍后再试一次。" });
    } finally {
      creatingLetter = false;
      setBusy(false);
    }
  };

  let list;
  if (letters === null) {
    list = failed ? null : <Card><Skeleton lines={4} /></Card>;
  } else if (letters.length === 0) {
    list = <EmptyState icon={Mail} dimension="future" title="还没有写给未来的信" description="给一年后的自己留几句话吧，到了那天再拆开。" />;
  } else {
    list = (
      <ul className="tw-future-letters">
        {letters.map((letter) => (
          <li key={letter.id}>
            <LetterRow view={letterViewOf(letter, now)} now={now} onOpen={() => onOpen(letter.id)} />
          </li>
        ))}
      </ul>
    );
  }
  return (
    <>
      <div className="tw-future__letters-head">
        <h2 id="future-letters-title" className="tw-future__heading">写给未来的信</h2>
        <Button icon={PenLine} onClick={() => void write()} loading={busy}>
          写一封信
        </Button>
      </div>
      {list}
    </>
  );
}

export function LetterRow({ view, now, onOpen }: { view: LetterView; now: number; onOpen: () => void }) {
  const title = letterTitle("entry" in view ? view.entry.title : view.title);
  const locked = view.phase === "sealed" || view.phase === "verifying";
  const glyph = locked ? Lock : view.phase === "opened" ? MailOpen : Mail;
  const tone = view.phase === "available" ? "present" : locked ? "future" : "neutral";
  return (
    <button type="button" className="tw-future-letter" onClick={onOpen}>
      <span className="tw-future-letter__icon"><Icon icon={glyph} size={18} /></span>
      <span className="tw-future-letter__text">
        <span className="tw-future-letter__title">{title}</span>
        <span className="tw-future-letter__caption">{letterCaption(view, now)}</span>
      </span>
      <TagChip tone={tone}>{PHASE_LABEL[view.phase]}</TagChip>
    </button>
  );
}
