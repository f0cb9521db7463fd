import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { AnimatePresence, motion } from "motion/react";
import { AlertCircle, CheckCircle2, Info, X } from "lucide-react";
import { Icon } from "./Icon";
import { Button } from "./Button";
import { toastMotion, usePrefersReducedMotion } from "./motionPresets";

export type ToastTone = "info" | "success" | "error";

export interface ToastInput {
  title: ReactNode;
  description?: ReactNode;
  tone?: ToastTone;
  /** Milliseconds; 0 stays until dismissed. Default: 0 for errors, 4000 otherwise. */
  duration?: number;
  action?: { label: string; onClick: () => void };
}

export interface ToastApi {
  show: (toast: ToastInput) => number;
  dismiss: (id: number) => void;
}

interface ShownToast {
  id: number;
  generation: number;
  page: string;
  duration: number;
  toast: ToastInput;
}

const ToastContext = createContext<ToastApi | null>(null);

export const TOAST_LIMIT = 3;

/** The list after adding `next`: at most three, dropping the oldest auto-dismissing one first. */
export function admitToast<T extends { id: number; duration: number }>(list: readonly T[], next: T): T[] {
  const all = [...list, next];
  while (all.length > TOAST_LIMIT) {
    const victim = all.findIndex((t) => t.duration > 0 && t.id !== next.id);
    all.splice(victim >= 0 ? victim : 0, 1);
  }
  return all;
}

export interface ToastProviderProps {
  /** The library generation: toasts of older generations disappear, and their shows are dropped. */
  generation?: number;
  /** While set (a restore runs) toasts are inert and show no action. */
  actionsDisabled?: boolean;
  /** The page shown: toasts shown on another page disappear when it changes, so none covers the next page. */
  page?: string;
  children?: ReactNode;
}

export function ToastProvider({ generation = 0, actionsDisabled = false, page = "", children }: ToastProviderProps) {
  const [toasts, setToasts] = useState<ShownToast[]>([]);
  const counter = useRef(0);
  const latestGeneration = useRef(generation);
  latestGeneration.current = generation;
  const latestPage = useRef(page);
  latestPage.current = page;
  const actionsOff = useRef(actionsDisabled);
  actionsOff.current = actionsDisabled;
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const dismiss = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (timer) clearTimeout(timer);
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const show = useCallback(
    (toast: ToastInput) => {
      const id = ++counter.current;
      if (generation !== latestGeneration.current) return id;
      const duration = toast.duration ?? (toast.tone === "error" ? 0 : 4000);
      setToasts((list) => admitToast(list, { id, generation, page: latestPage.current, duration, toast }));
      if (duration > 0) timers.current.set(id, setTimeout(() => dismiss(id), duration));
      return id;
    },
    [generation, dismiss],
  );

  useEffect(() => {
    setToasts((list) => (list.some((t) => t.generation !== generation) ? list.filter((t) => t.generation === generation) : list));
  }, [generation]);

  useEffect(() => {
    setToasts((list) => (list.some((t) => t.page !== page) ? list.filter((t) => t.page === page) : list));
  }, [page]);

  useEffect(() => {
    const all = timers.current;
    return () => {
      for (const timer of all.values()) clearTimeout(timer);
    };
  }, []);

  const api = useMemo(() => ({ show, dismiss }), [show, dismiss]);
  const runAction = (item: ShownToast) => {
    if (actionsOff.current || item.generation !== latestGeneration.current) return;
    dismiss(item.id);
    item.toast.action?.onClick();
  };
  const errors = toasts.filter((t) => t.toast.tone === "error");
  const others = toasts.filter((t) => t.toast.tone !== "error");

  return (
    <ToastContext.Provider value={api}>
      {children}
      <div className="tw-toasts" inert={actionsDisabled || undefined}>
        <div role="alert" aria-live="assertive" className="tw-toasts__region">
          <ToastList items={errors} actionsDisabled={actionsDisabled} onAction={runAction} onDismiss={dismiss} />
        </div>
        <div role="status" aria-live="polite" className="tw-toasts__region">
          <ToastList items={others} actionsDisabled={actionsDisabled} onAction={runAction} onDismiss={dismiss} />
        </div>
      </div>
    </ToastContext.Provider>
  );
}

const TONE_ICONS = { info: Info, success: CheckCircle2, error: AlertCircle } as const;

function ToastList({ items, actionsDisabled, onAction, onDismiss }: { items: ShownToast[]; actionsDisabled: boolean; onAction: (t: ShownToast) => void; onDismiss: (id: number) => void }) {
  const reduce = usePrefersReducedMotion();
  return (
    <AnimatePresence initial={false}>
      {items.map((item) => {
        const tone = item.toast.tone ?? "info";
        return (
          <motion.div key={item.id} layout={!reduce} className={`tw-toast tw-toast--${tone}`} variants={toastMotion(reduce)} initial="initial" animate="animate" exit="exit">
            <Icon icon={TONE_ICONS[tone]} size={20} className="tw-toast__icon" />
            <div className="tw-toast__text">
              <p className="tw-toast__title">{item.toast.title}</p>
              {item.toast.description && <p className="tw-toast__description">{item.toast.description}</p>}
            </div>
            {item.toast.action && !actionsDisabled && (
              <Button variant="plain" onClick={() => onAction(item)}>
                {item.toast.action.label}
              </Button>
            )}
            <Button variant="plain" icon={X} aria-label="关闭通知" onClick={() => onDismiss(item.id)} />
          </motion.div>
        );
      })}
    </AnimatePresence>
  );
}

/** Shows and dismisses toasts; only inside <ToastProvider>. */
export function useToast(): ToastApi {
  const api = useContext(ToastContext);
  if (!api) throw new Error("useToast must be used inside <ToastProvider>");
  return api;
}

/** Like useToast, but null outside a provider (for data-layer hooks that also run in tests). */
export function useOptionalToast(): ToastApi | null {
  return useContext(ToastContext);
}
