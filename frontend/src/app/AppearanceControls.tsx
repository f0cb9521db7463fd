import { Monitor, Moon, Sun } from "lucide-react";
import { SegmentedControl, useOptionalToast, type SegmentedOption } from "../components";
import { useAppearanceStore, effectiveTheme, type Theme } from "./appearance";

/** The theme choice: 自动, 浅色, 深色 (icons only when compact, the labels then as accessible names). */
export function AppearanceControls({ compact = false }: { compact?: boolean }) {
  const theme = useAppearanceStore(effectiveTheme);
  const setTheme = useAppearanceStore((s) => s.setTheme);
  const toast = useOptionalToast();
  const options: SegmentedOption<Theme>[] = [
    { value: "system", label: "自动", icon: Monitor },
    { value: "light", label: "浅色", icon: Sun },
    { value: "dark", label: "深色", icon: Moon },
  ].map((o) => (compact ? { value: o.value as Theme, icon: o.icon, ariaLabel: o.label } : { value: o.value as Theme, label: o.label, icon: o.icon }));
  const choose = (next: Theme) => {
    setTheme(next).catch((error: unknown) => {
      const message = error instanceof Error ? error.message : undefined;
      toast?.show({ tone: "error", title: "主题未能保存", description: message });
    });
  };
  return <SegmentedControl aria-label="主题" options={options} value={theme} onChange={choose} />;
}
