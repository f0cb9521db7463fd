// The conflicts dialog of the cloud section: the open sync conflicts, one conflict's local and cloud versions
// side by side with only the actions allowed now, and the confirmation before "使用云端版本" gives up the local
// change. Its state machine is `conflictsStore`; the section applies what a resolution answers.
import { useEffect, useRef } from "react";
import { Button, Sheet, Skeleton } from "../../../components";
import { holdSubscription, onAttachmentVisibilityChanged } from "../../../api/contract";
import type { ConflictAction, ConflictResolution } from "../../../api/types";
import {
  askUseCloud,
  backToList,
  cancelUseCloud,
  closeConflicts,
  openDetail,
  resolveOpen,
  sealEpochMoved,
  useConflicts,
  type DetailState,
} from "./conflictsStore";
import { ConflictList } from "./ConflictList";
import { ConflictVersionCard, conflictDate } from "./ConflictVersionCard";

export const ACTION_LABELS: Record<ConflictAction, string> = {
  useCloud: "使用云端版本",
  editOnCloudBase: "基于云端版本重新编辑",
  saveAsNew: "另存为新记录",
};

/** What each action keeps, said before the person picks one. */
const ACTION_KEEPS: Record<ConflictAction, string> = {
  useCloud: "留下云端版本，放弃本机的改动。",
  editOnCloudBase: "以云端版本为底，重新加上本机的改动，再打开编辑器。",
  saveAsNew: "本机版本另存为一条新记录，这一条换成云端版本。",
};

/** A day's page cannot be kept twice: its two versions go into one page. */
const PAGE_KEEPS: Partial<Record<ConflictAction, string>> = {
  useCloud: "这一天只留下云端的日记，本机写下的内容会被放弃。",
  editOnCloudBase: "打开这一天的日记，云端的内容在前、本机的内容在后，各有标题标明，由你保留、合并或删除。",
};

function ActionKeeps({ actions, page }: { actions: ConflictAction[]; page: boolean }) {
  if (actions.length === 0) return <p className="tw-conflict__meta">目前没有可用的处理操作。</p>;
  return (
    <ul className="tw-conflict__keeps" aria-label="各个处理操作保留的内容">
      {actions.map((action) => (
        <li key={action} className="tw-conflict__meta">
          <strong>{ACTION_LABELS[action]}</strong>：{(page && PAGE_KEEPS[action]) || ACTION_KEEPS[action]}
        </li>
      ))}
    </ul>
  );
}

function ConflictDetailView({ detail }: { detail: DetailState }) {
  if (detail.kind === "loading") {
    return (
      <div role="status" aria-label="正在读取冲突详情…">
        <p className="tw-conflict__meta">正在读取冲突详情…</p>
        <Skeleton lines={4} />
      </div>
    );
  }
  if (detail.kind === "failed") {
    return (
      <div role="alert" className="tw-conflict__problem">
        <p className="tw-conflict__version-title">无法读取冲突详情</p>
        <p className="tw-conflict__meta">{detail.text}</p>
        <Button onClick={() => void openDetail(detail.conflictId)}>重试</Button>
      </div>
    );
  }
  const { conflict, local, current } = detail.detail;
  const heading = [conflict.title, conflictDate(conflict.localDate, conflict.occurredAt), conflict.code].filter(Boolean).join(" · ");
  return (
    <>
      <p className="tw-conflict__heading">{heading}</p>
      <div className="tw-conflict__sides">
        <ConflictVersionCard heading="本机版本" version={local} />
        <ConflictVersionCard heading="云端版本" version={current} />
      </div>
      <ActionKeeps actions={conflict.allowedActions} page={local?.kind === "journal" || current?.kind === "journal"} />
    </>
  );
}

