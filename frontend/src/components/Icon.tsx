import type { LucideIcon } from "lucide-react";

export interface IconProps {
  icon: LucideIcon;
  size?: number;
  className?: string;
  /** With a label the icon is an image with that name; without, it is hidden from assistive technology. */
  label?: string;
}

/** An icon of the icon set; the stroke stays 1.75 px at every size. */
export function Icon({ icon: Glyph, size = 16, className, label }: IconProps) {
  const a11y = label ? { role: "img", "aria-label": label } : { "aria-hidden": true as const };
  return (
    <Glyph
      size={size}
      strokeWidth={1.75}
      absoluteStrokeWidth
      className={["tw-icon", className].filter(Boolean).join(" ")}
      focusable="false"
      {...a11y}
    />
  );
}
