// The settings page: keyboard, appearance, data and backups, cloud, tags and about.
import { useEffect } from "react";
import { Route, Routes } from "react-router";
import { Compass, Sparkles } from "lucide-react";
import { Button, Card, PageFrame, Skeleton, TagChip } from "../../components";
import { useLetterVisibilityRefresh, useLibraryState, useOpenDialogCount } from "../../api/libraryApi";
import { AppearanceControls } from "../../app/AppearanceControls";
import { useAppearanceStore } from "../../app/appearance";
import { ShortcutList } from "../../app/ShortcutList";
import { settingsStore, useSettingsStore } from "../../app/settingsStore";
import { setSingleKeyShortcuts, useSingleKeyShortcuts } from "../../app/shortcuts";
import { DataAndBackups } from "./BackupSection";
import { DataLocationSheet, ExportConfirmSheet, PathPromptSheet, RestoreConfirmSheet } from "./BackupSheets";
import { useBackupSession } from "./backupSession";
import { CloudSection } from "./CloudSection";
import { CloudEditPage } from "./cloud/CloudEdit";
import { useCloudState } from "./cloud/cloudStore";
import { noCloudConfigured } from "./cloud/presentation";
import { RemoveTagSheet, TagSection } from "./TagSection";
import "./settings.css";

function Row({ title, hint, children }: { title: string; hint: string; children?: React.ReactNode }) {
  return (
    <div className="tw-settings__row">
      <div className="tw-settings__row-text">
        <p className="tw-settings__row-title">{title}</p>
        <p className="tw-settings__row-hint">{hint}</p>
      </div>
      {children && <div className="tw-settings__row-actions">{children}</div>}
    </div>
  );
}

function KeyboardSection() {
  const on = useSingleKeyShortcuts();
  return (
    <Card as="section" className="tw-settings__section" aria-label="键盘快捷键">
      <h2 className="tw-section-title">键盘快捷键</h2>
      <label className="tw-settings__check">
        <input type="checkbox" checked={on} onChange={(e) => setSingleKeyShortcuts(e.currentTarget.checked)} />
        启用单字符快捷键（/ 和 ?）
      </label>
      <ShortcutList allowCharacters={on} />
    </Card>
  );
}

function AppearanceSection() {
  const material = useAppearanceStore((s) => s.system?.material);
  return (
    <Card as="section" className="tw-settings__section" aria-label="外观设置">
      <h2 className="tw-section-title">外观</h2>
      <p className="tw-settings__section-hint">选择应用色彩主题。毛玻璃材质在浅色与深色模式下固定开启。</p>
      <Row title="主题模式" hint="自动跟随系统深浅色，或手动固定为浅色、深色。">
        <AppearanceControls />
      </Row>
      <Row title="窗口材质" hint="侧边栏、工具栏与浮层固定启用毛玻璃效果，内容卡片保持清晰不模糊。">
        <TagChip tone="accent">{material === "mica" ? "系统材质 · 毛玻璃已启用" : "毛玻璃常开"}</TagChip>
      </Row>
    </Card>
  );
}

function AboutSection() {
  const info = useSettingsStore((s) => s.appInfo);
  const noCloud = useCloudState((s) => noCloudConfigured(s.status));
  return (
    <Card as="section" className="tw-settings__section" aria-label="关于 Tarnwick">
      <h2 className="tw-section-title">关于 Tarnwick</h2>
      <p className="tw-settings__section-hint">私人的人生记录与成长空间</p>
      <div className="tw-settings__about">
        <p className="tw-settings__about-name">Tarnwick</p>
        <p className="tw-settings__about-line">A quiet place for the past, the present and the future.</p>
        <p className="tw-settings__about-line">把走过的路、此刻的心情和未来的期许，安放在同一个地方。</p>
        <div className="tw-settings__chips">
          <TagChip tone="accent" icon={Sparkles}>{`版本 v${info?.appVersion ?? "—"}`}</TagChip>
          <TagChip>{`契约 v${info?.contractVersion ?? "—"}`}</TagChip>
          <TagChip>{`日记库 Schema v${info?.schemaVersion ?? "—"}`}</TagChip>
        </div>
      </div>
      <Row title="隐私与数据归属" hint={noCloud ? "日记和附件保存在本机。此版本未配置云端服务。" : "日记和附件默认保存在本机。你可以在「云同步」中选择是否启用云端同步。"}>
        <TagChip>默认本机</TagChip>
      </Row>
      <Row title="程序位置" hint="安装时可以选择安装位置，默认 ~/.local/opt/Tarnwick；便携版在打开它的文件夹里运行。">
        <TagChip>安装时可改</TagChip>
      </Row>
    </Card>
  );
}

/** "/settings/cloud-edit/<id>" edits an entry a conflict resolution handed back; every other address is the page. */
export default function SettingsPage() {
  return (
    <Routes>
      <Route path="cloud-edit/:id" element={<CloudEditPage />} />
      <Route path="*" element={<SettingsMain />} />
    </Routes>
  );
}

function SettingsMain() {
  const { restoring } = useLibraryState();
  const dialogs = useOpenDialogCount();
  const appInfo = useSettingsStore((s) => s.appInfo);
  const loadError = useSettingsStore((s) => s.loadError);
  const lastRestore = useBackupSession((s) => s.lastRestore);
  useLetterVisibilityRefresh();

  useEffect(() => {
    settingsStore.getState().loadSettingsData().catch(() => undefined);
  }, []);

  const firstLoad = !appInfo && !restoring && !lastRestore;
  let content: React.ReactNode;
  if (firstLoad && loadError) {
    content = (
      <Card className="tw-settings__section" role="alert">
        <h2 className="tw-section-title">无法加载应用设置</h2>
        <p>{loadError || "读取本机配置时遇到问题，请重试。"}</p>
        <Button onClick={() => settingsStore.getState().loadSettingsData().catch(() => undefined)}>重试</Button>
      </Card>
    );
  } else if (firstLoad) {
    content = (
      <div aria-label="正在加载设置" role="status" className="tw-settings__loading">
        <Card className="tw-settings__section">
          <Skeleton lines={3} />
        </Card>
        <Card className="tw-settings__section">
          <Skeleton lines={4} />
        </Card>
      </div>
    );
  } else {
    content = (
      <div className="tw-settings__sections" inert={restoring || undefined} aria-busy={restoring || undefined}>
        <KeyboardSection />
        <AppearanceSection />
        <DataAndBackups />
        <CloudSection />
        <TagSection />
        <AboutSection />
      </div>
    );
  }

  return (
    <PageFrame
      title="设置"
      subtitle="外观、数据与云同步"
      actions={
        <Button variant={dialogs > 0 || restoring ? "secondary" : "primary"} icon={Compass} disabled={restoring} onClick={() => settingsStore.getState().reopenOnboarding()}>
          重新查看引导
        </Button>
      }
    >
      {content}
      <PathPromptSheet />
      <ExportConfirmSheet />
      <RestoreConfirmSheet />
      <DataLocationSheet />
      <RemoveTagSheet />
    </PageFrame>
  );
}
