// The saved reviews, newest first; each opens in the dialog at "/review/<id>".
import { useNavigate } from "react-router";
import { formatEntryDate, useStore } from "../../api/libraryApi";
import { Button, Card, EmptyState, Skeleton, TagChip } from "../../components";
import { isPeriod, PERIOD_NAMES } from "./period";
import { loadReviews, reviewStore } from "./reviewStore";

export function History({ openId }: { openId: string | null }) {
  const navigate = useNavigate();
  const reviews = useStore(reviewStore, (s) => s.reviews);
  const loaded = useStore(reviewStore, (s) => s.historyLoaded);
  const error = useStore(reviewStore, (s) => s.historyError);

  let body;
  if (error) {
    body = (
      <EmptyState tone="error" title="历史回顾没能加载" description="稍后再试一次。"
        action={<Button onClick={() => void loadReviews().catch(() => undefined)}>重试</Button>} />
    );
  } else if (!loaded) {
    body = <div aria-busy="true" aria-label="正在加载历史回顾"><Skeleton lines={3} /></div>;
  } else if (reviews.length === 0) {
    body = <EmptyState title="还没有存过回顾" description="写完第一篇，它会出现在这里。" />;
  } else {
    body = (
      <ul className="tw-review-history__list">
        {reviews.map((review) => {
          const period = review.meta?.period;
          return (
            <li key={review.id}>
              <Card interactive selected={openId === review.id} className="tw-review-history__item" data-entry-id={review.id}
                onClick={() => navigate(`/review/${encodeURIComponent(review.id)}`)}>
                <span className="tw-review-history__title">{review.title.trim() || "回顾"}</span>
                <span className="tw-review-history__meta">
                  {isPeriod(period) && <TagChip tone="past">{PERIOD_NAMES[period]}回顾</TagChip>}
                  <span>{formatEntryDate(review, true)}</span>
                </span>
              </Card>
            </li>
          );
        })}
      </ul>
    );
  }
  return (
    <aside className="tw-review-history" aria-labelledby="review-history-title">
      <h2 id="review-history-title" className="tw-review-section-title">历史回顾</h2>
      {body}
    </aside>
  );
}
