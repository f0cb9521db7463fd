import type { MouseEvent, ReactNode } from "react";
import { motion } from "motion/react";
import type { LucideIcon } from "lucide-react";
import { Icon } from "./Icon";
import { cx } from "./cx";
import { indicatorSpring, usePrefersReducedMotion } from "./motionPresets";
import { dimensionMeta, type Dimension } from "../api/library/labels";

export interface SidebarProps {
  header?: ReactNode;
  footer?: ReactNode;
  "aria-label"?: string;
  children?: ReactNode;
}

/** The navigation column of the shell. */
export function Sidebar({ header, footer, children, ...aria }: SidebarProps) {
  return (
    <nav className="tw-sidebar" aria-label={aria["aria-label"] ?? "主导航"}>
      {header && <div className="tw-sidebar__header">{header}</div>}
      <div className="tw-sidebar__body">{children}</div>
      {footer && <div className="tw-sidebar__footer">{footer}</div>}
    </nav>
  );
}

export function SidebarSection({ title, children }: { title?: ReactNode; children?: ReactNode }) {
  return (
    <div className="tw-sidebar__section" role="group" aria-label={typeof title === "string" ? title : undefined}>
      {title && <p className="tw-sidebar__section-title">{title}</p>}
      <ul>{children}</ul>
    </div>
  );
}

export interface SidebarItemProps {
  icon: LucideIcon;
  label: string;
  href: string;
  active?: boolean;
  dimension?: Dimension;
  badge?: ReactNode;
  /** Called instead of following the link on a plain primary click. */
  onSelect?: () => void;
  "aria-keyshortcuts"?: string;
}

/** A navigation link; the active one has aria-current "page" and the sliding indicator. */
export function SidebarItem({ icon, label, href, active, dimension, badge, onSelect, ...rest }: SidebarItemProps) {
  const reduce = usePrefersReducedMotion();
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    if (!onSelect || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
    event.preventDefault();
    onSelect();
  };
  return (
    <li className="tw-sidebar__li">
      <a href={href} className={cx("tw-sidebar__item", active && "tw-sidebar__item--active")} aria-current={active ? "page" : undefined} aria-keyshortcuts={rest["aria-keyshortcuts"]} onClick={onClick}>
        {active && <motion.span layoutId="tw-sidebar-indicator" className="tw-sidebar__indicator" transition={reduce ? { duration: 0 } : indicatorSpring} aria-hidden="true" />}
        <Icon icon={icon} size={20} />
        <span className="tw-sidebar__label">{label}</span>
        {badge !== undefined && <span className="tw-sidebar__badge">{badge}</span>}
        {dimension && <span className="tw-sidebar__dot" style={{ background: dimensionMeta[dimension].color }} aria-hidden="true" />}
      </a>
    </li>
  );
}
