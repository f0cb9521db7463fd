import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { LoaderCircle } from "lucide-react";
import { Icon } from "./Icon";
import { cx } from "./cx";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "primary" | "secondary" | "plain";
  size?: "md" | "lg";
  icon?: LucideIcon;
  iconEnd?: LucideIcon;
  tone?: "default" | "danger";
  /** Disables the button, sets aria-busy and shows a spinning loader in place of the icon. */
  loading?: boolean;
  block?: boolean;
  children?: ReactNode;
}

/** The kit's button; an icon without text content makes the icon-only form (give it aria-label). */
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "secondary", size = "md", icon, iconEnd, tone = "default", loading, block, type = "button", disabled, className, children, ...rest },
  ref,
) {
  const iconSize = size === "lg" ? 20 : 16;
  const hasText = children !== undefined && children !== null && children !== false && children !== "";
  const lead = loading ? LoaderCircle : icon;
  return (
    <button
      ref={ref}
      type={type}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      className={cx(
        "tw-button",
        `tw-button--${variant}`,
        `tw-button--${size}`,
        tone === "danger" && "tw-button--danger",
        block && "tw-button--block",
        !hasText && (icon || loading) && "tw-button--icon-only",
        className,
      )}
      {...rest}
    >
      {lead && <Icon icon={lead} size={iconSize} className={loading ? "tw-spin" : undefined} />}
      {hasText && <span className="tw-button__label">{children}</span>}
      {iconEnd && <Icon icon={iconEnd} size={iconSize} />}
    </button>
  );
});
