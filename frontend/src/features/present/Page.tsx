// The present page: today's journal page beside the cards for moods, thoughts
// and moments. Its stores outlive the page, so unsaved input survives
// navigation and is counted as pending drafts before an export or a restore.
import { useEffect, useMemo, type ReactNode } from "react";
import { Smile } from "lucide-react";
import { registerDraftOwner, useLibraryState } from "../../api/libraryApi";
import { Button, DimensionBadge, PageFrame, ToastProvider, useOptionalToast, type ToastApi } from "../../components";
import { useParams } from "react-router";
import { JournalCard } from "./JournalCard";
import { JournalDayPage } from "./JournalDay";
import { MoodCard } from "./MoodCard";
import { MomentsCard } from "./MomentsCard";
import { ThoughtsCard } from "./ThoughtsCard";
import { journalStore } from "./journalStore";
import { momentComposer, pendingImageUploads } from "./momentStores";
import { hasKeptEdits, thoughtComposer } from "./thoughtStores";
import "./present.css";

/** Labels of what the present page holds unsaved, in the order the user reads them. */
export function presentDraftLabels(): string[] {
  const labels: string[] = [];
  const journal = journalStore.getState();
  if (Object.values(journal.pages).some((p) => p.draft !== null)) labels.push("日记草稿");
  if (journal.lateInput?.text) labels.push("跨午夜待恢复的日记文字");
  if (momentComposer.getState().text.trim()) labels.push("瞬间草稿");
  if (thoughtComposer.getState().text.trim() || hasKeptEdits()) labels.push("想法草稿");
  if (momentComposer.getState().picked || pendingImageUploads()) labels.push("未保存的瞬间图片");
  return labels;
}

registerDraftOwner("present", presentDraftLabels);

function focusFirstMood() {
  document.querySelector<HTMLElement>("#present-mood-form [role=radio]")?.focus();
}

function PresentContent({ toast }: { toast: ToastApi }) {
  const { generation } = useLibraryState();
  return (
    <PageFrame
      title="现在"
      subtitle="记录此刻"
      leading={<DimensionBadge dimension="present" />}
      width="wide"
      actions={
        <Button variant="primary" icon={Smile} onClick={focusFirstMood}>
          记一次心情
        </Button>
      }
    >
      <div className="tw-present">
        <div className="tw-present__main">
          <JournalCard toast={toast} />
        </div>
        <aside className="tw-present__aside" aria-label="心情、想法与瞬间">
          <MoodCard toast={toast} />
          <ThoughtsCard key={`thoughts:${generation}`} toast={toast} />
          <MomentsCard key={`moments:${generation}`} toast={toast} />
        </aside>
      </div>
    </PageFrame>
  );
}

function WithToast({ children }: { children: (toast: ToastApi) => ReactNode }) {
  const toast = useOptionalToast();
  // A stable object, so that effects depending on it do not re-run on every render.
  const stable = useMemo(() => toast, [toast]);
  return <>{stable ? children(stable) : null}</>;
}

/** A local date in the address after "/present/": the journal page of that day. */
const DAY_PATH = /^\d{4}-\d{2}-\d{2}$/;

export default function PresentPage() {
  const rest = useParams()["*"] ?? "";
  if (DAY_PATH.test(rest)) return <JournalDayPage day={rest} />;
  return <TodayPage />;
}

function TodayPage() {
  const outer = useOptionalToast();
  const { generation, restoring } = useLibraryState();
  useEffect(() => {
    document.title = "现在 · Tarnwick";
  }, []);
  const content = <WithToast>{(toast) => <PresentContent toast={toast} />}</WithToast>;
  // Until the application shell provides toasts, the page brings its own.
  if (outer) return content;
  return (
    <ToastProvider generation={generation} actionsDisabled={restoring}>
      {content}
    </ToastProvider>
  );
}
