import { Tag } from "lucide-react";
import { TagChip } from "./TagChip";
import { emotionKeys, emotionOf } from "../api/library/labels";

export interface EmotionChipProps {
  emotion: string;
  selected?: boolean;
  onToggle?: () => void;
  onRemove?: () => void;
}

/** A pill with an emotion's icon and label; an unknown key shows as itself. */
export function EmotionChip({ emotion, selected, onToggle, onRemove }: EmotionChipProps) {
  const meta = emotionOf(emotion);
  return (
    <TagChip pill tone={selected ? "accent" : "neutral"} icon={meta?.icon ?? Tag} selected={selected} onToggle={onToggle} onRemove={onRemove}>
      {meta?.label ?? emotion}
    </TagChip>
  );
}

export interface EmotionPickerProps {
  value: readonly string[];
  onChange: (keys: string[]) => void;
  options?: readonly string[];
  /** Adding is refused once this many keys are chosen. */
  max?: number;
  "aria-label"?: string;
}

/** A group of toggle chips. */
export function EmotionPicker({ value, onChange, options = emotionKeys, max, ...aria }: EmotionPickerProps) {
  const toggle = (key: string) => {
    if (value.includes(key)) onChange(value.filter((k) => k !== key));
    else if (max === undefined || value.length < max) onChange([...value, key]);
  };
  return (
    <div role="group" aria-label={aria["aria-label"] ?? "情绪"} className="tw-emotion-picker">
      {options.map((key) => (
        <EmotionChip key={key} emotion={key} selected={value.includes(key)} onToggle={() => toggle(key)} />
      ))}
    </div>
  );
}
