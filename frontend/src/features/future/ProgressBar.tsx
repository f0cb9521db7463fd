import { motion } from "motion/react";
import { usePrefersReducedMotion } from "../../components";
import { cx } from "../../components/cx";

/** A goal's progress: done of total steps; hidden from assistive technology without steps. */
export function ProgressBar({ done, total, compact }: { done: number; total: number; compact?: boolean }) {
  const reduce = usePrefersReducedMotion();
  const ratio = total > 0 ? Math.min(1, Math.max(0, done / total)) : 0;
  const a11y =
    total > 0
      ? { role: "progressbar", "aria-label": "目标进度", "aria-valuemin": 0, "aria-valuemax": total, "aria-valuenow": done, "aria-valuetext": `已完成 ${done} / ${total} 步` }
      : { "aria-hidden": true as const };
  return (
    <span className={cx("tw-future-progress", compact && "tw-future-progress--compact")} {...a11y}>
      <motion.span
        className="tw-future-progress__fill"
        initial={false}
        animate={{ width: `${ratio * 100}%` }}
        transition={reduce ? { duration: 0 } : { type: "spring", stiffness: 260, damping: 30 }}
      />
      {total > 0 && <span className="tw-future-sr">已完成 {done} / {total} 步</span>}
    </span>
  );
}
