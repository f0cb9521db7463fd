// The period at a glance: how many entries of each dimension, the moods, and up to four entries worth rereading.
import { useNavigate } from "react-router";
import { CalendarDays, Star } from "lucide-react";
import {
  dimensionMeta, entryDisplayTitle, formatEntryDate, kindLabel, moodOf, moodScale, unlockCountdown,
  type UserError,
} from "../../api/libraryApi";
import type { Dimension, EntrySummary } from "../../api/types";
import { Button, Card, EmptyState, Icon, Meter, MoodIcon, Skeleton, entryPath } from "../../components";
import { entryIcon } from "../../components/kindIcon";
import { PERIOD_NAMES, type Period } from "./period";
import { pickEntries, pickSummary, type PeriodSummary } from "./summary";

const DIMENSIONS: readonly Dimension[] = ["past", "present", "future"];

interface SummaryViewProps {
  period: Period;
  summary: PeriodSummary | null;
  loading: boolean;
  error: UserError | null;
  now: number;
  onRetry: () => void;
}

export function SummaryView({ period, summary, loading, error, now, onRetry }: SummaryViewProps) {
  if (error && !summary) {
    return (
      <EmptyState tone="error" title="这段时间的记录没能读出来" description="可能只是暂时的问题，再试一次看看。"
        action={<Button onClick={onRetry}>重新加载</Button>} />
    );
  }
  if (loading || !summary) {
    return (
      <div className="tw-review-stats" aria-busy="true" aria-label="正在整理这段时间的记录">
        <Card><Skeleton lines={4} /></Card>
        <Card><Skeleton lines={4} /></Card>
      </div>
    );
  }
  if (summary.totalCount === 0) {
    return (
      <EmptyState icon={CalendarDays} title={`这一${PERIOD_NAMES[period]}还没有记录`}
        description="安静的日子也值得记住。可以在下面写几句，给这段时间留个注脚。" />
    );
  }
  return (
    <>
      <div className="tw-review-stats">
        <CountsCard summary={summary} />
        <MoodCard summary={summary} />
      </div>
      <Picks entries={pickEntries(summary.entries, now)} now={now} />
    </>
  );
}

function CountsCard({ summary }: { summary: PeriodSummary }) {
  const max = Math.max(...DIMENSIONS.map((d) => summary.dimensionCounts[d]));
  return (
    <Card as="section" className="tw-review-card" aria-labelledby="review-counts-title">
      <div className="tw-review-card__head">
        <h2 id="review-counts-title">记录</h2>
        <span className="tw-review-card__figure" data-review-total="">{summary.totalCount} 条</span>
      </div>
      {DIMENSIONS.map((d) => {
        const meta = dimensionMeta[d];
        return (
          <Meter key={d} ariaLabel={`${meta.label}的记录`} value={summary.dimensionCounts[d]} max={max} color={meta.color}
            label={<span className="tw-review-meter-label"><Icon icon={meta.icon} />{meta.label}</span>} />
        );
      })}
    </Card>
  );
}

function MoodCard({ summary }: { summary: PeriodSummary }) {
  const { average, counts, dominant } = summary.moodSummary;
  const rounded = average === null ? undefined : moodOf(Math.round(average));
  const max = Math.max(...moodScale.map((m) => counts[m.value]));
  return (
    <Card as="section" className="tw-review-card" aria-labelledby="review-mood-title">
      <div className="tw-review-card__head">
        <h2 id="review-mood-title">心情</h2>
      </div>
      {average === null || !rounded ? (
        <p className="tw-review-muted">这段时间还没有记过心情。</p>
      ) : (
        <>
          <p className="tw-review-mood-average" data-review-average="">
            <MoodIcon mood={rounded.value} size={24} />
            <span>平均 {average.toFixed(1)} · {rounded.label}</span>
          </p>
          {[...moodScale].reverse().map((m) => (
            <div key={m.value} className="tw-review-mood-row" data-mood={m.value} data-dominant={m.value === dominant ? "true" : undefined}>
              <Meter ariaLabel={`心情${m.label}`} value={counts[m.value]} max={max} color={m.color}
                label={<span className="tw-review-meter-label"><Icon icon={m.icon} />{m.label}</span>} />
            </div>
          ))}
        </>
      )}
    </Card>
  );
}

function Picks({ entries, now }: { entries: EntrySummary[]; now: number }) {
  const navigate = useNavigate();
  if (entries.length === 0) return null;
  return (
    <section className="tw-review-picks" aria-labelledby="review-picks-title">
      <h2 id="review-picks-title" className="tw-review-section-title">值得回看</h2>
      <ul className="tw-review-picks__list">
        {entries.map((entry) => {
          const dimension = dimensionMeta[entry.dimension];
          const locked = entry.kind === "letter" && entry.status === "sealed" && entry.unlockAt !== null && now < entry.unlockAt;
          const summary = locked ? "" : pickSummary(entry, now);
          return (
            <li key={entry.id}>
              <Card interactive className="tw-review-pick" data-entry-id={entry.id} onClick={() => navigate(entryPath(entry))}>
                <span className="tw-review-pick__meta" style={{ color: dimension.textColor }}>
                  <Icon icon={entryIcon(entry)} />
                  <span>{kindLabel(entry.kind)}</span>
                  <span>{formatEntryDate(entry, false)}</span>
                  {entry.starred && <Icon icon={Star} label="已加星标" className="tw-review-pick__star" />}
                </span>
                <span className="tw-review-pick__title">{entryDisplayTitle(entry, now)}</span>
                {locked ? (
                  <span className="tw-review-pick__text">封存中 · {unlockCountdown(entry.unlockAt!, now)}</span>
                ) : (
                  summary && <span className="tw-review-pick__text">{summary}</span>
                )}
              </Card>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
