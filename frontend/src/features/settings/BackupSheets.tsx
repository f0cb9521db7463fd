// The sheets of the backup session and of the data-location change: the path prompt, the export and restore
// confirmations and the new data location.
import { useEffect, useRef } from "react";
import { Button, Sheet, TextInput, isComposingKey } from "../../components";
import { formatTimestamp } from "../../app/preferences";
import { backupSession, useBackupSession } from "./backupSession";
import { dataDirectoryChange, useDataDirectoryChange } from "./dataDirectoryChange";
import { Progress } from "./BackupSection";

export function PathPromptSheet() {
  const prompt = useBackupSession((s) => s.pathPrompt);
  const exporting = prompt?.mode === "export";
  return (
    <Sheet
      open={prompt !== null}
      onClose={backupSession.cancelPathPrompt}
      title={exporting ? "导出备份文件" : "选择要恢复的备份文件"}
      description={exporting ? "当前处于浏览器预览模式，请输入虚拟的 .tarnwick 绝对文件路径。" : "当前处于浏览器预览模式，请输入已导出的 .tarnwick 虚拟文件路径以检查其内容。"}
      footer={
        <>
          <Button onClick={backupSession.cancelPathPrompt}>取消</Button>
          <Button variant="primary" onClick={() => void backupSession.submitPathPrompt()}>
            {exporting ? "开始导出" : "检查备份"}
          </Button>
        </>
      }
    >
      {prompt && (
        <TextInput
          label="备份文件路径"
          placeholder="/exports/journal.tarnwick"
          hint="需以 / 开头并以 .tarnwick 结尾；例如 /exports/journal.tarnwick。"
          error={prompt.validationError ?? undefined}
          value={prompt.value}
          onChange={(e) => backupSession.setPathPromptValue(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !isComposingKey(e.nativeEvent)) {
              e.preventDefault();
              void backupSession.submitPathPrompt();
            }
          }}
        />
      )}
      {exporting && <p className="tw-settings__quiet">提示：备份文件没有加密，包含全部日记、回收站和尚未到期的封存信，请妥善保管。</p>}
    </Sheet>
  );
}

export function ExportConfirmSheet() {
  const pending = useBackupSession((s) => s.pendingExport);
  const phase = useBackupSession((s) => s.phase);
  return (
    <Sheet
      open={phase === "confirming_export" && pending !== null}
      onClose={backupSession.cancelExport}
      title="确认导出备份"
      footer={
        <>
          <Button onClick={backupSession.cancelExport}>取消</Button>
          <Button variant="primary" onClick={() => void backupSession.confirmExport()}>
            {pending?.overwrite ? "确认覆盖并导出" : "仍然导出"}
          </Button>
        </>
      }
    >
      {pending?.overwrite && <p>此路径已有备份。继续导出会替换该文件。</p>}
      {pending && pending.drafts.length > 0 && (
        <>
          <p>以下内容尚未写入日记库，会从备份中排除。可以取消并检查编辑页。</p>
          <ul className="tw-settings__drafts">
            {pending.drafts.map((d) => (
              <li key={d}>{d}</li>
            ))}
          </ul>
        </>
      )}
    </Sheet>
  );
}

export function RestoreConfirmSheet() {
  const phase = useBackupSession((s) => s.phase);
  const pending = useBackupSession((s) => s.pendingRestore);
  const waiting = useBackupSession((s) => s.waitingRestoreWrites);
  const restoring = phase === "restoring";
  const m = pending?.inspection.manifest;
  const rows: [string, string][] = pending && m
    ? [
        ["备份路径", pending.path],
        ["导出时间", formatTimestamp(m.exportedAt)],
        ["应用版本", `v${m.appVersion}`],
        ["条目数量", `${m.entryCount} 条`],
        ["附件数量", `${m.attachmentCount} 个`],
        // The backup's own format number, not the journal schema About shows.
        ["备份 Schema 版本", `v${m.schemaVersion}`],
        ["契约版本", `v${m.contractVersion}`],
        ["封存信与回收站", "包含全部日记、回收站条目以及尚未到期的封存信（恢复后继续保持封存状态）"],
      ]
    : [];
  return (
    <Sheet
      open={(phase === "confirming" || restoring) && pending !== null}
      onClose={() => {
        if (!restoring) backupSession.cancelRestore();
      }}
      width={560}
      hideClose={restoring}
      title={restoring ? "正在恢复备份" : "确认从备份恢复"}
      description={restoring ? "正在验证并替换本地日记库，请不要关闭应用。" : "恢复会替换整个日记库。备份文件没有加密，未保存的草稿不会进入恢复前的安全副本，并将在恢复后清除。"}
      footer={
        <>
          <Button onClick={backupSession.cancelRestore} disabled={restoring}>
            取消
          </Button>
          <Button variant="primary" tone="danger" loading={restoring} onClick={() => void backupSession.confirmRestore()}>
            {restoring ? "正在恢复…" : "确认替换并恢复"}
          </Button>
        </>
      }
    >
      {restoring && <Progress text={waiting ? "正在等待现有写入完成…" : "正在生成安全副本并恢复数据，请不要关闭应用…"} />}
      <section className="tw-settings__summary" aria-label="备份内容摘要">
        <h3>这个备份里有什么</h3>
        <dl>
          {rows.map(([k, v]) => (
            <div key={k} className="tw-settings__summary-row">
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
        </dl>
      </section>
      <p className="tw-settings__quiet">切换到这份备份前，会先保存当前已落库数据的安全副本。</p>
    </Sheet>
  );
}

export function DataLocationSheet() {
  const change = useDataDirectoryChange();
  const open = change.kind === "confirming" || change.kind === "moving" || change.kind === "awaiting-restart";
  const cancelRef = useRef<HTMLButtonElement>(null);
  const movingRef = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (change.kind === "confirming") requestAnimationFrame(() => cancelRef.current?.focus());
    if (change.kind === "moving") requestAnimationFrame(() => movingRef.current?.focus());
  }, [change.kind]);
  if (change.kind === "awaiting-restart") {
    return (
      <Sheet open onClose={() => undefined} hideClose title="等待重启">
        <p>{change.result.restarting ? "迁移已完成，正在重启…" : "迁移已完成。请手动退出并重新打开应用。"}</p>
        <p className="tw-settings__row-title">重启后生效</p>
        <p className="tw-settings__path">{change.result.dataDir}</p>
      </Sheet>
    );
  }
  const moving = change.kind === "moving";
  const path = change.kind === "confirming" || change.kind === "moving" ? change.path : "";
  return (
    <Sheet
      open={open}
      onClose={() => {
        if (!moving) dataDirectoryChange.cancel();
      }}
      hideClose={moving}
      title="确认更改数据位置"
      description="会把日记库移动到下方目录，完成后应用会重启。"
      footer={
        !moving && (
          <>
            <Button ref={cancelRef} onClick={dataDirectoryChange.cancel}>
              取消
            </Button>
            <Button variant="primary" onClick={() => void dataDirectoryChange.confirm()}>
              确认移动
            </Button>
          </>
        )
      }
    >
      <p className="tw-settings__path">{path}</p>
      <p>旧位置会保留日记库副本、restore-snapshots/ 中恢复备份时自动生成的安全副本，以及其他历史归档。 确认新位置的日记库可用后，如需清理旧位置，请先另存需保留的备份和归档。</p>
      <p>目标目录必须不存在或为空。</p>
      {moving && (
        <p ref={movingRef} tabIndex={-1} role="status">
          正在移动日记库，请稍候…
        </p>
      )}
    </Sheet>
  );
}
