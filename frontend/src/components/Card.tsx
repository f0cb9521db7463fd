import type { ElementType, HTMLAttributes, ReactNode } from "react";
import { cx } from "./cx";

export interface CardProps extends HTMLAttributes<HTMLElement> {
  padding?: "none" | "sm" | "md" | "lg";
  /** An interactive card is a button (aria-pressed = selected) that lifts on hover. */
  interactive?: boolean;
  selected?: boolean;
  as?: ElementType;
  disabled?: boolean;
  children?: ReactNode;
}

export function Card({ padding = "md", interactive, selected, as = "div", className, children, ...rest }: CardProps) {
  const classes = cx("tw-card", `tw-card--pad-${padding}`, interactive && "tw-card--interactive", selected && "tw-card--selected", className);
  if (interactive) {
    return (
      <button type="button" aria-pressed={selected ?? false} className={classes} {...(rest as HTMLAttributes<HTMLButtonElement>)}>
        {children}
      </button>
    );
  }
  const Tag = as;
  return (
    <Tag className={classes} {...rest}>
      {children}
    </Tag>
  );
}
