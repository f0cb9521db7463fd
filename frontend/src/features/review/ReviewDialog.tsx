// One saved review over the page, opened by its address "/review/<id>": read, closed, deleted (with undo).
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { formatEntryDate, useLibraryState, useOpenDialogCount, useStore } from "../../api/libraryApi";
import type { Entry } from "../../api/types";
import { Button, RichTextEditor, Sheet, type ToastApi } from "../../components";
import { isPeriod, PERIOD_NAMES } from "./period";
import { bodyHasText } from "./reviewDrafts";
import { clearReviewDetail, deleteReview, loadReviewDetail, restoreReview, reviewStore, type DetailFailure } from "./reviewStore";

type View = { id: string; entry: Entry; failure?: undefined } | { id: string; entry?: undefined; failure: DetailFailure };

export function ReviewDialog({ id, toast }: { id: string | null; toast: ToastApi | null }) {
  const navigate = useNavigate();
  const generation = useLibraryState().generation;
  const detail = useStore(reviewStore, (s) => s.activeReviewDetail);
  const failure = useStore(reviewStore, (s) => s.detailFailure);
  const openDialogs = useOpenDialogCount();
  const [open, setOpen] = useState(false);
  const [view, setView] = useState<View | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const current = useRef(id);
  current.current = id;

  useEffect(() => {
    setOpen(false);
    setConfirming(false);
    setDeleting(false);
    if (!id) return;
    void loadReviewDetail(id).catch(() => undefined);
    return () => clearReviewDetail();
  }, [id, generation]);

  const known: View | null = !id ? null
    : detail?.id === id ? { id, entry: detail }
    : failure?.id === id ? { id, failure }
    : null;
  useEffect(() => {
    if (known) setView(known);
  }, [known?.id, known?.entry, known?.failure]);

  // The dialog shows one frame after its content is known, and never over another dialog.
  const ready = known !== null && !open && openDialogs === 0;
  useEffect(() => {
    if (!ready) return;
    const frame = requestAnimationFrame(() => setOpen(true));
    return () => cancelAnimationFrame(frame);
  }, [ready]);

  const close = () => navigate("/review");

  async function remove(entry: Entry) {
    if (!confirming) {
      setConfirming(true);
      return;
    }
    setDeleting(true);
    try {
      await deleteReview(entry.id);
    } catch {
      setDeleting(false);
      setConfirming(false);
      toast?.show({ tone: "error", title: "没能删除这篇回顾", description: "稍后再试一次。" });
      return;
    }
    toast?.show({
      tone: "success",
      title: "已移到回收站",
      description: "30 天内可以在回收站里找回。",
      action: {
        label: "撤销",
        onClick: () => {
          restoreReview(entry.id).then(
            () => toast?.show({ tone: "success", title: "已恢复这篇回顾" }),
            () => toast?.show({ tone: "error", title: "没能恢复这篇回顾", description: "可以在回收站里再试一次。" }),
          );
        },
      },
    });
    if (current.current === entry.id) navigate("/review");
  }

  const loading = id !== null && known === null && !open;
  // The last content stays while the dialog closes.
  const shown = view;
  return (
    <>
      {loading && (
        <div className="tw-review-opening" role="status">
          <span>正在加载回顾…</span>
          <Button variant="plain" onClick={close}>取消打开回顾</Button>
        </div>
      )}
      <Sheet open={open && id !== null && shown?.id === id} onClose={close} width={640} routeHeading
        title={titleOf(shown)} description={descriptionOf(shown)}
        footer={shown?.entry ? (
          <>
            <Button tone="danger" loading={deleting} onClick={() => void remove(shown.entry!)}>{confirming ? "确认删除" : "删除"}</Button>
            <Button onClick={close}>关闭</Button>
          </>
        ) : (
          <Button onClick={close}>关闭</Button>
        )}>
        {shown?.entry ? <ReviewBody entry={shown.entry} /> : shown?.failure.conflict ? (
          <Button onClick={() => id && void loadReviewDetail(id).catch(() => undefined)}>重试</Button>
        ) : null}
      </Sheet>
    </>
  );
}

function titleOf(view: View | null): string {
  if (!view) return "回顾";
  if (view.entry) return view.entry.title.trim() || "回顾";
  return view.failure.conflict ? "暂时无法读取回顾" : "这里没有这篇回顾";
}

function descriptionOf(view: View | null): string | undefined {
  if (!view) return undefined;
  if (view.failure) return view.failure.conflict ? "读取期间记录发生变化，请重试。" : "它可能已经被删除，或者这个链接指向的不是一篇回顾。";
  const period = view.entry.meta?.period;
  const date = formatEntryDate(view.entry, true);
  return isPeriod(period) ? `${PERIOD_NAMES[period]}回顾 · ${date}` : date;
}

function ReviewBody({ entry }: { entry: Entry }) {
  if (entry.bodyFormat === "prosemirror" && bodyHasText(entry.body)) {
    return <RichTextEditor readOnly toolbar={false} value={entry.body} ariaLabel="回顾正文" minHeight={80} docKey={`${entry.id}:${entry.revision}`} />;
  }
  if (entry.bodyFormat !== "prosemirror" && entry.body.trim()) {
    return <p className="tw-review-plain">{entry.body}</p>;
  }
  return <p className="tw-review-muted">这篇回顾没有写正文。</p>;
}
