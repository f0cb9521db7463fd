// One side of a sync conflict as the person compares it: the entry version (title, kind, date, change time,
// body as rich text, tags, plan steps, attachments), a tombstone of the cloud, or nothing. A sealed letter
// shows only its title and state, never its content.
import { RichTextEditor, TagChip } from "../../../components";
import { formatMonthDay, kindLabel } from "../../../api/libraryApi";
import type { ConflictVersion } from "../../../api/types";
import { formatCloudTime } from "./presentation";

/** A version's (or a conflict's) day: its local date, else its occurrence as a date with year. */
export function conflictDate(localDate: string | null | undefined, occurredAt: number | null | undefined): string | null {
  if (localDate) return localDate;
  return typeof occurredAt === "number" ? formatMonthDay(occurredAt, true) : null;
}

function VersionBody({ version }: { version: ConflictVersion }) {
  const body = version.body ?? "";
  if (!body.trim()) return <p className="tw-conflict__empty-body">没有正文</p>;
  if (version.bodyFormat === "prosemirror") {
    return <RichTextEditor readOnly toolbar={false} value={body} ariaLabel="版本正文" minHeight={24} />;
  }
  return <p className="tw-conflict__plain-body">{body}</p>;
}

function EntryVersion({ version }: { version: ConflictVersion }) {
  const date = conflictDate(version.localDate, version.occurredAt);
  const line = [version.kind ? kindLabel(version.kind) : null, date, `修改于 ${formatCloudTime(version.updatedAt)}`]
    .filter(Boolean)
    .join(" · ");
  const steps = version.planSteps ?? [];
  const attachments = version.attachmentIds?.length ?? 0;
  return (
    <>
      <p className="tw-conflict__version-title">{version.title || "未命名记录"}</p>
      <div className="tw-conflict__chips">
        {version.sealed && <TagChip tone="accent">已封存</TagChip>}
        {version.deletedAt != null && <TagChip tone="neutral">在回收站</TagChip>}
      </div>
      <p className="tw-conflict__meta">{line}</p>
      {!version.sealed && (
        <>
          <VersionBody version={version} />
          {(version.tags?.length ?? 0) > 0 && (
            <div className="tw-conflict__chips" aria-label="标签">
              {version.tags!.map((tag) => (
                <TagChip key={tag}>{tag}</TagChip>
              ))}
            </div>
          )}
          {steps.length > 0 && (
            <ul className="tw-conflict__steps" aria-label="计划步骤">
              {steps.map((step) => (
                <li key={step.id}>{`${step.title} · ${step.doneAt != null ? "已完成" : "未完成"}`}</li>
              ))}
            </ul>
          )}
          {attachments > 0 && <p className="tw-conflict__meta">{`${attachments} 个附件`}</p>}
        </>
      )}
    </>
  );
}

export function ConflictVersionCard({ heading, version }: { heading: string; version: ConflictVersion | null }) {
  return (
    <section className="tw-conflict__version" aria-label={heading}>
      <h3 className="tw-conflict__version-heading">{heading}</h3>
      {version == null ? (
        <p className="tw-conflict__meta">没有可用的版本</p>
      ) : version.recordType === "tombstone" ? (
        <>
          <p className="tw-conflict__version-title">云端已删除/清理</p>
          <dl className="tw-conflict__times">
            <dt>删除时间</dt>
            <dd>{formatCloudTime(version.deletedAt)}</dd>
            <dt>清理时间</dt>
            <dd>{formatCloudTime(version.purgedAt)}</dd>
          </dl>
        </>
      ) : (
        <EntryVersion version={version} />
      )}
    </section>
  );
}
