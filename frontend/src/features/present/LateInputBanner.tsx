// The rescue of input typed after midnight, shown on today's page: the text that did not go into the page of the
// day before, how that page's writes ended (saved, still saving, failed, in conflict) and what can be done.
import { useStore } from "../../api/libraryApi";
import { Button, type ToastApi } from "../../components";
import { dismissLateInput, journalStore, resolveConflict, retry, type JournalPage } from "./journalStore";
import { formatFullDay } from "./text";
import { ConflictVersions } from "./ConflictVersions";

type OldPageState = "saved" | "saving" | "conflict" | "failed";

function oldPageState(page: JournalPage | undefined): OldPageState {
  if (!page) return "failed";
  if (page.status === "saved" && page.draft === null) return "saved";
  if (page.status === "saving") return "saving";
  if (page.status === "conflict") return "conflict";
  return "failed";
}

export function LateInputBanner({ today, toast, onAppend }: { today: string; toast: ToastApi; onAppend: (text: string) => void }) {
  const late = useStore(journalStore, (s) => s.lateInput);
  const oldPage = useStore(journalStore, (s) => (late ? s.pages[late.journalId] : undefined));
  if (!late || late.toDay !== today) return null;
  const state = oldPageState(oldPage);
  if (late.text === null && state === "saved") return null;
  const date = formatFullDay(late.fromDay);
  const second = {
    saved: `${date}的日记已保存。`,
    saving: `${date}的日记在 0 点前写下的内容还在保存。`,
    failed: `${date}的日记还有 0 点前的修改没保存成功。`,
    conflict: `${date}的日记在另一个窗口里也改过了。要保留哪一份？`,
  }[state];
  const copy = async (text: string) => {
    try {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(text);
      toast.show({ tone: "success", title: "已复制", duration: 2000 });
    } catch {
      toast.show({ tone: "error", title: "没能复制", description: "请直接选中上面的文字复制。" });
    }
  };
  return (
    <div className="tw-present-banner tw-present-banner--late" role="status">
      <p className="tw-present-banner__title">
        {late.text !== null ? `过了 0 点后的输入没有写进${date}的日记。` : "午夜后的文字已放进今天的日记。"}
      </p>
      <p>{second}</p>
      {late.text !== null && <p className="tw-present-banner__text">{late.text}</p>}
      {state === "conflict" && oldPage && <ConflictVersions mine={oldPage.draft} theirs={oldPage.saved.body} />}
      <div className="tw-present-banner__actions">
        {state === "failed" && <Button onClick={() => void retry(late.journalId).catch(() => undefined)}>重试保存</Button>}
        {state === "conflict" && (
          <>
            <Button onClick={() => void resolveConflict(late.journalId, "local").catch(() => undefined)}>保留昨天写的</Button>
            <Button onClick={() => void resolveConflict(late.journalId, "remote").catch(() => undefined)}>用昨天的另一份</Button>
          </>
        )}
        {late.text !== null && (
          <>
            <Button variant="primary" onClick={() => onAppend(late.text!)}>放进今天的日记</Button>
            <Button onClick={() => void copy(late.text!)}>复制</Button>
          </>
        )}
        {state === "saved" && <Button variant="plain" onClick={dismissLateInput}>知道了</Button>}
      </div>
    </div>
  );
}
