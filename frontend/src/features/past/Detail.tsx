import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate, useParams } from "react-router";
import { ArrowLeft } from "lucide-react";
import { Button, EmptyState, PageFrame, RichTextEditor, Skeleton, TagChip, entryPath, docFromBody, docPlainText, Sheet, TextArea, TextInput, useOptionalToast } from "./kit";
import { letterBodyText, readEntry, useLibraryFormDraft, useStore, type UserError } from "../../api/libraryApi";
import type { Entry, JsonObject } from "../../api/types";
import { DetailPhoto } from "./DetailPhoto";
import { formatPastDate, formatPastRange, parseTags } from "./pastDates";
import { leaveRoute, loadDetail, pastKindMeta, pastKindOf, pastStore, restorePastEntry, updatePastEntry } from "./pastStore";
import { useStarAndDelete } from "./Overview";
import { OutcomeSheet } from "./OutcomeSheet";

export function PastDetail() {
  const id = decodeURIComponent(useParams().id ?? "");
  const navigate = useNavigate();
  const s = useStore(pastStore, (x) => x);
  const toast = useOptionalToast();
  const { star, remove } = useStarAndDelete();
  const [sheet, setSheet] = useState<"edit" | "outcome" | null>(null);

  useEffect(() => {
    void loadDetail(id);
    return () => leaveRoute(id);
  }, [id]);

  const entry = s.activeDetail?.id === id ? s.activeDetail : null;
  // Sent here to edit an entry a cloud conflict resolution handed back: the edit sheet opens once this page
  // holds that entry live and without error, if that happens within 15 seconds.
  const cloudEdit = (useLocation().state as { cloudEdit?: string } | null)?.cloudEdit === id;
  const arrived = useRef(Date.now());
  const editOpened = useRef(false);
  useEffect(() => {
    if (!cloudEdit || editOpened.current || !entry || entry.deletedAt !== null || s.detailError) return;
    editOpened.current = true;
    if (Date.now() - arrived.current <= 15000) setSheet("edit");
  }, [cloudEdit, entry, s.detailError]);
  useEffect(() => {
    // A letter has its own page.
    if (entry && entry.kind === "letter") navigate(entryPath(entry), { replace: true });
  }, [entry, navigate]);

  const back = <Button variant="plain" icon={ArrowLeft} onClick={() => navigate("/past")}>返回过去</Button>;
  const kind = entry ? pastKindOf(entry.kind) : null;
  const title = entry ? entry.title || pastKindMeta[kind!].label : "记录详情";

  let actions = null;
  if (entry && entry.deletedAt === null) {
    actions = (
      <>
        <Button aria-pressed={entry.starred} onClick={() => void star(entry)}>{entry.starred ? "已星标" : "星标"}</Button>
        <Button onClick={() => setSheet("edit")}>编辑</Button>
        <Button tone="danger" onClick={() => void remove(entry).then((ok) => ok && navigate("/past"))}>删除</Button>
      </>
    );
  } else if (entry) {
    actions = (
      <Button variant={sheet ? "secondary" : "primary"} onClick={() => restorePastEntry(entry.id).then(
        (r) => toast?.show({ tone: "success", title: "已恢复记录", description: r.title || undefined }),
        (e) => toast?.show({ tone: "error", title: "恢复记录失败", description: (e as UserError).message || "请稍后重试" }),
      )}>恢复记录</Button>
    );
  }

  let body;
  if (!entry && s.detailError) {
    body = s.detailError.code === "NOT_FOUND" ? (
      <EmptyState title="找不到这条过去记录" description="它可能已经被删除，可以返回过去列表查看其他记录。" action={<Button onClick={() => navigate("/past")}>返回列表</Button>} />
    ) : (
      <EmptyState tone="error" title="无法读取这条记录" description={s.detailError.message || "记录可能已被移除或暂时无法读取。"} action={<Button onClick={() => void loadDetail(id)}>重试</Button>} />
    );
  } else if (!entry) {
    body = <Skeleton lines={5} />;
  } else {
    body = <DetailContent entry={entry} onOutcome={() => setSheet("outcome")} />;
  }

  return (
    <PageFrame title={title} leading={back} actions={actions} width="reading">
      {body}
      {entry && sheet === "outcome" && <OutcomeSheet entry={entry} routeId={entry.id} onClose={() => setSheet(null)} />}
      {entry && sheet === "edit" && <EditSheet entry={entry} onClose={() => setSheet(null)} />}
    </PageFrame>
  );
}

