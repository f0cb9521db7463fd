// The settings page's cloud section: the status the back end reports (kept fresh by its event), the switch,
// the actions the status offers, and the sign-in dialog.
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { Cloud } from "lucide-react";
import { Button, Card, Skeleton, TagChip, useToast } from "../../components";
import type { CloudStatus, ConflictAction, ConflictResolution } from "../../api/types";
import { invalidateSealedViews, reloadLibraryStores } from "../../api/libraryApi";
import {
  applyStatus,
  connectFeed,
  disconnectFeed,
  readStatus,
  reconnectDevice,
  refreshProfile,
  retryEnable,
  signOut,
  syncNow,
  toggleEnabled,
  useCloudState,
} from "./cloud/cloudStore";
import { formatCloudTime, formatUid, isSignedInAnyWay, presentCloudStatus, type CloudAction } from "./cloud/presentation";
import { SignInDialog, type SignInStep } from "./cloud/SignInDialog";
import { ConflictsDialog } from "./cloud/ConflictsDialog";
import { closeConflicts, openConflicts, resetConflicts, useConflicts } from "./cloud/conflictsStore";

const DIALOG_STEPS: Partial<Record<CloudAction, { label: string; step: SignInStep }>> = {
  auth: { label: "登录 / 注册", step: "welcome" },
  profile: { label: "创建档案", step: "profile" },
  signInAgain: { label: "重新登录", step: "loginEmail" },
};

