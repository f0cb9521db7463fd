// One goal with its ordered plan steps. The page works through a goal
// session; typed text lives in route drafts until a save confirms it.
import { useCallback, useEffect, useState } from "react";
import { useNavigate, useParams } from "react-router";
import { ArrowLeft, Check, Plus } from "lucide-react";
import { readEntry, useClearOnSaved, useLibraryFormDraft, useRouteDraft, useStore } from "../../api/libraryApi";
import { Button, Card, EmptyState, PageFrame, Skeleton, TagChip, TextInput, isComposingKey, useOptionalToast } from "../../components";
import { dismissedGoalCompletions } from "../../app/preferences";
import { createGoalSession, orderedSteps, type GoalSession } from "./goalSession";
import { ProgressBar } from "./ProgressBar";
import { StepRow, type StepEdit } from "./GoalStepRow";

type Loaded = { session: GoalSession } | { failed: true } | null;

export function GoalPage() {
  const id = decodeURIComponent(useParams().id ?? "");
  const navigate = useNavigate();
  const [loaded, setLoaded] = useState<Loaded>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    setLoaded(null);
    readEntry(id).then(
      (entry) => {
        if (!live) return;
        if (entry.kind !== "goal" || entry.deletedAt != null) setLoaded({ failed: true });
        else setLoaded({ session: createGoalSession(entry) });
      },
      () => live && setLoaded({ failed: true }),
    );
    return () => {
      live = false;
    };
  }, [id, attempt]);

  const back = (
    <Button variant="plain" icon={ArrowLeft} onClick={() => navigate("/future")}>
      回到未来
    </Button>
  );
  if (loaded && "session" in loaded) return <GoalView key={id} session={loaded.session} back={back} />;
  return (
    <PageFrame title="目标" leading={back}>
      {loaded ? (
        <EmptyState
          tone="error"
          title="这个目标没能打开"
          description="它可能已经被删除，或者暂时读不到。"
          action={<Button onClick={() => setAttempt((n) => n + 1)}>重试</Button>}
        />
      ) : (
        <Card><Skeleton lines={5} /></Card>
      )}
    </PageFrame>
  );
}


