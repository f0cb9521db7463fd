// Data location and backups: the rows, progress and banners of the backup session (its sheets: BackupSheets).
import { useEffect, useRef } from "react";
import { AlertCircle, CheckCircle2, FolderOpen, HardDriveDownload, HardDriveUpload, Info } from "lucide-react";
import { Button, Card, Icon, TagChip, useToast } from "../../components";
import { useSettingsStore } from "../../app/settingsStore";
import { backupSession, useBackupSession, type BackupPhase } from "./backupSession";
import type { BackupErrorDescription } from "./backupErrors";
import { dataDirectoryChange, displayPath, useDataDirectoryChange } from "./dataDirectoryChange";

const PROGRESS: Partial<Record<BackupPhase, string>> = {
  waiting_saves: "正在等待自动保存完成…",
  exporting: "正在生成备份归档，请稍候…",
  inspecting: "正在检查备份文件并校验完整性…",
  restoring: "正在恢复备份，请不要关闭应用…",
  reloading: "正在重新载入数据…",
};

export function Progress({ text }: { text: string }) {
  return (
    <div className="tw-settings__progress" role="status">
      <span className="tw-settings__bar" aria-hidden="true">
        <span />
      </span>
      <span>{text}</span>
    </div>
  );
}

function Banner({ tone, title, children, actions }: { tone: "error" | "success"; title: string; children?: React.ReactNode; actions?: React.ReactNode }) {
  return (
    <div className={`tw-settings__banner tw-settings__banner--${tone}`} role={tone === "error" ? "alert" : "status"}>
      <Icon icon={tone === "error" ? AlertCircle : CheckCircle2} size={18} />
      <div className="tw-settings__banner-body">
        <p className="tw-settings__banner-title">{title}</p>
        {children}
        {actions && <div className="tw-settings__banner-actions">{actions}</div>}
      </div>
    </div>
  );
}

/** Toasts for the session's outcomes: an export done, any error. */
function useBackupToasts() {
  const toast = useToast();
  const lastExport = useBackupSession((s) => s.lastExport);
  const exportError = useBackupSession((s) => s.exportError);
  const restoreError = useBackupSession((s) => s.restoreError);
  const seen = useRef<Set<unknown>>(new Set());
  const once = (value: unknown, show: () => void) => {
    if (!value || seen.current.has(value)) return;
    seen.current.add(value);
    show();
  };
  useEffect(() => {
    once(lastExport, () => {
      const m = lastExport!.inspection.manifest;
      toast.show({ tone: "success", title: "备份已导出", description: `共 ${m.entryCount} 条记录、${m.attachmentCount} 个附件。` });
    });
  }, [lastExport]);
  const showError = (e: BackupErrorDescription | null) => once(e, () => toast.show({ tone: "error", title: e!.title, description: e!.description }));
  useEffect(() => showError(exportError), [exportError]);
  useEffect(() => showError(restoreError), [restoreError]);
}

