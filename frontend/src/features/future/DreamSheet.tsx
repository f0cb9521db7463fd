// The sheet that writes a new dream or edits one; what is typed stays in a
// route draft until it is saved, so a retry reuses the same request id.
import { useRouteDraft } from "../../api/libraryApi";
import type { Entry } from "../../api/types";
import { Button, Sheet, TextArea, TextInput, isComposingKey, useOptionalToast } from "../../components";
import { loadFuture, saveDream, type DreamFields } from "./futureStore";

export function DreamSheet({ dream, open, onClose }: { dream: Entry | null; open: boolean; onClose: () => void }) {
  const toast = useOptionalToast();
  const start: DreamFields = { title: dream?.title ?? "", body: dream ? (dream.body ?? "") : "" };
  const draft = useRouteDraft<DreamFields>(
    `dream-form:${dream?.id ?? "new"}`,
    "梦想草稿",
    dream ? { entryId: dream.id } : undefined,
  );
  const value = draft.value ?? start;

  const change = (patch: Partial<DreamFields>) => {
    const next = { ...value, ...patch };
    draft.change(next.title === start.title && next.body === start.body ? undefined : next);
  };

  const close = () => {
    if (draft.saving) return;
    draft.change(undefined);
    onClose();
  };

  const save = async () => {
    if (!value.title.trim() || draft.saving) return;
    if (draft.value === undefined) {
      onClose();
      return;
    }
    try {
      await draft.submit((fields, requestId) => saveDream(dream, fields, requestId));
    } catch (error) {
      if ((error as Error).message === "nothing to save") return;
      toast?.show({ tone: "error", title: "梦想没能保存", description: "内容还在，再试一次就好。" });
      return;
    }
    onClose();
    void loadFuture();
  };

  return (
    <Sheet
      open={open}
      onClose={close}
      title={dream ? "编辑梦想" : "写下一个梦想"}
      description="梦想可以很大，目标会帮它一步步落地。"
      footer={
        <>
          <Button onClick={close} disabled={draft.saving}>取消</Button>
          <Button variant="primary" onClick={() => void save()} disabled={!value.title.trim()} loading={draft.saving}>
            保存
          </Button>
        </>
      }
    >
      <form
        className="tw-future-form"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !isComposingKey(event) && event.target instanceof HTMLInputElement) {
            event.preventDefault();
            void save();
          }
        }}
      >
        <TextInput
          label="梦想"
          placeholder="比如：环游世界"
          maxLength={80}
          value={value.title}
          data-autofocus=""
          onChange={(event) => change({ title: event.target.value })}
        />
        <TextArea
          label="为什么想要它（可选）"
          rows={4}
          maxLength={1000}
          value={value.body}
          onChange={(event) => change({ body: event.target.value })}
        />
      </form>
    </Sheet>
  );
}

