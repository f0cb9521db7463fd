// The moods checked in on a journal page: under today's page in the journal card, and under a page of another day.
import { useMemo } from "react";
import { moodOf } from "../../api/libraryApi";
import type { EntrySummary } from "../../api/types";
import { EmotionChip, MoodIcon } from "../../components";
import { useMoodsOfDay } from "./MoodForm";
import { formatTime } from "./text";

export function JournalMoods({ journalId, day }: { journalId: string; day: string }) {
  const [moods] = useMoodsOfDay(day);
  const mine = useMemo(
    () =>
      moods.status === "ready"
        ? moods.items.filter((m) => m.parentId === journalId).sort((a, b) => a.occurredAt - b.occurredAt)
        : [],
    [moods, journalId],
  );
  return <MoodRows moods={mine} />;
}

/** The moods checked in on a journal page, as given (oldest first); nothing without any. */
export function MoodRows({ moods }: { moods: readonly EntrySummary[] }) {
  if (moods.length === 0) return null;
  return (
    <div className="tw-present-journal__mood-list">
      <h4>已记下的此时心情</h4>
      <ul className="tw-present-list">
        {moods.map((m) => (
          <li key={m.id} className="tw-present-mood-row">
            <MoodIcon mood={m.mood ?? 3} />
            <span>{moodOf(m.mood)?.label}</span>
            {emotionsOf(m).map((e) => (
              <EmotionChip key={e} emotion={e} />
            ))}
            <time className="tw-present-time">{formatTime(m.occurredAt)}</time>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function emotionsOf(m: { meta: Record<string, unknown> }): string[] {
  const list = m.meta?.emotions;
  return Array.isArray(list) ? list.filter((e): e is string => typeof e === "string") : [];
}
