// The cloud section's view of a status it has: what the status says, the account, the switch of the sync and the
// actions the status offers; a sign-in action opens the dialog at its step.
import { Cloud } from "lucide-react";
import { Button, TagChip } from "../../../components";
import type { CloudStatus } from "../../../api/types";
import { reconnectDevice, refreshProfile, retryEnable, signOut, syncNow, toggleEnabled } from "./cloudStore";
import { openConflicts } from "./conflictsStore";
import { formatCloudTime, formatUid, isSignedInAnyWay, type CloudAction, type CloudPresentation } from "./presentation";
import type { SignInStep } from "./signInStore";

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

interface PanelProps {
  status: CloudStatus;
  presentation: CloudPresentation;
  running: boolean;
  /** An action of the section runs, or the status feed is not ready. */
  blocked: boolean;
  onSignIn: (step: SignInStep) => void;
}

export function CloudStatusPanel({ status, presentation, running, blocked, onSignIn }: PanelProps) {
  const available = status.availability === "available";
  const enabled = status.enabled === true;
  const action = presentation.action;
  const dialog = action ? DIALOG_STEPS[action] : undefined;
  return (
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
          <Button variant="primary" disabled={blocked} onClick={() => onSignIn(dialog.step)}>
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
