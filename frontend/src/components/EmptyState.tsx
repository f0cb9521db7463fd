import type { CSSProperties, ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { AlertCircle, Inbox } from "lucide-react";
import { Icon } from "./Icon";
import { cx } from "./cx";
import { dimensionMeta, type Dimension } from "../api/library/labels";

export interface EmptyStateProps {
  icon?: LucideIcon;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  tone?: "default" | "error";
  dimension?: Dimension;
  className?: string;
}

/** An empty or failed state; the error tone is an alert. */
export function EmptyState({ icon, title, description, action, tone = "default", dimension, className }: EmptyStateProps) {
  const glyph = icon ?? (tone === "error" ? AlertCircle : Inbox);
  const tint = dimension
    ? ({ "--tw-empty-soft": dimensionMeta[dimension].softColor, "--tw-empty-text": dimensionMeta[dimension].textColor } as CSSProperties)
    : undefined;
  return (
    <div className={cx("tw-empty", `tw-empty--${tone}`, dimension && "tw-empty--tinted", className)} role={tone === "error" ? "alert" : undefined} style={tint}>
      <div className="tw-empty__icon">
        <Icon icon={glyph} size={24} />
      </div>
      <p className="tw-empty__title">{title}</p>
      {description && <p className="tw-empty__description">{description}</p>}
      {action && <div className="tw-empty__action">{action}</div>}
    </div>
  );
}
