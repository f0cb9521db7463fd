// The mood check-in form (inside a journal page, and the compact form of the
// mood card), and the mood records of a local day.
import { useEffect, useRef, useState } from "react";
import type { EntrySummary } from "../../api/types";
import { localDateOf, parseLocalDate } from "../../api/contract";
import { getLibraryState, listEntries, moodOf, useStore } from "../../api/libraryApi";
import { Button, EmotionPicker, MoodPicker, type ToastApi } from "../../components";
import {
  chooseMood,
  clearForm,
  EMPTY_FORM,
  evictMoodForms,
  isOnScreen,
  mountView,
  moodForms,
  moodUpdates,
  saveMoodForm,
  setEmotions,
} from "./moodForms";
import { useHeldList, type ListState } from "./heldLists";

export const EVICTION_TOAST = "最早的一份历史心情草稿已清理";

function evict(toast: ToastApi, entering: string | null = null): void {
  if (evictMoodForms(entering) > 0) toast.show({ tone: "info", title: EVICTION_TOAST });
}

export interface MoodFormProps {
  formKey: string;
  parentId: string | null;
  compact?: boolean;
  toast: ToastApi;
  id?: string;
}

export function MoodForm({ formKey, parentId, compact = false, toast, id }: MoodFormProps) {
  const form = useStore(moodForms, (s) => s.forms.get(formKey) ?? EMPTY_FORM);
  const [generation] = useState(() => getLibraryState().generation);
  const root = useRef<HTMLDivElement>(null);
  const action = compact ? "记一次" : "记下此时心情";

  useEffect(() => {
    const unmount = mountView(formKey);
    return () => {
      unmount();
      evict(toast);
    };
  }, [formKey, toast]);

  const save = async () => {
    try {
      const entry = await saveMoodForm(formKey, parentId);
      toast.show({ tone: "success", title: `记下了：${moodOf(entry.mood)?.label ?? ""}`, duration: 2400 });
    } catch {
      if (!isOnScreen(formKey)) {
        toast.show({
          tone: "error",
          title: "心情没能保存",
          description: "选择还在，可以再试一次。",
          action: { label: "重试", onClick: () => void save() },
        });
      }
    } finally {
      evict(toast);
    }
  };

  return (
    <div className="tw-present-mood-form" id={id} ref={root}>
      <MoodPicker
        aria-label={compact ? "心情" : "此时心情"}
        showLabels={!compact}
        value={form.mood}
        onChange={(mood) => {
          if (chooseMood(formKey, mood, generation)) evict(toast, formKey);
        }}
      />
      {form.mood !== null && (
        <EmotionPicker aria-label="情绪（可选）" value={form.emotions} onChange={(keys) => setEmotions(formKey, keys)} />
      )}
      <div className="tw-present-mood-form__actions">
        <Button variant="primary" disabled={form.mood === null} loading={form.status === "saving"} onClick={() => void save()}>
          {form.status === "error" ? "重试" : action}
        </Button>
        {form.mood !== null && (
          <Button
            variant="plain"
            onClick={() => {
              clearForm(formKey);
              requestAnimationFrame(() => root.current?.querySelector<HTMLElement>("[role=radio]")?.focus());
            }}
          >
            清空选择
          </Button>
        )}
      </div>
      {form.status === "error" ? (
        <p role="alert" className="tw-present-error">没能记下，再试一次吧。</p>
      ) : form.mood === null ? (
        <p className="tw-present-hint">先选一个表情，再点“{action}”</p>
      ) : null}
    </div>
  );
}

export type MoodDay = ListState;

/** Every mood record of the local day `day`, reloaded after each saved mood. */
export function useMoodsOfDay(day: string): [MoodDay, () => void] {
  const updates = useStore(moodUpdates, (s) => s.count);
  const [state, setState] = useHeldList(`moods:${day}`);
  const [retries, setRetries] = useState(0);
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    const from = parseLocalDate(localDateOf(Math.max(Date.now(), parseLocalDate(day))));
    const next = new Date(from);
    next.setDate(next.getDate() + 1);
    const to = next.getTime() - 1;
    void (async () => {
      try {
        const items: EntrySummary[] = [];
        let cursor: string | undefined;
        do {
          const page = await listEntries({ kinds: ["mood"], from, to, limit: 200, ...(cursor ? { cursor } : {}) });
          items.push(...page.items);
          cursor = page.nextCursor ?? undefined;
        } while (cursor);
        if (mine === seq.current) setState({ status: "ready", items });
      } catch {
        if (mine === seq.current) setState({ status: "error" });
      }
    })();
  }, [day, updates, retries]);
  return [state, () => setRetries((n) => n + 1)];
}
