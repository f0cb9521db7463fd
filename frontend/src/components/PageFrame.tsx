import { useEffect, useRef, useState, type ReactNode } from "react";
import { cx } from "./cx";

export interface ToolbarProps {
  title?: ReactNode;
  subtitle?: ReactNode;
  leading?: ReactNode;
  actions?: ReactNode;
  position?: "top" | "bottom";
  /** 0..1: deepens the toolbar's blur as the page scrolls. */
  scrollDepth?: number;
}

/** A page's header (footer at the bottom) with its level-1 heading, which the shell focuses on navigation. */
export function Toolbar({ title, subtitle, leading, actions, position = "top", scrollDepth }: ToolbarProps) {
  const ref = useRef<HTMLElement>(null);
  useEffect(() => {
    if (scrollDepth === undefined || !ref.current) return;
    ref.current.style.setProperty("--tw-scroll-depth", String(scrollDepth));
  }, [scrollDepth]);
  const Tag = position === "bottom" ? "footer" : "header";
  return (
    <Tag ref={ref} className={cx("tw-toolbar", `tw-toolbar--${position}`)}>
      {leading && <div className="tw-toolbar__leading">{leading}</div>}
      <div className="tw-toolbar__titles">
        {title !== undefined && (
          <h1 className="tw-toolbar__title" tabIndex={-1}>
            {title}
          </h1>
        )}
        {subtitle && <p className="tw-toolbar__subtitle">{subtitle}</p>}
      </div>
      {actions && <div className="tw-toolbar__actions">{actions}</div>}
    </Tag>
  );
}

export interface PageFrameProps {
  title?: ReactNode;
  subtitle?: ReactNode;
  leading?: ReactNode;
  actions?: ReactNode;
  width?: "reading" | "wide";
  className?: string;
  children?: ReactNode;
}

/** A Toolbar over the page's scroll container; its main element is "main-content" (the skip link's target). */
export function PageFrame({ title, subtitle, leading, actions, width = "reading", className, children }: PageFrameProps) {
  const [depth, setDepth] = useState(0);
  const onScroll = (event: React.UIEvent<HTMLDivElement>) => {
    const next = Math.min(1, Math.max(0, event.currentTarget.scrollTop / 96));
    setDepth((old) => (old === next ? old : next));
  };
  return (
    <div className={cx("tw-page", className)}>
      <Toolbar title={title} subtitle={subtitle} leading={leading} actions={actions} scrollDepth={depth} />
      <div className="tw-page__scroll" onScroll={onScroll}>
        <main id="main-content" tabIndex={-1} className={cx("tw-page__main", `tw-page__main--${width}`)}>
          {children}
        </main>
      </div>
    </div>
  );
}