function DetailFooter({ onResolved }: { onResolved: (action: ConflictAction, result: ConflictResolution) => void }) {
  const detail = useConflicts((s) => s.detail);
  const running = useConflicts((s) => s.running);
  const confirming = useConflicts((s) => s.confirming);
  const run = async (action: ConflictAction) => {
    const result = await resolveOpen(action);
    if (result) onResolved(action, result);
  };
  if (confirming) {
    return (
      <div className="tw-cloud__dialog-footer">
        <Button disabled={running !== null} onClick={cancelUseCloud}>
          取消
        </Button>
        <Button variant="primary" tone="danger" loading={running === "useCloud"} disabled={running !== null} onClick={() => void run("useCloud")}>
          {running === "useCloud" ? "正在处理…" : "确认使用云端版本"}
        </Button>
      </div>
    );
  }
  const allowed = detail?.kind === "ready" ? detail.detail.conflict.allowedActions : [];
  return (
    <div className="tw-cloud__dialog-footer">
      <Button disabled={running !== null} onClick={backToList}>
        返回列表
      </Button>
      <div className="tw-cloud__dialog-secondary">
        {allowed.map((action) => (
          <Button
            key={action}
            data-action={action}
            tone={action === "useCloud" ? "danger" : "default"}
            variant={action === "editOnCloudBase" ? "primary" : "secondary"}
            loading={running === action}
            disabled={running !== null}
            onClick={() => (action === "useCloud" ? askUseCloud() : void run(action))}
          >
            {running === action ? "正在处理…" : ACTION_LABELS[action]}
          </Button>
        ))}
      </div>
    </div>
  );
}

export interface ConflictsDialogProps {
  onResolved: (action: ConflictAction, result: ConflictResolution) => void;
}

export function ConflictsDialog({ onResolved }: ConflictsDialogProps) {
  const open = useConflicts((s) => s.open);
  const detail = useConflicts((s) => s.detail);
  const confirming = useConflicts((s) => s.confirming);
  const running = useConflicts((s) => s.running);
  const resolveError = useConflicts((s) => s.resolveError);
  const lastOpened = useConflicts((s) => s.lastOpened);
  const content = useRef<HTMLDivElement>(null);
  const view = confirming ? "confirm" : detail ? "detail" : "list";

  useEffect(() => (open ? holdSubscription(onAttachmentVisibilityChanged(sealEpochMoved)) : undefined), [open]);

  // A new view takes the focus: the row that was opened when the list returns, the useCloud button when the
  // confirmation is left, else the content area.
  const previous = useRef(view);
  useEffect(() => {
    if (!open) return;
    const from = previous.current;
    previous.current = view;
    const frame = requestAnimationFrame(() => {
      const area = content.current;
      let target: HTMLElement | null | undefined = area;
      if (view === "list" && lastOpened) {
        target = area?.querySelector<HTMLElement>(`[data-conflict="${CSS.escape(lastOpened)}"] button`) ?? area;
      } else if (view === "detail" && from === "confirm") {
        target = document.querySelector<HTMLElement>('[data-action="useCloud"]') ?? area;
      }
      target?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [open, view, lastOpened]);

  const title = view === "confirm" ? "使用云端版本？" : view === "detail" ? "冲突详情" : "同步冲突";
  const label = view === "confirm" ? "确认放弃本机改动" : view === "detail" ? "读取冲突版本" : "待处理冲突";
  return (
    <Sheet
      open={open}
      onClose={closeConflicts}
      hideClose={running !== null}
      width={880}
      title={title}
      footer={detail ? <DetailFooter onResolved={onResolved} /> : undefined}
    >
      <div ref={content} className="tw-conflict" role="group" aria-label={label} tabIndex={-1}>
        {view === "confirm" ? (
          <p>这会放弃这项冲突中的本机改动。确认后将保留云端版本。</p>
        ) : detail ? (
          <ConflictDetailView detail={detail} />
        ) : (
          <ConflictList />
        )}
        {resolveError && detail && (
          <div role="alert" className="tw-conflict__problem">
            <p className="tw-cloud__error">{resolveError}</p>
            <Button onClick={() => void openDetail(detail.conflictId)}>重新读取详情</Button>
          </div>
        )}
      </div>
    </Sheet>
  );
}
