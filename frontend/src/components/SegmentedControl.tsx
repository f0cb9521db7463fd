import { useId, useRef, type KeyboardEvent } from "react";
import { motion } from "motion/react";
import type { LucideIcon } from "lucide-react";
import { Icon } from "./Icon";
import { cx } from "./cx";
import { rovingTarget } from "./keys";
import { indicatorSpring, usePrefersReducedMotion } from "./motionPresets";

export interface SegmentedOption<V extends string> {
  value: V;
  label?: string;
  icon?: LucideIcon;
  /** The accessible name when the label is not shown. */
  ariaLabel?: string;
}

export interface SegmentedControlProps<V extends string> {
  options: readonly SegmentedOption<V>[];
  value: V;
  onChange: (value: V) => void;
  block?: boolean;
  "aria-label": string;
  className?: string;
}

/** A radio group of buttons with roving focus: only the selected option is a tab stop. */
export function SegmentedControl<V extends string>({ options, value, onChange, block, className, ...aria }: SegmentedControlProps<V>) {
  const reduce = usePrefersReducedMotion();
  const group = useId();
  const buttons = useRef<Array<HTMLButtonElement | null>>([]);
  const selected = Math.max(0, options.findIndex((o) => o.value === value));

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const next = rovingTarget(event.key, index, options.length);
    if (next === null) return;
    event.preventDefault();
    const option = options[next];
    if (!option) return;
    onChange(option.value);
    buttons.current[next]?.focus();
  };

  return (
    <div role="radiogroup" aria-label={aria["aria-label"]} className={cx("tw-segmented", block && "tw-segmented--block", className)}>
      {options.map((option, index) => {
        const checked = index === selected;
        return (
          <button
            key={option.value}
            ref={(el) => {
              buttons.current[index] = el;
            }}
            type="button"
            role="radio"
            aria-checked={checked}
            aria-label={option.ariaLabel}
            tabIndex={checked ? 0 : -1}
            className={cx("tw-segmented__option", checked && "tw-segmented__option--selected")}
            onClick={() => onChange(option.value)}
            onKeyDown={(event) => onKeyDown(event, index)}
          >
            {checked && (
              <motion.span
                layoutId={`tw-seg-${group}`}
                className="tw-segmented__thumb"
                transition={reduce ? { duration: 0 } : indicatorSpring}
                aria-hidden="true"
              />
            )}
            {option.icon && <Icon icon={option.icon} size={16} />}
            {option.label && <span className="tw-segmented__label">{option.label}</span>}
          </button>
        );
      })}
    </div>
  );
}
