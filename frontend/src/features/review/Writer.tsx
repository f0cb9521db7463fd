// The review being written for the shown period, kept as that period's draft until it is saved.
import { useState } from "react";
import { useLibraryState, useStore } from "../../api/libraryApi";
import { Button, Card, RichTextEditor, Skeleton, TextInput, useAfterPaint, type ToastApi } from "../../components";
import { defaultReviewTitle, PERIOD_NAMES, periodKey, type PeriodRange } from "./period";
import { bodyHasText, emptyDraft, reviewDraftOps, reviewDrafts, reviewEditorSlot } from "./reviewDrafts";
import { reviewStore, saveReview } from "./reviewStore";
import type { PeriodSummary } from "./summary";

export const TITLE_MAX = 120;

interface WriterProps {
  range: PeriodRange;
  /** The summary the page shows (reviews and hidden letters left out), when there is one. */
  summary: PeriodSummary | null;
  toast: ToastApi | null;
}

export function Writer({ range, summary, toast }: WriterProps) {
  const key = periodKey(range);
  const draft = useStore(reviewDrafts, (s) => s.drafts[key]) ?? emptyDraft();
  const generation = useLibraryState().generation;
  const saving = useStore(reviewStore, (s) => s.isSaving);
  // The editor of this draft kept from the last visit shows at once; only a new one waits for the first frame.
  const hold = { slot: reviewEditorSlot, key: `${key}#${draft.version}:${generation}` };
  const [kept] = useState(() => reviewEditorSlot.kept?.key === hold.key);
  // Making a rich-text editor is the heaviest work of this page (several times all the rest of it): a new one comes
  // after the first frame, in which the figures, the picks and the history already show.
  const painted = useAfterPaint();
  const name = PERIOD_NAMES[range.period];
  const fallbackTitle = defaultReviewTitle(range);

  async function save() {
    const { requestId, snapshot } = reviewDraftOps.begin(key);
    try {
      await saveReview({
        title: snapshot.title.trim() || fallbackTitle,
        body: snapshot.body,
        bodyFormat: "prosemirror",
        period: range.period,
        periodStart: range.periodStart,
        occurredAt: Math.min(Date.now(), range.to),
        clientRequestId: requestId,
        extensions: summary
          ? { "review.totalCount": summary.totalCount, "review.dimensionCounts": { ...summary.dimensionCounts } }
          : undefined,
      });
    } catch {
      toast?.show({ tone: "error", title: "没能保存这篇回顾", description: "文字还在，稍后再点一次保存就好。" });
      return;
    }
    reviewDraftOps.settle(key, snapshot);
    toast?.show({ tone: "success", title: "回顾已保存", description: "在右侧的历史回顾里可以随时翻看。" });
  }

  return (
    <Card as="section" className="tw-review-card tw-review-writer" aria-labelledby="review-writer-title">
      <h2 id="review-writer-title">写下这一{name}</h2>
      <TextInput label="回顾标题" placeholder={fallbackTitle} maxLength={TITLE_MAX} value={draft.title}
        onChange={(e) => reviewDraftOps.edit(key, { title: e.target.value })} />
      {painted || kept ? (
        <RichTextEditor docKey={`${key}#${draft.version}`} hold={hold} ariaLabel="回顾正文" minHeight={180}
          placeholder="这段时间，什么让你印象最深？有什么想对自己说的？" defaultValue={draft.body || null}
          onChange={(json) => reviewDraftOps.edit(key, { body: json })} />
      ) : (
        <Skeleton lines={3} />
      )}
      <div className="tw-review-writer__foot">
        <p className="tw-review-muted">保存后会存成一条「回顾」，放在过去里。</p>
        <Button variant="primary" loading={saving} disabled={!bodyHasText(draft.body)} onClick={() => void save()}>保存回顾</Button>
      </div>
    </Card>
  );
}
