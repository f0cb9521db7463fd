import { useId, type CSSProperties, type ReactNode } from "react";
import { cx } from "./cx";
import { dimensionMeta, type Dimension } from "../api/library/labels";

export interface TimelineGroupProps {
  label: ReactNode;
  caption?: ReactNode;
  id?: string;
  tone?: Dimension;
  children?: ReactNode;
}

/** A section labelled by its level-2 heading, with a caption and an ordered list of rows. */
export function TimelineGroup({ label, caption, id, tone, children }: TimelineGroupProps) {
  const autoId = useId();
  const headingId = id ? `${id}-heading` : autoId;
  return (
    <section className="tw-tl-group" id={id} aria-labelledby={headingId}>
      <h2 id={headingId} className="tw-tl-group__label" style={tone ? { color: dimensionMeta[tone].textColor } : undefined}>
        {label}
      </h2>
      {caption && <div className="tw-tl-group__caption">{caption}</div>}
      <ol className="tw-tl-group__list">{children}</ol>
    </section>
  );
}

export interface TimelineItemProps {
  dimension: Dimension;
  planned?: boolean;
  date?: ReactNode;
  dateCaption?: ReactNode;
  children?: ReactNode;
}

/** A row: date column, a rail node in the dimension's colour (dashed when planned), the body. */
export function TimelineItem({ dimension, planned, date, dateCaption, children }: TimelineItemProps) {
  const color = planned ? dimensionMeta.future.color : dimensionMeta[dimension].color;
  return (
    <li className="tw-tl-item">
      <div className="tw-tl-item__date">
        <span className="tw-tl-item__day">{date}</span>
        {dateCaption && <span className="tw-tl-item__caption">{dateCaption}</span>}
      </div>
      <span className={cx("tw-tl-node", planned && "tw-tl-node--planned")} style={{ "--tw-node": color } as CSSProperties} aria-hidden="true" />
      <div className="tw-tl-item__body">{children}</div>
    </li>
  );
}

export interface TimelineMarkerProps {
  label: ReactNode;
  date?: ReactNode;
  id?: string;
}

/** The "now" row: a node in the present colour and a label. */
export function TimelineMarker({ label, date, id }: TimelineMarkerProps) {
  return (
    <li className="tw-tl-item tw-tl-marker" id={id}>
      <div className="tw-tl-item__date">
        <span className="tw-tl-item__day">{date}</span>
      </div>
      <span className="tw-tl-node tw-tl-node--now" style={{ "--tw-node": dimensionMeta.present.color } as CSSProperties} aria-hidden="true" />
      <div className="tw-tl-item__body tw-tl-marker__label">{label}</div>
    </li>
  );
}

export interface JumpNavItem {
  key: string;
  label: ReactNode;
  ariaLabel?: string;
  tone?: Dimension;
}

export interface JumpNavProps {
  items: readonly JumpNavItem[];
  active?: string;
  /** The item whose jump is loading: shown busy until it lands. */
  busy?: string;
  onJump: (key: string) => void;
  "aria-label": string;
}

/** A navigation list of buttons; the active one has aria-current "true". Nothing without items. */
export function JumpNav({ items, active, busy, onJump, ...aria }: JumpNavProps) {
  if (items.length === 0) return null;
  return (
    <nav className="tw-jumpnav" aria-label={aria["aria-label"]}>
      <ul>
        {items.map((item) => (
          <li key={item.key}>
            <button
              type="button"
              className={cx("tw-jumpnav__item", item.key === active && "tw-jumpnav__item--active", item.key === busy && "tw-jumpnav__item--busy")}
              aria-current={item.key === active ? "true" : undefined}
              aria-busy={item.key === busy ? true : undefined}
              aria-label={item.ariaLabel}
              style={item.tone ? { color: dimensionMeta[item.tone].textColor } : undefined}
              onClick={() => onJump(item.key)}
            >
              {item.label}
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}
