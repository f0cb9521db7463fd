// "/settings/cloud-edit/<id>": the entry that a conflict resolution handed back for editing on the cloud's
// version. Goals and letters go to their own pages, past entries to their page with its edit sheet; every other
// entry is edited here, its unsaved form kept as the route draft "cloud-rebase:<id>".
import { useEffect, useState } from "react";
import { useNavigate, useParams } from "react-router";
import { ArrowLeft } from "lucide-react";
import { Button, EmptyState, PageFrame, RichTextEditor, Skeleton, TextArea, TextInput, entryPath, useOptionalToast } from "../../../components";
import {
  formatEntryDate,
  kindLabel,
  readEntry,
  reloadLibraryStores,
  updateEntry,
  useLibraryState,
  useRouteDraft,
  type UserError,
} from "../../../api/libraryApi";
import type { Entry } from "../../../api/types";
import { CLOUD_ERROR_TEXTS, cloudErrorText } from "./presentation";

type Load = { kind: "loading" } | { kind: "failed"; text: string } | { kind: "ready"; entry: Entry };

interface RebaseDraft {
  title: string;
  body: string;
  /** The entry's revision when the draft began. */
  revision: number;
}

export function CloudEditPage() {
  const id = decodeURIComponent(useParams().id ?? "");
  const navigate = useNavigate();
  const generation = useLibraryState().generation;
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    setLoad({ kind: "loading" });
    readEntry(id).then(
      (entry) => {
        if (!live) return;
        if (entry.deletedAt !== null) {
          setLoad({ kind: "failed", text: CLOUD_ERROR_TEXTS.TRASHED! });
        } else if (entry.kind === "goal" || entry.kind === "letter") {
          navigate(entryPath(entry), { replace: true });
        } else if (entry.dimension === "past" && entry.kind !== "review") {
          navigate(entryPath(entry), { replace: true, state: { cloudEdit: entry.id } });
        } else {
          setLoad({ kind: "ready", entry });
        }
      },
      (failure) => live && setLoad({ kind: "failed", text: cloudErrorText(failure) }),
    );
    // A read of an older library is dropped with the effect of its generation.
    return () => {
      live = false;
    };
  }, [id, generation, attempt, navigate]);

  const back = (
    <Button variant="plain" icon={ArrowLeft} onClick={() => navigate("/settings", { replace: true })}>
      返回设置
    </Button>
  );
  if (load.kind === "ready") return <CloudEditor key={`${load.entry.id}:${generation}`} entry={load.entry} back={back} />;
  return (
    <PageFrame title="编辑同步记录" leading={back}>
      {load.kind === "loading" ? (
        <div role="status" aria-label="正在打开记录…">
          <p className="tw-settings__quiet">正在打开记录…</p>
          <Skeleton lines={3} />
        </div>
      ) : (
        <EmptyState tone="error" title="无法打开记录" description={load.text} action={<Button onClick={() => setAttempt((n) => n + 1)}>重试</Button>} />
      )}
    </PageFrame>
  );
}

function CloudEditor({ entry, back }: { entry: Entry; back: React.ReactNode }) {
  const navigate = useNavigate();
  const toast = useOptionalToast();
  const draft = useRouteDraft<RebaseDraft>(`cloud-rebase:${entry.id}`, "同步记录草稿");
  const [error, setError] = useState<string | null>(null);
  const value = draft.value ?? { title: entry.title, body: entry.body, revision: entry.revision };
  const rich = entry.bodyFormat === "prosemirror";

  const edit = (patch: Partial<Pick<RebaseDraft, "title" | "body">>) =>
    draft.change((old) => {
      const next = { ...(old ?? { title: entry.title, body: entry.body, revision: entry.revision }), ...patch };
      // Back to the saved values: nothing is pending any more.
      return next.title === entry.title && next.body === entry.body ? undefined : next;
    });

  const save = async () => {
    setError(null);
    try {
      await draft.submit((saved) => {
        const patch: { title?: string; body?: string } = {};
        if (saved.title !== entry.title) patch.title = saved.title;
        if (saved.body !== entry.body) patch.body = saved.body;
        return updateEntry(entry.id, saved.revision, patch);
      });
      await reloadLibraryStores().catch(() => undefined);
      toast?.show({ tone: "success", title: "修改已保存" });
      navigate("/settings");
    } catch (failure) {
      const message = (failure as UserError | undefined)?.message;
      setError(typeof (failure as UserError | undefined)?.code === "string" && message ? message : "保存失败，修改仍保留在草稿中。");
    }
  };

  return (
    <PageFrame
      title={`编辑${kindLabel(entry.kind)}`}
      subtitle={formatEntryDate(entry)}
      leading={back}
      actions={
        <Button variant="primary" disabled={draft.value === undefined} loading={draft.saving} onClick={() => void save()}>
          保存
        </Button>
      }
    >
      <div className="tw-cloud__form">
        {error && (
          <p className="tw-cloud__error" role="alert">
            {error}
          </p>
        )}
        {entry.kind !== "journal" && <TextInput label="标题" value={value.title} onChange={(e) => edit({ title: e.currentTarget.value })} />}
        {rich ? (
          <RichTextEditor ariaLabel="正文" defaultValue={value.body || null} onChange={(json) => edit({ body: json })} minHeight={200} />
        ) : (
          <TextArea label="正文" rows={8} value={value.body} onChange={(e) => edit({ body: e.currentTarget.value })} />
        )}
      </div>
    </PageFrame>
  );
}
