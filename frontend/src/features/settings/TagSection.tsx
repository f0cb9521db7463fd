import { Inbox } from "lucide-react";
import { Button, Card, EmptyState, Sheet, Skeleton, TagChip, useToast } from "../../components";
import { useLibraryState, useSealEpoch } from "../../api/libraryApi";
import { settingsStore, useSettingsStore } from "../../app/settingsStore";
import { useBackupSession } from "./backupSession";

export function TagSection() {
  const { restoring } = useLibraryState();
  const tags = useSettingsStore((s) => s.tags);
  const appInfo = useSettingsStore((s) => s.appInfo);
  const isLoading = useSettingsStore((s) => s.isLoading);
  const reloading = useSettingsStore((s) => s.isTagReloading);
  const loadError = useSettingsStore((s) => s.loadError);
  const tagError = useSettingsStore((s) => s.tagError);
  const reloadError = useBackupSession((s) => s.reloadError);
  const phase = useBackupSession((s) => s.phase);
  const libraryReloading = phase === "reloading" || (phase === "restoring");
  const st = settingsStore.getState();

  let body: React.ReactNode;
  if (!appInfo && reloadError && phase !== "reloading") {
    body = <EmptyState icon={Inbox} title="标签未能载入" description="请在数据与备份中重试载入。" />;
  } else if (isLoading || reloading || restoring || libraryReloading) {
    body = (
      <div aria-label="正在载入标签" role="status">
        <Skeleton lines={2} />
      </div>
    );
  } else if (loadError) {
    body = (
      <EmptyState
        icon={Inbox}
        title="标签未能载入"
        description="请稍后重试。"
        action={<Button onClick={() => void st.loadSettingsData().catch(() => undefined)}>重试</Button>}
      />
    );
  } else if (tags.length === 0) {
    body = <EmptyState icon={Inbox} title="还没有创建任何标签" description="在过去、现在或未来写下记录并添加标签后，可以在这里统一浏览和整理。" />;
  } else {
    body = (
      <ul className="tw-settings__tags">
        {tags.map((tag) => (
          <li key={tag.name}>
            <TagChip onRemove={restoring ? undefined : () => st.requestRemoveTag(tag)} removeLabel="移除标签">
              {`${tag.name} (${tag.count})`}
            </TagChip>
          </li>
        ))}
      </ul>
    );
  }
  return (
    <Card as="section" className="tw-settings__section" aria-label="全局标签">
      <h2 className="tw-section-title">标签概览</h2>
      <p className="tw-settings__section-hint">过去、现在与未来所有可见记录中正在使用的标签。</p>
      {tagError && (
        <div className="tw-settings__inline-error" role="alert">
          <p>{`移除标签失败：${tagError || "请稍后重试。"}`}</p>
          <Button variant="plain" onClick={st.clearTagError}>
            知道了
          </Button>
        </div>
      )}
      {body}
    </Card>
  );
}

export function RemoveTagSheet() {
  const toast = useToast();
  const { restoring } = useLibraryState();
  const sealEpoch = useSealEpoch();
  const tag = useSettingsStore((s) => s.pendingDeleteTag);
  const deleting = useSettingsStore((s) => s.deletingTagSessions.some((t) => t.name === tag?.name));
  const st = settingsStore.getState();
  const confirm = async () => {
    try {
      await st.confirmRemoveTag();
      toast.show({ tone: "success", title: "标签已移除", description: "已从可见记录中移除标签。" });
    } catch (error) {
      toast.show({ tone: "error", title: "移除标签失败", description: error instanceof Error ? error.message : undefined });
    }
  };
  return (
    <Sheet
      key={sealEpoch}
      open={tag !== null && !restoring}
      onClose={st.cancelRemoveTag}
      title="确认移除标签"
      description={tag ? `确定要从所有可见记录中移除标签「${tag.name}」吗？` : undefined}
      footer={
        <>
          <Button onClick={st.cancelRemoveTag}>取消</Button>
          <Button variant="primary" tone="danger" loading={deleting} onClick={() => void confirm()}>
            确认移除
          </Button>
        </>
      }
    >
      {tag && <p>{`当前共有 ${tag.count} 条可见记录包含标签「${tag.name}」。确认后将从这些记录中批量移除该标签，此操作无法一键撤销。`}</p>}
    </Sheet>
  );
}