export function DataAndBackups() {
  const appInfo = useSettingsStore((s) => s.appInfo);
  const change = useDataDirectoryChange();
  const s = useBackupSession((x) => x);
  useBackupToasts();
  const busy = s.phase !== "idle";
  const locked = busy || change.kind !== "idle";
  const progress = PROGRESS[s.phase];
  const hasResult = !!(s.exportError || s.restoreError || s.lastExport || s.lastRestore);
  const changeError = change.kind === "idle" ? change.error : undefined;

  return (
    <Card as="section" className="tw-settings__section" aria-label="数据与备份">
      <h2 className="tw-section-title">数据与备份</h2>
      <p className="tw-settings__section-hint">管理本机数据库文件，或导出与恢复完整的 .tarnwick 本地备份包。</p>

      <div className="tw-settings__row">
        <div className="tw-settings__row-text">
          <p className="tw-settings__row-title">本机存储位置</p>
          <p className="tw-settings__row-hint tw-settings__path">{appInfo ? displayPath(appInfo.dataDir) : "本机数据库"}</p>
          {changeError && (
            <div className="tw-settings__inline-error">
              <p role="alert">{changeError.summary}</p>
              {changeError.detail && (
                <details>
                  <summary>查看错误详情</summary>
                  <p>{changeError.detail}</p>
                </details>
              )}
            </div>
          )}
        </div>
        <div className="tw-settings__row-actions">
          <TagChip>{appInfo?.persistent ? "本机持久化" : "内存预览模式"}</TagChip>
          <Button icon={FolderOpen} onClick={() => void dataDirectoryChange.start()} disabled={!appInfo || busy || change.kind === "awaiting-restart" || change.kind !== "idle"}>
            更改位置…
          </Button>
        </div>
      </div>

      <div className="tw-settings__row">
        <div className="tw-settings__row-text">
          <p className="tw-settings__row-title">导出与恢复备份</p>
          <p className="tw-settings__row-hint">将全部日记、照片附件、设置、回收站和封存信打包导出到本地 .tarnwick 文件，或从已有备份完整恢复。</p>
        </div>
        <div className="tw-settings__row-actions">
          <Button icon={HardDriveDownload} onClick={() => void backupSession.startExport()} disabled={locked} loading={s.phase === "waiting_saves" || s.phase === "exporting"}>
            导出备份
          </Button>
          <Button icon={HardDriveUpload} onClick={() => void backupSession.startRestore()} disabled={locked} loading={s.phase === "inspecting" || s.phase === "restoring"}>
            从备份恢复
          </Button>
        </div>
      </div>

      <aside className="tw-settings__note" aria-label="备份与恢复说明">
        <p className="tw-settings__note-title">
          <Icon icon={Info} size={16} /> 备份与恢复须知
        </p>
        <ul>
          <li>恢复会替换整个日记库（系统会在恢复前自动为你保留一份当前数据的安全副本）。</li>
          <li>备份文件没有加密，里面包含全部日记、回收站和尚未到期的封存信，请妥善保管。</li>
        </ul>
      </aside>

      {progress && <Progress text={progress} />}
      {s.exportError && (
        <Banner tone="error" title={s.exportError.title} actions={<Button variant="plain" onClick={backupSession.clearExportError}>关闭</Button>}>
          <p>{s.exportError.description}</p>
        </Banner>
      )}
      {s.restoreError && (
        <Banner
          tone="error"
          title={s.restoreError.title}
          actions={
            <>
              {s.restoreError.path && (
                <Button variant="plain" disabled={busy} onClick={() => void backupSession.inspectRestorePath(s.restoreError!.path!)}>
                  重新检查
                </Button>
              )}
              <Button variant="plain" onClick={backupSession.clearRestoreError}>关闭</Button>
            </>
          }
        >
          <p>{s.restoreError.description}</p>
          {s.restoreError.path && <p className="tw-settings__path">{s.restoreError.path}</p>}
        </Banner>
      )}
      {s.lastExport && (
        <Banner tone="success" title="备份导出成功">
          <p>{`已导出 ${s.lastExport.inspection.manifest.entryCount} 条记录（含回收站）与 ${s.lastExport.inspection.manifest.attachmentCount} 个附件。`}</p>
          <p className="tw-settings__path">{`保存位置：${s.lastExport.path}`}</p>
        </Banner>
      )}
      {s.lastRestore && (
        <Banner
          tone={s.reloadError ? "error" : "success"}
          title={s.phase === "restoring" || s.phase === "reloading" ? "备份已恢复" : s.reloadError ? "已恢复备份，部分数据未能载入" : "备份恢复成功，已重新载入数据"}
          actions={
            <>
              {s.reloadError && s.phase === "idle" && <Button variant="plain" onClick={() => void backupSession.retryReload()}>重试载入</Button>}
              <Button variant="plain" disabled={busy} onClick={() => void backupSession.inspectRestorePath(s.lastRestore!.result.safetyBackupPath)}>
                检查安全副本
              </Button>
            </>
          }
        >
          {s.reloadError && <p>{s.reloadError}</p>}
          <p>{`已恢复 ${s.lastRestore.result.restored.manifest.entryCount} 条记录与 ${s.lastRestore.result.restored.manifest.attachmentCount} 个附件（当前日记库 Schema v${s.lastRestore.result.schemaVersion}）。`}</p>
          <p className="tw-settings__path">{`恢复前的安全副本：${s.lastRestore.result.safetyBackupPath}`}</p>
        </Banner>
      )}
      {!progress && !hasResult && <p className="tw-settings__quiet">本次会话还没有执行导出或恢复。建议定期导出备份并妥善存放在可信位置。</p>}
    </Card>
  );
}
