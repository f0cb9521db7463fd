import type { CSSProperties } from "react";

export interface SkeletonProps {
  width?: string | number;
  height?: number;
  /** Above 1: a column of bars 10 px apart whose last bar is 60 % wide. */
  lines?: number;
  className?: string;
}

/** Grey placeholder bars, hidden from assistive technology. */
export function Skeleton({ width = "100%", height = 14, lines, className }: SkeletonProps) {
  const bar = (style: CSSProperties, key?: number) => <span key={key} className="tw-skeleton__bar" style={style} />;
  if (lines && lines > 1) {
    return (
      <span className={["tw-skeleton", "tw-skeleton--lines", className].filter(Boolean).join(" ")} aria-hidden="true">
        {Array.from({ length: lines }, (_, i) => bar({ width: i === lines - 1 ? "60%" : width, height }, i))}
      </span>
    );
  }
  return (
    <span className={["tw-skeleton", className].filter(Boolean).join(" ")} aria-hidden="true">
      {bar({ width, height })}
    </span>
  );
}
