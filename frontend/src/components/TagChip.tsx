import type { ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { X } from "lucide-react";
import { Icon } from "./Icon";
import { cx } from "./cx";

export type ChipTone = "neutral" | "past" | "present" | "future" | "accent";

export interface TagChipProps {
  tone?: ChipTone;
  icon?: LucideIcon;
  pill?: boolean;
  /** Makes the chip a toggle button with aria-pressed. */
  onToggle?: () => void;
  selected?: boolean;
  /** Adds a remove button labelled "<removeLabel> <text>". */
  onRemove?: () => void;
  removeLabel?: string;
  title?: string;
  className?: string;
  children: ReactNode;
}

/** A static chip, a toggle chip, or a chip with a remove button. */
export function TagChip({ tone = "neutral", icon, pill, onToggle, selected, onRemove, removeLabel = "移除", title, className, children }: TagChipProps) {
  const classes = cx("tw-chip", `tw-chip--${tone}`, pill && "tw-chip--pill", selected && "tw-chip--selected", className);
  const content = (
    <>
      {icon && <Icon icon={icon} size={14} />}
      <span className="tw-chip__text">{children}</span>
    </>
  );
  if (onToggle) {
    return (
      <button type="button" className={classes} aria-pressed={selected ?? false} title={title} onClick={onToggle}>
        {content}
      </button>
    );
  }
  const text = typeof children === "string" || typeof children === "number" ? String(children) : title ?? "";
  return (
    <span className={classes} title={title}>
      {content}
      {onRemove && (
        <button type="button" className="tw-chip__remove" aria-label={`${removeLabel} ${text}`} onClick={onRemove}>
          <Icon icon={X} size={12} />
        </button>
      )}
    </span>
  );
}
