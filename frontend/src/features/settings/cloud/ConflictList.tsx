// The list view of the conflicts dialog: each open conflict with its title, day and code, whether a version is
// sealed, and the two versions' times as their details arrive.
import { Button, Skeleton, TagChip } from "../../../components";
import type { ConflictSummary } from "../../../api/types";
import { loadConflictList, openDetail, useConflicts } from "./conflictsStore";
import { conflictDate } from "./ConflictVersionCard";
import { formatCloudTime } from "./presentation";

const summaryLine = (c: ConflictSummary) => [conflictDate(c.localDate, c.occurredAt), c.code].filter(Boolean).join(" · ");

function ConflictRow({ item }: { item: ConflictSummary }) {
  const versions = useConflicts((s) => s.versions[item.conflictId]);
  const title = item.title || "未命名记录";
  const time = (pick: "localAt" | "cloudAt") =>
    versions === undefined ? "正在读取…" : versions === "unavailable" ? "暂不可读" : formatCloudTime(versions[pick]);
  return (
    <li className="tw-conflict__row" data-conflict={item.conflictId}>
      <div className="tw-conflict__row-main">
        <p className="tw-conflict__version-title">{title}</p>
        <p className="tw-conflict__meta">{summaryLine(item)}</p>
        {versions !== undefined && versions !== "unavailable" && versions.sealed && <TagChip tone="accent">已封存</TagChip>}
        <dl className="tw-conflict__times">
          <dt>本机修改时间</dt>
          <dd>{time("localAt")}</dd>
          <dt>云端时间</dt>
          <dd>{time("cloudAt")}</dd>
        </dl>
      </div>
      <Button aria-label={`查看详情：${title}`} onClick={() => void openDetail(item.conflictId)}>
        查看详情
      </Button>
    </li>
  );
}

export function ConflictList() {
  const list = useConflicts((s) => s.list);
  if (list.kind === "loading") {
    return (
      <div role="status" aria-label="正在读取冲突列表…">
        <p className="tw-conflict__meta">正在读取冲突列表…</p>
        <Skeleton lines={3} />
      </div>
    );
  }
  if (list.kind === "failed") {
    return (
      <div role="alert" className="tw-conflict__problem">
        <p className="tw-conflict__version-title">无法读取冲突列表</p>
        <p className="tw-conflict__meta">{list.text}</p>
        <Button onClick={() => void loadConflictList()}>重试</Button>
      </div>
    );
  }
  if (list.items.length === 0) {
    return (
      <div className="tw-conflict__problem">
        <p className="tw-conflict__version-title">没有待处理的冲突</p>
        <p className="tw-conflict__meta">本机和云端需要你选择版本的记录会显示在这里。</p>
      </div>
    );
  }
  return (
    <ul className="tw-conflict__list">
      {list.items.map((item) => (
        <ConflictRow key={item.conflictId} item={item} />
      ))}
    </ul>
  );
}
