// Sealing a draft from its page: the sheet's state, the earliest opening day
// (tomorrow), and what a failure means once the journal was read again.
import { useCallback, useRef, useState } from "react";
import type { ToastApi } from "../../components";
import type { LetterSession } from "./letterSession";
import { formatFutureDate, localDayOf, oneYearFrom, openingDayTime, tomorrowOf } from "./letterView";

export interface SealFlowState {
  open: boolean;
  day: string;
  busy: boolean;
  error: string | null;
  checking: boolean;
}

export type ConfirmResult = { ok: true; day: string } | { ok: false; error: string; toastReason?: string };

export const EARLIEST_DAY_TEXT = "开信日期最早为明天。";

export function useSealFlow(session: LetterSession, toast: ToastApi | null) {
  const [state, setState] = useState<SealFlowState>({ open: false, day: "", busy: false, error: null, checking: false });
  const current = useRef(state);
  current.current = state;
  const set = (patch: Partial<SealFlowState>) => {
    current.current = { ...current.current, ...patch };
    setState(current.current);
  };

  const openSheet = useCallback((min: string = tomorrowOf()) => {
    const view = session.letter.store.getState().letter;
    const planned = "entry" in view && view.entry.unlockAt != null ? localDayOf(view.entry.unlockAt) : oneYearFrom();
    set({ open: true, day: planned < min ? min : planned, error: null });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session]);

  const setDay = (day: string) => set({ day, error: null });

  const closeSheet = () => {
    if (current.current.busy) return;
    set({ open: false, error: null });
  };

  const sealedDay = (): string | null => {
    const view = session.letter.store.getState().letter;
    if (view.phase === "draft" || view.phase === "loading" || view.phase === "unavailable") return null;
    const unlockAt = "entry" in view ? view.entry.unlockAt : view.unlockAt;
    return unlockAt != null ? localDayOf(unlockAt) : "";
  };

  const succeed = (day: string): ConfirmResult => {
    set({ open: false, busy: false, error: null });
    toast?.show({ tone: "success", title: "已封存", description: day ? `${formatFutureDate(openingDayTime(day))} 0 点之后才能拆开。` : undefined });
    return { ok: true, day };
  };

  const confirm = async (min: string = tomorrowOf()): Promise<ConfirmResult> => {
    const s = current.current;
    if (s.busy) return { ok: false, error: s.error ?? "" };
    if (!s.day || s.day < min) {
      set({ error: EARLIEST_DAY_TEXT });
      return { ok: false, error: EARLIEST_DAY_TEXT };
    }
    if (session.state.getState().conflict) {
      const error = "草稿还有冲突未处理，请先选择要保留的版本。";
      set({ error });
      toast?.show({ tone: "error", title: "没能封存", description: error });
      return { ok: false, error, toastReason: error };
    }
    set({ busy: true, error: null });
    await session.saver.flush().catch(() => undefined);
    try {
      await session.letter.seal(s.day);
      return succeed(s.day);
    } catch (failure) {
      const day = sealedDay();
      if (day !== null) return succeed(day);
      const code = (failure as { code?: string }).code;
      const verifying = session.letter.store.getState().letter.phase === "verifying";
      let error: string;
      let toastReason: string;
      if (code === "CONFLICT") {
        error = toastReason = "草稿还有修改没保存好，先等它保存完再封存。";
      } else {
        error = "没能封存。草稿还在，可以再试一次。";
        toastReason = verifying ? "暂时没能确认封存结果，请点“重新检查”查看状态。" : "草稿还在，可以再试一次。";
      }
      const stillDraft = session.letter.store.getState().letter.phase === "draft";
      set({ busy: false, error: stillDraft ? error : null, open: stillDraft && current.current.open });
      toast?.show({ tone: "error", title: "没能封存", description: toastReason });
      return { ok: false, error, toastReason };
    }
  };

  const recheck = async () => {
    set({ checking: true });
    try {
      await session.revalidate();
    } catch {
      toast?.show({ tone: "error", title: "暂时没能确认这封信的状态", description: "稍后再点一次“重新检查”。" });
    } finally {
      set({ checking: false });
    }
  };

  return { state, openSheet, setDay, closeSheet, confirm, recheck };
}
