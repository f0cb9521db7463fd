import { createContext, useContext, useLayoutEffect, useRef, type MouseEvent, type ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { Icon } from "./Icon";
import { cx } from "./cx";
import { INDICATOR_SPRING_EASING, INDICATOR_SPRING_MS, usePrefersReducedMotion } from "./motionPresets";
import { dimensionMeta, type Dimension } from "../api/library/labels";

export interface SidebarProps {
  header?: ReactNode;
  footer?: ReactNode;
  "aria-label"?: string;
  children?: ReactNode;
}

/** The item whose indicator stood last: the next indicator slides in from where that item is now. */
interface IndicatorTrail {
  from: Element | null;
}
const IndicatorTrailContext = createContext<IndicatorTrail | null>(null);

/** The navigation column of the shell. */
export function Sidebar({ header, footer, children, ...aria }: SidebarProps) {
  const trail = useRef<IndicatorTrail>({ from: null });
  return (
    <IndicatorTrailContext.Provider value={trail.current}>
      <nav className="tw-sidebar" aria-label={aria["aria-label"] ?? "主导航"}>
        {header && <div className="tw-sidebar__header">{header}</div>}
        <div className="tw-sidebar__body">{children}</div>
        {footer && <div className="tw-sidebar__footer">{footer}</div>}
      </nav>
    </IndicatorTrailContext.Provider>
  );
}

/**
 * The active item's indicator. It slides from the previous item by an animation of its own transform, which the
 * engine's compositor runs: the sidebar is neither painted nor laid out again at each frame of the slide.
 */
function SidebarIndicator() {
  const ref = useRef<HTMLSpanElement>(null);
  const trail = useContext(IndicatorTrailContext);
  const reduce = usePrefersReducedMotion();
  useLayoutEffect(() => {
    const el = ref.current;
    const item = el?.parentElement;
    if (!el || !item || !trail) return;
    const from = trail.from;
    trail.from = item;
    if (reduce || !from || from === item || !from.isConnected) return;
    slide(el, from.getBoundingClientRect(), el.getBoundingClientRect());
  }, [trail, reduce]);
  return <span ref={ref} className="tw-sidebar__indicator" aria-hidden="true" />;
}

function slide(el: HTMLElement, from: DOMRect, to: DOMRect): void {
  if (to.width === 0 || to.height === 0 || typeof el.animate !== "function") return;
  const start = `translate(${from.left - to.left}px, ${from.top - to.top}px) scale(${from.width / to.width}, ${from.height / to.height})`;
  const frames = [{ transform: start }, { transform: "none" }];
  try {
    el.animate(frames, { duration: INDICATOR_SPRING_MS, easing: INDICATOR_SPRING_EASING });
  } catch {
    // An engine without linear() easing still slides, on a plain curve.
    el.animate(frames, { duration: INDICATOR_SPRING_MS, easing: "cubic-bezier(0.2, 0.8, 0.2, 1)" });
  }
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
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    if (!onSelect || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
    event.preventDefault();
    onSelect();
  };
  return (
    <li className="tw-sidebar__li">
      <a href={href} className={cx("tw-sidebar__item", active && "tw-sidebar__item--active")} aria-current={active ? "page" : undefined} aria-keyshortcuts={rest["aria-keyshortcuts"]} onClick={onClick}>
        {active && <SidebarIndicator />}
        <Icon icon={icon} size={20} />
        <span className="tw-sidebar__label">{label}</span>
        {badge !== undefined && <span className="tw-sidebar__badge">{badge}</span>}
        {dimension && <span className="tw-sidebar__dot" style={{ background: dimensionMeta[dimension].color }} aria-hidden="true" />}
      </a>
    </li>
  );
}
