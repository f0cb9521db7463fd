// The settings page's cloud section: the status the back end reports (kept fresh by its event), the switch,
// the actions the status offers (`CloudStatusPanel`), and the sign-in and conflicts dialogs.
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { Button, Card, Skeleton, useToast } from "../../components";
import type { ConflictAction, ConflictResolution } from "../../api/types";
import { invalidateSealedViews, reloadLibraryStores } from "../../api/libraryApi";
import { applyStatus, connectFeed, disconnectFeed, readStatus, useCloudState } from "./cloud/cloudStore";
import { presentCloudStatus } from "./cloud/presentation";
import { SignInDialog, type SignInStep } from "./cloud/SignInDialog";
import { CloudStatusPanel } from "./cloud/CloudStatusPanel";
import { ConflictsDialog } from "./cloud/ConflictsDialog";
import { closeConflicts, resetConflicts, useConflicts } from "./cloud/conflictsStore";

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
  const blocked = running || feed !== "ready";

  // The alert says what went wrong with the last action; when the status already says the same (offline), it is not
  // said twice.
  const alert = actionError !== null && actionError !== presentation?.description ? actionError : null;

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
    body = <CloudStatusPanel status={status} presentation={presentation} running={running} blocked={blocked} onSignIn={setDialogAt} />;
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
      {alert && (
        <p className="tw-cloud__error" role="alert">
          {alert}
        </p>
      )}
      {body}
      <SignInDialog openAt={dialogAt} onClose={() => setDialogAt(null)} />
      <ConflictsDialog onResolved={onResolved} />
    </Card>
  );
}
