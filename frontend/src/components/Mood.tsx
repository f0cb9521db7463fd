import { useRef, type KeyboardEvent } from "react";
import { Icon } from "./Icon";
import { cx } from "./cx";
import { rovingTarget } from "./keys";
import { moodOf, moodScale } from "../api/library/labels";

export interface MoodIconProps {
  mood: number;
  size?: number;
  colored?: boolean;
}

/** The icon of a mood value, an image named "心情：<label>" with the label as tooltip. */
export function MoodIcon({ mood, size = 20, colored = true }: MoodIconProps) {
  const meta = moodOf(mood) ?? moodScale[2]!;
  return (
    <span className="tw-mood-icon" role="img" aria-label={`心情：${meta.label}`} title={meta.label} style={colored ? { color: meta.color } : undefined}>
      <Icon icon={meta.icon} size={size} />
    </span>
  );
}

export interface MoodPickerProps {
  value: number | null;
  onChange: (mood: number) => void;
  showLabels?: boolean;
  "aria-label"?: string;
  className?: string;
}

/**
 * A radio group of the five moods; arrows, Home and End move and choose
 * (wrapping). The tab stop is the selected mood, or the first one.
 */
export function MoodPicker({ value, onChange, showLabels = true, className, ...aria }: MoodPickerProps) {
  const buttons = useRef<Array<HTMLButtonElement | null>>([]);
  const selected = moodScale.findIndex((m) => m.value === value);
  const choose = (mood: number) => {
    if (mood !== value) onChange(mood);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const next = rovingTarget(event.key, index, moodScale.length);
    if (next === null) return;
    event.preventDefault();
    choose(moodScale[next]!.value);
    buttons.current[next]?.focus();
  };
  return (
    <div role="radiogroup" aria-label={aria["aria-label"] ?? "心情"} className={cx("tw-mood-picker", !showLabels && "tw-mood-picker--compact", className)}>
      {moodScale.map((mood, index) => {
        const checked = index === selected;
        return (
          <button
            key={mood.value}
            ref={(el) => {
              buttons.current[index] = el;
            }}
            type="button"
            role="radio"
            aria-checked={checked}
            aria-label={showLabels ? undefined : mood.label}
            tabIndex={checked || (selected < 0 && index === 0) ? 0 : -1}
            className={cx("tw-chip", "tw-chip--pill", "tw-mood-option", checked && "tw-chip--selected")}
            style={{ ["--tw-mood-color" as string]: mood.color }}
            onClick={() => choose(mood.value)}
            onKeyDown={(event) => onKeyDown(event, index)}
          >
            <Icon icon={mood.icon} size={showLabels ? 16 : 20} />
            {showLabels && <span>{mood.label}</span>}
          </button>
        );
      })}
    </div>
  );
}