function ProfileGrid({ status }: { status: CloudStatus }) {
  if (!status.profile) return null;
  const rows: [string, string][] = [
    ["用户名", status.profile.username],
    ["UID", formatUid(status.profile.uid)],
    ["本机设备", status.device?.label ?? "尚未接入"],
    ["上次成功同步", status.lastSyncedAt != null ? formatCloudTime(status.lastSyncedAt) : "尚未同步"],
  ];
  return (
    <dl className="tw-cloud__grid">
      {rows.map(([term, value]) => (
        <div key={term} className="tw-cloud__grid-cell">
          <dt>{term}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function CloudSection() {
  const toast = useToast();
  const status = useCloudState((s) => s.status);
  const feed = useCloudState((s) => s.feed);
  const running = useCloudState((s) => s.running);
  const actionError = useCloudState((s) => s.actionError);
  const [dialogAt, setDialogAt] = useState<SignInStep | null>(null);
  const conflictsOpen = useConflicts((s) => s.open);
  const heading = useRef<HTMLHeadingElement>(null);
  const focusInside = useRef(false);
  const navigate = useNavigate();

  useEffect(() => {
    void connectFeed();
    return () => {
      disconnectFeed();
      resetConflicts();
    };
  }, []);

  // A resolution may have changed any entry; the entry it hands back opens in its editor.
  const onResolved = (action: ConflictAction, result: ConflictResolution) => {
    applyStatus(result.status);
    void readStatus().catch(() => undefined);
    invalidateSealedViews();
    void reloadLibraryStores().catch(() => undefined);
    if (action === "useCloud") {
      toast.show({ tone: "success", title: "已处理同步冲突" });
      return;
    }
    if (!result.editorEntryId) {
      toast.show({ tone: "error", title: "冲突已处理，暂时无法打开编辑" });
      return;
    }
    closeConflicts();
    if (action === "saveAsNew") toast.show({ tone: "success", title: "已另存为新记录" });
    navigate(`/settings/cloud-edit/${encodeURIComponent(result.editorEntryId)}`);
  };

  // When the section is idle again and the update took the focus away from inside it, the heading takes it.
  const idle = dialogAt === null && !conflictsOpen && !running && feed === "ready";
  useEffect(() => {
    if (!idle || !focusInside.current) return;
    const frame = requestAnimationFrame(() => {
      const active = document.activeElement;
      const lost = !active || active === document.body || !active.isConnected;
      if (lost && focusInside.current) {
        heading.current?.scrollIntoView({ block: "nearest" });
        heading.current?.focus();
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [idle, status]);


  const presentation = status ? presentCloudStatus(status) : null;
  const available = status?.availability === "available";
  const enabled = status?.enabled === true;
  const blocked = running || feed !== "ready";

  let body: React.ReactNode;
  if (feed === "unavailable") {
    body = (
      <div className="tw-cloud__feed-error" role="alert">
        <p>云同步状态更新暂不可用。请重新连接状态更新。</p>
        <Button onClick={() => void connectFeed()}>重新连接状态更新</Button>
      </div>
    );
  } else if (!status || !presentation) {
    body = (
      <div role="status" aria-label="正在读取云同步状态…" className="tw-cloud__loading">
        <p className="tw-settings__quiet">正在读取云同步状态…</p>
        <Skeleton lines={2} />
      </div>
    );
  } else {
    const action = presentation.action;
    const dialog = action ? DIALOG_STEPS[action] : undefined;
    body = (
      <>
        <div className="tw-cloud__status">
          <p className="tw-cloud__description">{presentation.description}</p>
          <TagChip icon={Cloud} tone="accent">
            {presentation.label}
          </TagChip>
        </div>
        <ProfileGrid status={status} />
        {available && (
          <div className="tw-settings__row">
            <div className="tw-settings__row-text">
              <p className="tw-settings__row-title" id="tw-cloud-enable">
                启用云同步
              </p>
              <p className="tw-settings__row-hint">
                启用后，同步的记录和附件会加密传输。云端保存可读内容，访问由账号权限控制。 暂停后仍可在本机记录与备份。
              </p>
            </div>
            <Button
              role="switch"
              aria-checked={enabled}
              aria-labelledby="tw-cloud-enable"
              variant={enabled ? "primary" : "secondary"}
              disabled={blocked}
              onClick={() => void toggleEnabled(!enabled)}
            >
              {enabled ? "已启用" : "已关闭"}
            </Button>
          </div>
        )}
        <div className="tw-cloud__actions">
          {status.conflictCount > 0 && isSignedInAnyWay(status) && (
            <Button variant="primary" disabled={blocked} onClick={openConflicts}>
              {`查看冲突（${status.conflictCount}）`}
            </Button>
          )}
          {dialog && (
            <Button variant="primary" disabled={blocked} onClick={() => setDialogAt(dialog.step)}>
              {dialog.label}
            </Button>
          )}
          {action === "profilePending" && (
            <Button variant="primary" disabled={blocked} onClick={() => void refreshProfile()}>
              重读账号档案
            </Button>
          )}
          {action === "sync" && (
            <Button variant="primary" disabled={blocked || !enabled} loading={running} onClick={() => void syncNow()}>
              立即同步
            </Button>
          )}
          {action === "reconnect" && (
            <Button variant="primary" disabled={blocked || !enabled} onClick={() => void reconnectDevice()}>
              重新接入本设备
            </Button>
          )}
          {action === "retry" && (
            <Button variant="primary" disabled={blocked || !enabled} onClick={() => void retryEnable()}>
              重试
            </Button>
          )}
          {action === "syncRetry" && (
            <Button variant="primary" disabled={blocked || !enabled} onClick={() => void syncNow()}>
              重试
            </Button>
          )}
          {isSignedInAnyWay(status) && (
            <Button variant="plain" disabled={blocked} onClick={() => void signOut()}>
              退出登录
            </Button>
          )}
        </div>
      </>
    );
  }

  return (
    <Card
      as="section"
      className="tw-settings__section tw-cloud"
      aria-label="云同步"
      aria-busy={running || undefined}
      onFocus={() => (focusInside.current = true)}
      onBlur={(event: React.FocusEvent<HTMLElement>) => {
        // Focus that moves to another element leaves on purpose (a dialog of the section brings it back through
        // its own focus event); focus dropped by an update has no new target and still counts as inside.
        const next = event.relatedTarget;
        if (next instanceof Node) focusInside.current = event.currentTarget.contains(next);
      }}
    >
      <h2 className="tw-section-title" ref={heading} tabIndex={-1}>
        云同步
      </h2>
      {actionError && (
        <p className="tw-cloud__error" role="alert">
          {actionError}
        </p>
      )}
      {body}
      <SignInDialog openAt={dialogAt} onClose={() => setDialogAt(null)} />
      <ConflictsDialog onResolved={onResolved} />
    </Card>
  );
}
