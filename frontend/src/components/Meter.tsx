import type { ReactNode } from "react";

export interface MeterProps {
  label?: ReactNode;
  ariaLabel?: string;
  value: number;
  max: number;
  color?: string;
  valueLabel?: ReactNode;
}

/** Label, bar and value; the bar's ratio is value / max clamped to 0..1. */
export function Meter({ label, ariaLabel, value, max, color, valueLabel }: MeterProps) {
  const ratio = max > 0 ? Math.min(1, Math.max(0, value / max)) : 0;
  return (
    <div className="tw-meter">
      {label && <span className="tw-meter__label">{label}</span>}
      <span
        className="tw-meter__track"
        role="meter"
        aria-label={ariaLabel}
        aria-valuemin={0}
        aria-valuemax={Math.max(max, value)}
        aria-valuenow={value}
      >
        <span className="tw-meter__bar" style={{ width: `${ratio * 100}%`, background: color }} />
      </span>
      <span className="tw-meter__value">{valueLabel ?? value}</span>
    </div>
  );
}
