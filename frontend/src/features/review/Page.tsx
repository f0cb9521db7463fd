// The review page: one week, month or year at a glance, a review written for it, and the saved reviews beside;
// "/review/<id>" opens a saved review in a dialog over the page.
import { useEffect, useMemo } from "react";
import { useParams } from "react-router";
import { ChevronLeft, ChevronRight } from "lucide-react";
import {
  letterForView, useLetterGuard, useLetterVisibilityRefresh, useLibraryState, useNow, useStore,
} from "../../api/libraryApi";
import { Button, PageFrame, SegmentedControl, ToastProvider, useOptionalToast, type ToastApi } from "../../components";
import { History } from "./History";
import {
  nextRange, PERIOD_NAMES, PERIODS, previousRange, rangeContains, rangeLabel, type Period,
} from "./period";
import { ReviewDialog } from "./ReviewDialog";
import { generateSummary, loadReviews, reviewStore, setPeriod } from "./reviewStore";
import { buildSummary } from "./summary";
import { SummaryView } from "./SummaryView";
import { Writer } from "./Writer";
import "./review.css";

function ReviewContent({ toast }: { toast: ToastApi | null }) {
  const generation = useLibraryState().generation;
  const period = useStore(reviewStore, (s) => s.currentPeriod);
  const range = useStore(reviewStore, (s) => s.currentRange);
  const stored = useStore(reviewStore, (s) => s.summary);
  const loading = useStore(reviewStore, (s) => s.isLoadingSummary);
  const error = useStore(reviewStore, (s) => s.error);
  const splat = useParams()["*"] ?? "";
  const openId = splat ? safeDecode(splat) : null;
  const now = useNow();
  useLetterVisibilityRefresh();

  useEffect(() => {
    const s = reviewStore.getState();
    const at = Date.now();
    void setPeriod(s.currentPeriod, rangeContains(s.currentRange, at) ? s.currentRange.from : at).catch(() => undefined);
    void loadReviews().catch(() => undefined);
  }, [generation]);

  // What the page shows: letters only as far as they may be read now, and never the reviews themselves.
  const entries = useMemo(() => stored?.entries ?? [], [stored]);
  const hidden = useLetterGuard(entries);
  const summary = useMemo(() => {
    if (!stored) return null;
    const shown = entries.map((e) => letterForView(e, now, hidden)).filter((e) => e.kind !== "review");
    return buildSummary(range, shown, now);
  }, [stored, entries, hidden, range, now]);

  const name = PERIOD_NAMES[period];
  const go = (p: Period, at: number) => void setPeriod(p, at).catch(() => undefined);
  return (
    <PageFrame title="定期回顾" subtitle={rangeLabel(range)} width="wide"
      actions={
        <>
          <Button icon={ChevronLeft} aria-label={`上一${name}`} title={`上一${name}`} onClick={() => go(period, previousRange(range).from)} />
          <Button icon={ChevronRight} aria-label={`下一${name}`} title={`下一${name}`} disabled={range.to >= now}
            onClick={() => go(period, nextRange(range).from)} />
          <SegmentedControl<Period> aria-label="回顾周期" value={period}
            options={PERIODS.map((p) => ({ value: p, label: PERIOD_NAMES[p] }))}
            onChange={(p) => go(p, Date.now())} />
        </>
      }>
      <div className="tw-review">
        <div className="tw-review__main">
          <ReviewDialog id={openId} toast={toast} />
          <SummaryView period={period} summary={summary} loading={loading} error={error} now={now}
            onRetry={() => void generateSummary().catch(() => undefined)} />
          <Writer range={range} summary={summary} toast={toast} />
        </div>
        <History openId={openId} />
      </div>
    </PageFrame>
  );
}

function safeDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

export default function ReviewPage() {
  const outer = useOptionalToast();
  const { generation, restoring } = useLibraryState();
  // The shell normally provides the toasts; standing alone the page brings its own.
  if (outer) return <ReviewContent toast={outer} />;
  return (
    <ToastProvider generation={generation} actionsDisabled={restoring}>
      <Inner />
    </ToastProvider>
  );
}

function Inner() {
  return <ReviewContent toast={useOptionalToast()} />;
}