function DetailContent({ entry, onOutcome }: { entry: Entry; onOutcome: () => void }) {
  const kind = pastKindOf(entry.kind);
  const meta = entry.meta as JsonObject;
  const people = Array.isArray(meta.people) ? (meta.people as string[]) : [];
  const text = letterBodyText(entry);
  const outcome = typeof meta.outcome === "string" && meta.outcome ? meta.outcome : null;
  return (
    <article className="tw-past-form">
      <div className="tw-past-card__head">
        <TagChip tone="past">{pastKindMeta[kind].label}</TagChip>
        <span className="tw-past-card__date">{formatPastRange(entry)}</span>
        {typeof meta.place === "string" && meta.place && <TagChip>{meta.place}</TagChip>}
        {people.length > 0 && <TagChip>{people.join("、")}</TagChip>}
      </div>
      <h2>{entry.title || pastKindMeta[kind].label}</h2>
      {kind === "experience" && <p>{text || "（暂无详细描述）"}</p>}
      {kind === "memory" && (
        <>
          {entry.bodyFormat === "prosemirror" ? <RichTextEditor readOnly toolbar={false} value={entry.body} ariaLabel="回忆正文" /> : <p>{text}</p>}
          <div className="tw-past-photos">
            {entry.attachments.map((a) => (
              <DetailPhoto key={a.id} attachment={a} />
            ))}
          </div>
        </>
      )}
      {kind === "decision" && (
        <div className="tw-past-side">
          <section className="tw-past-block">
            <h3>当时 · 做出决定的想法 <span className="tw-past-card__date">{formatPastDate(entry.occurredAt, entry.occurredPrecision, meta["past.occurredDay"])}</span></h3>
            <p>{text}</p>
            {Array.isArray(meta.options) && meta.options.length > 0 && <p>当时选项：{(meta.options as string[]).map((o) => <TagChip key={o}>{o}</TagChip>)}</p>}
            {typeof meta.expectation === "string" && meta.expectation && <p>当时预期：{meta.expectation}</p>}
          </section>
          <section className="tw-past-block">
            <h3>后来 · 实际结果与复盘 {outcome && typeof meta.outcomeAt === "number" && <span className="tw-past-card__date">{formatPastDate(meta.outcomeAt, "day", meta["past.outcomeDay"])}</span>}</h3>
            {entry.deletedAt !== null && !outcome ? <p>该决定当前位于回收站中，恢复后方可记录结果与复盘。</p> : outcome ? (
              <><p>{outcome}</p>{entry.deletedAt === null && <Button onClick={onOutcome}>更新后来的结果</Button>}</>
            ) : (
              <><p>这个决定后来带来了怎样的变化？补写结果后，会与当时的想法并排对照。</p><Button onClick={onOutcome}>补写后来的结果</Button></>
            )}
          </section>
        </div>
      )}
      {kind === "reflection" && (
        <>
          {typeof meta.prompt === "string" && meta.prompt && <p className="tw-past-block">{meta.prompt}</p>}
          <p style={{ whiteSpace: "pre-wrap" }}>{text}</p>
        </>
      )}
      <div className="tw-past-card__foot">{entry.tags.map((t) => <TagChip key={t}>#{t}</TagChip>)}</div>
    </article>
  );
}

function EditSheet({ entry, onClose }: { entry: Entry; onClose: () => void }) {
  const toast = useOptionalToast();
  const memory = pastKindOf(entry.kind) === "memory";
  const [baseline, setBaseline] = useState<Entry>(entry);
  const [title, setTitle] = useState(entry.title);
  const [body, setBody] = useState(memory ? entry.body : letterBodyText(entry));
  const [tagsText, setTagsText] = useState(entry.tags.join("，"));
  const [docKey, setDocKey] = useState(0);
  const [remote, setRemote] = useState<Entry | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const baseBody = memory ? baseline.body : letterBodyText(baseline);
  useLibraryFormDraft("过去的修改草稿", title !== baseline.title || body !== baseBody || tagsText !== baseline.tags.join("，"));

  async function save(mode: "normal" | "overwrite", base: Entry = baseline) {
    setSending(true);
    setError(null);
    try {
      const saved = await updatePastEntry(entry.id, base, base.revision, () => ({
        title: title.trim() || "未命名记录",
        body: memory ? body : body.trim(),
        bodyFormat: memory ? "prosemirror" : "plain",
        tags: parseTags(tagsText),
      }));
      toast?.show(mode === "overwrite" ? { tone: "success", title: "已用本地修改覆盖保存", description: saved.title } : { tone: "success", title: "修改已保存" });
      onClose();
    } catch (failure) {
      const e = failure as UserError;
      if (e.code === "CONFLICT") {
        try {
          const fresh = await readEntry(entry.id);
          setBaseline(fresh);
          setRemote(fresh);
        } catch {
          setError("检测到版本冲突，且重新读取最新记录失败，请稍后重试。");
        }
      } else setError(e.message || "保存失败，请重试。");
    } finally {
      setSending(false);
    }
  }
  const remoteText = remote ? (remote.bodyFormat === "prosemirror" ? docPlainText(docFromBody(remote.body)) : letterBodyText(remote)) : "";
  return (
    <Sheet open onClose={onClose} title={`编辑${pastKindMeta[pastKindOf(entry.kind)].label}`}
      footer={remote ? (
        <>
          <Button onClick={onClose}>取消</Button>
          <Button onClick={() => {
            setTitle(remote.title); setBody(memory ? remote.body : letterBodyText(remote)); setTagsText(remote.tags.join("，")); setDocKey((k) => k + 1); setRemote(null);
            toast?.show({ tone: "info", title: "已加载远端最新内容", description: "你可以继续检查或调整后再保存。" });
          }}>采用远端最新内容</Button>
          <Button variant="primary" loading={sending} onClick={() => void save("overwrite", remote)}>用我的修改覆盖</Button>
        </>
      ) : (
        <><Button onClick={onClose}>取消</Button><Button variant="primary" loading={sending} onClick={() => void save("normal")}>保存修改</Button></>
      )}>
      <div className="tw-past-form">
        {remote && (
          <div role="alert" className="tw-past-block">
            <h3>检测到版本冲突（最新为 v{remote.revision}）</h3>
            <p>检测到版本冲突：该记录已被其他操作更新。已保留你当前未保存的修改，请选择用本地修改覆盖，或采用远端最新内容。</p>
            <p>远端最新标题：{remote.title}</p>
            <p>远端最新正文：{remoteText || "（无正文）"}</p>
          </div>
        )}
        <TextInput label="标题" data-autofocus="" value={title} onChange={(e) => setTitle(e.target.value)} />
        {memory ? (
          <RichTextEditor ariaLabel="回忆正文" defaultValue={body || null} docKey={docKey} onChange={(json) => setBody(json)} minHeight={140} />
        ) : (
          <TextArea label={entry.kind === "decision" ? "当时的想法" : "正文"} rows={5} value={body} onChange={(e) => setBody(e.target.value)} />
        )}
        <TextInput label="标签" hint="用逗号分隔" value={tagsText} onChange={(e) => setTagsText(e.target.value)} />
        {error && <p className="tw-past-error" role="alert">{error}</p>}
      </div>
    </Sheet>
  );
}
