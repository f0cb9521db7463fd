// The mood card "今天的心情": how many check-ins today, their average, the
// latest one, and the compact check-in form.
import { Smile } from "lucide-react";
import { moodOf } from "../../api/libraryApi";
import { Button, Card, EmotionChip, EmptyState, MoodIcon, Skeleton, useDayKey, type ToastApi } from "../../components";
import { emotionsOf } from "./JournalMoods";
import { MoodForm, useMoodsOfDay } from "./MoodForm";
import { formatTime } from "./text";

export function MoodCard({ toast }: { toast: ToastApi }) {
  const today = useDayKey();
  const [moods, reload] = useMoodsOfDay(today);
  const items = moods.status === "ready" ? moods.items : [];
  const values = items.map((m) => m.mood).filter((v): v is number => typeof v === "number" && v >= 1 && v <= 5);
  const average = values.length ? values.reduce((a, b) => a + b, 0) / values.length : null;
  const latest = items.reduce<(typeof items)[number] | null>((best, m) => (best === null || m.occurredAt > best.occurredAt ? m : best), null);
  return (
    <Card as="section" className="tw-present-card" aria-labelledby="present-mood-title">
      <header className="tw-present-card__head">
        <h2 id="present-mood-title">今天的心情</h2>
        {moods.status === "ready" && <span className="tw-present-card__count">{items.length} 次</span>}
      </header>
      {moods.status === "loading" && <Skeleton lines={2} />}
      {moods.status === "error" && (
        <EmptyState tone="error" title="心情记录没能读出来" action={<Button onClick={reload}>重试</Button>} />
      )}
      {moods.status === "ready" && items.length === 0 && (
        <EmptyState icon={Smile} dimension="present" title="今天还没记过心情" description="选一个最接近的表情，再点“记一次”。" />
      )}
      {moods.status === "ready" && latest && (
        <div className="tw-present-mood-summary">
          <div className="tw-present-mood-summary__item">
            <span className="tw-present-caption">平均</span>
            <MoodIcon mood={average === null ? 3 : Math.round(average)} />
            <strong>{average === null ? "" : average.toFixed(1)}</strong>
          </div>
          <div className="tw-present-mood-summary__item">
            <span className="tw-present-caption">最近一次 · {formatTime(latest.occurredAt)}</span>
            <MoodIcon mood={latest.mood ?? 3} />
            <span>{moodOf(latest.mood)?.label}</span>
            {emotionsOf(latest).map((e) => (
              <EmotionChip key={e} emotion={e} />
            ))}
          </div>
        </div>
      )}
      <MoodForm id="present-mood-form" formKey={`quick:${today}`} parentId={null} compact toast={toast} />
    </Card>
  );
}
