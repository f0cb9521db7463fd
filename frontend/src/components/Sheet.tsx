import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { AnimatePresence, motion, useIsPresent } from "motion/react";
import { X } from "lucide-react";
import { Button } from "./Button";
import { initialFocusTarget, nextFocusTarget } from "./focus";
import { isComposingKey } from "./keys";
import { scrimMotion, sheetMotion, usePrefersReducedMotion } from "./motionPresets";
import { raiseOpenDialogs } from "../api/library/state";

export interface SheetProps {
  open: boolean;
  onClose: () => void;
  onExitComplete?: () => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  width?: number;
  hideClose?: boolean;
  /** The title takes focus on opening (a dialog opened by an address) and names the route. */
  routeHeading?: boolean;
}

// Open sheets, the top one last. Only the top one handles keys.
interface StackEntry {
  panel: () => HTMLElement | null;
  close: () => void;
}
const stack: StackEntry[] = [];

function onKeyDownCapture(event: KeyboardEvent): void {
  const top = stack[stack.length - 1];
  const panel = top?.panel();
  if (!top || !panel) return;
  if (event.key === "Escape") {
    if (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey || isComposingKey(event)) return;
    event.stopPropagation();
    event.preventDefault();
    top.close();
    return;
  }
  if (event.key === "Tab" && !event.ctrlKey && !event.altKey && !event.metaKey) {
    event.preventDefault();
    const target = nextFocusTarget(panel, document.activeElement, event.shiftKey);
    (target ?? panel).focus();
  }
}

function pushSheet(entry: StackEntry): () => void {
  if (stack.length === 0) window.addEventListener("keydown", onKeyDownCapture, true);
  stack.push(entry);
  return () => {
    const i = stack.indexOf(entry);
    if (i >= 0) stack.splice(i, 1);
    if (stack.length === 0) window.removeEventListener("keydown", onKeyDownCapture, true);
  };
}

/** How many sheets are open (the gallery and tests read it). */
export function openSheetCount(): number {
  return stack.length;
}

/** The layer of one sheet; inert while its closing animation runs. */
function SheetLayer({ children }: { children: ReactNode }) {
  const present = useIsPresent();
  return (
    <div className="tw-sheet-layer" inert={!present || undefined}>
      {children}
    </div>
  );
}

/** The modal dialog of every page: a focus trap over a scrim; Escape closes the top sheet only. */
export function Sheet({ open, onClose, onExitComplete, title, description, children, footer, width = 520, hideClose, routeHeading }: SheetProps) {
  const reduce = usePrefersReducedMotion();
  const titleId = useId();
  const descriptionId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const leave = pushSheet({ panel: () => panel.current, close: () => closeRef.current() });
    const release = raiseOpenDialogs();
    const node = panel.current;
    if (node) initialFocusTarget(node).focus();
    return () => {
      leave();
      release();
      requestAnimationFrame(() => {
        const active = document.activeElement;
        const stillInside = active && node?.contains(active);
        if (!active || active === document.body || stillInside) opener?.focus({ preventScroll: true });
      });
    };
  }, [open]);

  return createPortal(
    <AnimatePresence onExitComplete={onExitComplete}>
      {open && (
        <SheetLayer key="sheet">
          <motion.div className="tw-sheet-scrim" variants={scrimMotion} initial="initial" animate="animate" exit="exit" onClick={() => closeRef.current()} aria-hidden="true" />
          <motion.div
            ref={panel}
            role="dialog"
            aria-modal="true"
            aria-labelledby={titleId}
            aria-describedby={description ? descriptionId : undefined}
            tabIndex={-1}
            className="tw-sheet"
            style={{ maxWidth: width }}
            variants={sheetMotion(reduce)}
            initial="initial"
            animate="animate"
            exit="exit"
          >
            <div className="tw-sheet__header">
              <div className="tw-sheet__titles">
                <h2
                  id={titleId}
                  className="tw-sheet__title"
                  {...(routeHeading ? { "data-route-dialog-title": "", "data-autofocus": "", tabIndex: -1 } : {})}
                >
                  {title}
                </h2>
                {description && (
                  <p id={descriptionId} className="tw-sheet__description">
                    {description}
                  </p>
                )}
              </div>
              {!hideClose && <Button variant="plain" icon={X} aria-label="关闭" onClick={() => closeRef.current()} />}
            </div>
            <div className="tw-sheet__body" role="region" aria-label="弹窗内容" tabIndex={-1}>
              {children}
            </div>
            {footer && <div className="tw-sheet__footer">{footer}</div>}
          </motion.div>
        </SheetLayer>
      )}
    </AnimatePresence>,
    document.body,
  );
}
