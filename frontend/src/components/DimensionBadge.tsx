import { TagChip } from "./TagChip";
import { dimensionMeta, type Dimension } from "../api/library/labels";

export interface DimensionBadgeProps {
  dimension: Dimension;
  label?: string;
  showEnglish?: boolean;
  iconless?: boolean;
}

/** A pill chip in the dimension's tone: "<label>" or "<label> · <English>". */
export function DimensionBadge({ dimension, label, showEnglish, iconless }: DimensionBadgeProps) {
  const meta = dimensionMeta[dimension];
  const text = label ?? meta.label;
  return (
    <TagChip tone={dimension} pill icon={iconless ? undefined : meta.icon}>
      {showEnglish ? `${text} · ${meta.english}` : text}
    </TagChip>
  );
}
