import { useEffect } from "react";
import { useNavigate } from "react-router";
import { Button, DimensionBadge, SegmentedControl, Sheet, useOptionalToast } from "../components";
import { getLibraryState, useLibraryState, type Dimension } from "../api/libraryApi";
import { settingsStore, useSettingsStore } from "./settingsStore";

interface Step {
  dimension: Dimension;
  title: string;
  slogan: string;
  description: string;
}

const STEPS: readonly Step[] = [
  { dimension: "past", title: "过去 · 沉淀走过的路", slogan: "Keep the road behind you.", description: "珍藏人生的重要经历、旧日回忆、关键决定与深层反思，让每一段走过的岁月都有迹可循。" },
  { dimension: "present", title: "现在 · 记录当下的温度", slogan: "Hold the warmth of today.", description: "每天一篇安静的富文本日记，随手记下此刻的心情、一闪而过的念头与生活瞬间。" },
  { dimension: "future", title: "未来 · 寄望远方的自己", slogan: "Write to who you will be.", description: "写下心底的梦想与分步目标，或是封存一封寄给未来的时间胶囊信，静候开启的那一天。" },
];

const STEP_OPTIONS = [
  { value: "0", label: "1. 过去" },
  { value: "1", label: "2. 现在" },
  { value: "2", label: "3. 未来" },
] as const;

export function OnboardingDialog({ autoOpen = true }: { autoOpen?: boolean }) {
  const navigate = useNavigate();
  const toast = useOptionalToast();
  const { restoring } = useLibraryState();
  const open = useSettingsStore((s) => s.onboardingOpen);
  const step = useSettingsStore((s) => s.onboardingStep);
  const saving = useSettingsStore((s) => s.isOnboardingSaving);
  const error = useSettingsStore((s) => s.onboardingError);

  useEffect(() => {
    if (autoOpen) settingsStore.getState().checkOnboarding(true).catch(() => undefined);
  }, [autoOpen]);

  const current = STEPS[step] ?? STEPS[0]!;
  const s = settingsStore.getState();

  const finish = async () => {
    if (getLibraryState().restoring) return;
    if (await s.completeOnboarding()) {
      navigate("/present");
      return;
    }
    const message = settingsStore.getState().onboardingError;
    toast?.show({ tone: "error", title: "保存引导状态失败", description: message || "你仍可点击跳过或关闭弹窗继续使用。" });
  };
  const skip = async () => {
    if (getLibraryState().restoring) return;
    if (await s.skipOnboarding()) return;
    const message = settingsStore.getState().onboardingError;
    toast?.show({ tone: "error", title: "保存引导状态失败", description: message || "已暂时关闭引导窗口。" });
  };

  return (
    <Sheet
      open={open && !restoring}
      onClose={() => void skip()}
      width={520}
      title="欢迎来到 Tarnwick"
      description={STEPS.map((x) => x.slogan).join(" ")}
      footer={
        <>
          <Button variant="plain" onClick={() => void skip()} disabled={saving}>
            跳过引导
          </Button>
          {step >= 1 && <Button onClick={() => s.prevOnboardingStep()}>上一步</Button>}
          {step < 2 ? (
            <Button variant="primary" data-autofocus="" onClick={() => s.nextOnboardingStep()}>
              下一步
            </Button>
          ) : (
            <Button variant="primary" loading={saving} onClick={() => void finish()}>
              进入「现在」
            </Button>
          )}
        </>
      }
    >
      <SegmentedControl aria-label="引导步骤" options={STEP_OPTIONS} value={String(step) as "0" | "1" | "2"} onChange={(v) => s.setOnboardingStep(Number(v))} block />
      <div className="tw-onboarding__card" data-dimension={current.dimension}>
        <div className="tw-onboarding__badge">
          <DimensionBadge dimension={current.dimension} showEnglish />
        </div>
        <h3 className="tw-onboarding__title">{current.title}</h3>
        <p className="tw-onboarding__slogan">{current.slogan}</p>
        <p className="tw-onboarding__description">{current.description}</p>
      </div>
      {error && <p className="tw-onboarding__error" role="alert">{`无法保存引导状态：${error}。你仍可点击「跳过引导」或右上角关闭按钮继续使用。`}</p>}
    </Sheet>
  );
}
