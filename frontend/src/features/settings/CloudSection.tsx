// The cloud section as far as this build goes: the status that the back end reports, without sign-in.
import { useEffect, useState } from "react";
import { Cloud } from "lucide-react";
import { getCloudStatus, holdSubscription, onCloudStatusChanged } from "../../api/contract";
import type { CloudStatus } from "../../api/types";
import { Card, TagChip } from "../../components";
import { formatTimestamp } from "../../app/preferences";

function statusLine(status: CloudStatus): string {
  if (status.availability === "unavailable") return "云同步当前不可用。日记仍完整保存在本机。";
  if (status.session !== "signedIn") return "尚未登录云端账号。日记仍完整保存在本机。";
  return status.enabled ? "云同步已开启。" : "云同步已暂停。";
}

export function CloudSection() {
  const [status, setStatus] = useState<CloudStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    getCloudStatus().then(
      (s) => live && setStatus(s),
      (e: { message?: string }) => live && setError(e?.message ?? "云端请求失败，请稍后重试。"),
    );
    const stop = holdSubscription(onCloudStatusChanged((s) => setStatus(s)));
    return () => {
      live = false;
      stop();
    };
  }, []);
  return (
    <Card as="section" className="tw-settings__section" aria-label="云同步">
      <h2 className="tw-section-title">云同步</h2>
      <div className="tw-settings__row">
        <div className="tw-settings__row-text">
          <p className="tw-settings__row-title">云端状态</p>
          <p className="tw-settings__row-hint" role={error ? "alert" : undefined}>
            {error ?? (status ? statusLine(status) : "正在读取云端状态…")}
          </p>
          {status?.lastSyncedAt != null && <p className="tw-settings__row-hint">上次同步：{formatTimestamp(status.lastSyncedAt)}</p>}
        </div>
        <TagChip icon={Cloud}>{status?.enabled ? "已开启" : "未开启"}</TagChip>
      </div>
    </Card>
  );
}