function GoalView({ session, back }: { session: GoalSession; back: React.ReactNode }) {
  const toast = useOptionalToast();
  const { goal, completionRevision, conflict, unsynced } = useStore(session.store, (s) => s);
  const id = goal.id;
  const [moving, setMoving] = useState(false);
  const [dismissed, setDismissed] = useState(() => dismissedGoalCompletions().has(id));

  const titleDraft = useRouteDraft<string>(`goal-title:${id}`, "目标标题草稿", { entryId: id });
  const newStep = useRouteDraft<string>(`goal-new-step:${id}`, "新步骤草稿", { entryId: id });
  const stepEdit = useRouteDraft<StepEdit>(`goal-edit-step:${id}`, "步骤修改草稿", (v) => ({
    entryId: id,
    stepId: v.stepId,
    goalRevision: session.store.getState().goal.revision,
  }));
  useLibraryFormDraft("未同步的目标步骤", unsynced);

  const refresh = useCallback(() => void session.refresh().catch(() => undefined), [session]);
  useClearOnSaved(titleDraft, refresh);
  useClearOnSaved(newStep, refresh);
  useClearOnSaved(stepEdit, refresh);

  useEffect(() => {
    document.title = `${goal.title.trim() || "目标"} · Tarnwick`;
  }, [goal.title]);

  const fail = (title: string) => (error: unknown) => {
    // A second save of a draft already being saved (Enter, then the blur it causes) is no failure.
    if ((error as Error)?.message === "nothing to save") return;
    toast?.show({ tone: "error", title });
  };
  const run = (work: Promise<unknown>, failure = "没能保存，再试一次吧。") => work.catch(fail(failure));

  const done = goal.status === "done";
  const steps = orderedSteps(goal.steps);
  const progress = goal.progress ?? { done: 0, total: 0 };
  const offer = completionRevision !== null && !done && !dismissed;

  const saveTitle = () => {
    const value = titleDraft.value;
    if (value === undefined || titleDraft.saving) return;
    const title = value.trim();
    if (!title || title === goal.title) {
      titleDraft.change(undefined);
      return;
    }
    void titleDraft.submit((v) => session.edit({ title: v.trim() })).catch(fail("没能保存，再试一次吧。"));
  };

  const addStep = () => {
    const title = newStep.value?.trim();
    if (!title || newStep.saving) return;
    void newStep
      .submit((v) => session.addStep(v.trim()))
      .then(() => requestAnimationFrame(() => document.getElementById(`goal-new-step-${id}`)?.focus()), fail("步骤没能添加"));
  };

  const move = (index: number, delta: -1 | 1) => {
    if (moving) return;
    setMoving(true);
    void session
      .moveStep(index, delta)
      .catch(fail("步骤没能移动"))
      .finally(() => setMoving(false));
  };

  const actions = done ? (
    <Button onClick={() => run(session.edit({ status: "active" }))}>改回进行中</Button>
  ) : (
    <Button variant="primary" icon={Check} onClick={() => run(session.edit({ status: "done" }))}>
      标为完成
    </Button>
  );

  return (
    <PageFrame title={goal.title.trim() || "目标"} subtitle={done ? "已完成" : "进行中"} leading={back} actions={actions}>
      <div className="tw-future-goalpage">
        {conflict && !unsynced && (
          <div className="tw-future-banner" role="status">这个目标在别处也改过了，现在显示的是最新的内容。</div>
        )}
        {unsynced && (
          <div className="tw-future-banner tw-future-banner--warn" role="alert">
            <span>刚才的改动没能确认保存结果，这里显示的可能不是最新的内容。</span>
            <Button
              onClick={() =>
                void session.refresh().catch(() => toast?.show({ tone: "error", title: "还是没能读到这个目标" }))
              }
            >
              重新读取
            </Button>
          </div>
        )}
        {offer && (
          <div className="tw-future-banner tw-future-banner--offer" role="status">
            <span>步骤都完成了。要不要把这个目标标为完成？</span>
            <span className="tw-future-banner__actions">
              <Button variant="primary" onClick={() => run(session.confirmCompletion(completionRevision))}>
                标为完成
              </Button>
              <Button
                onClick={() => {
                  session.dismissCompletion();
                  setDismissed(true);
                }}
              >
                先不用
              </Button>
            </span>
          </div>
        )}
        <Card className="tw-future-goalcard">
          <TextInput
            size="lg"
            aria-label="目标"
            maxLength={120}
            value={titleDraft.value ?? goal.title}
            disabled={titleDraft.saving}
            onChange={(event) => titleDraft.change(event.target.value === goal.title ? undefined : event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !isComposingKey(event)) {
                event.preventDefault();
                event.currentTarget.blur();
              }
            }}
            onBlur={saveTitle}
          />
          <div className="tw-future-goalcard__progress">
            <span>步骤进度</span>
            {done ? (
              <TagChip tone="present">已完成</TagChip>
            ) : (
              <span>{progress.total > 0 ? `${progress.done} / ${progress.total}` : "还没有步骤"}</span>
            )}
          </div>
          <ProgressBar done={progress.done} total={progress.total} />
        </Card>
        <Card as="section" className="tw-future-steps" aria-labelledby="goal-steps-title">
          <h2 id="goal-steps-title" className="tw-future__heading">步骤</h2>
          {steps.length === 0 ? (
            <EmptyState title="还没有步骤" description="写下第一步，越小越容易开始。" className="tw-empty--compact" />
          ) : (
            <ol className="tw-future-steplist">
              {steps.map((step, index) => (
                <StepRow
                  key={step.id}
                  step={step}
                  first={index === 0}
                  last={index === steps.length - 1}
                  edit={stepEdit.value?.stepId === step.id ? stepEdit : null}
                  onStartEdit={() => stepEdit.change({ stepId: step.id, title: step.title })}
                  onToggle={() => run(session.editStep(step.id, { doneAt: step.doneAt == null ? Date.now() : null }))}
                  onMove={(delta) => move(index, delta)}
                  onRemove={() => run(session.removeStep(step.id), "步骤没能删除")}
                  onSave={(title) => {
                    if (!title.trim() || title.trim() === step.title) {
                      stepEdit.change(undefined);
                      return Promise.resolve();
                    }
                    return stepEdit
                      .submit((v) => session.editStep(v.stepId, { title: v.title.trim() }))
                      .then(() => undefined, fail("没能保存，再试一次吧。"));
                  }}
                />
              ))}
            </ol>
          )}
          <div className="tw-future-newstep">
            <TextInput
              aria-label="新步骤"
              placeholder="添加一个步骤，按 Enter"
              maxLength={120}
              value={newStep.value ?? ""}
              disabled={newStep.saving}
              id={`goal-new-step-${id}`}
              onChange={(event) => newStep.change(event.target.value === "" ? undefined : event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter" && !isComposingKey(event)) {
                  event.preventDefault();
                  addStep();
                }
              }}
            />
            <Button icon={Plus} onClick={addStep} disabled={!newStep.value?.trim()} loading={newStep.saving}>
              添加
            </Button>
          </div>
        </Card>
      </div>
    </PageFrame>
  );
}
