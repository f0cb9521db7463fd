// The moments card: a sentence and maybe a photo of the moment. The text is
// saved first; the photo follows through the upload queue, so a failed upload
// never costs the text and a retry sends the same request again.
import { Camera, ImagePlus, RotateCw, Trash2, X } from "lucide-react";
import { attachmentThumbnailUrl } from "../../api/contract";
import { Button, Card, EmptyState, Sheet, Skeleton, type ToastApi } from "../../components";
import { smartTime } from "./text";
import { discardUpload, momentComposer, retryUpload } from "./momentStores";
import { useMomentsCard } from "./useMomentsCard";

export function MomentsCard({ toast }: { toast: ToastApi }) {
  const {
    list, composer, uploads, fileInput, composing, setRemoving, removing, removeBusy, removeError, rows, load, pick, saveMoment, onKey,
    confirmRemove, closeRemove, shown,
  } = useMomentsCard(toast);

  return (
    <Card as="section" className="tw-present-card" aria-labelledby="present-moments-title">
      <header className="tw-present-card__head">
        <h2 id="present-moments-title">瞬间</h2>
        {list.status === "ready" && <span className="tw-present-card__count">{list.items.length} 条</span>}
      </header>
      <div className="tw-present-composer">
        <input
          className="tw-present-input"
          aria-label="写下这个瞬间"
          placeholder="此刻看见了什么？"
          maxLength={200}
          value={composer.text}
          onChange={(e) => momentComposer.setState({ text: e.target.value })}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          onKeyDown={onKey}
        />
        <Button variant="primary" loading={composer.saving} onClick={() => void saveMoment()}>记下</Button>
      </div>
      <div className="tw-present-composer__extras">
        <input
          ref={fileInput}
          type="file"
          accept="image/*"
          className="tw-visually-hidden"
          tabIndex={-1}
          aria-label="选择图片"
          data-testid="moment-file"
          onChange={(e) => {
            pick(e.target.files?.[0]);
            e.target.value = "";
          }}
        />
        <Button variant="plain" icon={ImagePlus} onClick={() => fileInput.current?.click()}>配一张图</Button>
        {composer.picked && (
          <span className="tw-chip tw-chip--pill tw-present-picked">
            <span>{composer.picked.file.name}</span>
            {!composer.saving && (
              <button type="button" className="tw-chip__remove" aria-label={`移除 ${composer.picked.file.name}`} onClick={() => momentComposer.setState({ picked: null })}>
                <X size={12} aria-hidden="true" />
              </button>
            )}
          </span>
        )}
      </div>
      {list.status === "loading" && <Skeleton lines={3} />}
      {list.status === "error" && <EmptyState tone="error" title="瞬间没能读出来" action={<Button onClick={() => void load()}>重试</Button>} />}
      {list.status === "ready" && list.items.length === 0 && (
        <EmptyState icon={Camera} dimension="present" title="还没有瞬间" description="一句话，或者一张照片，留住今天的某一刻。" />
      )}
      {list.status === "ready" && list.items.length > 0 && (
        <ul className="tw-present-list">
          {list.items.map((listed) => {
            const m = shown(listed);
            const upload = uploads[m.id];
            const cover = m.coverImages[0];
            return (
              <li
                key={m.id}
                className="tw-present-moment"
                tabIndex={-1}
                ref={(el) => {
                  rows.current.set(m.id, el);
                }}
              >
                {cover && (
                  <figure className="tw-present-moment__image">
                    <img src={attachmentThumbnailUrl(cover)} crossOrigin="anonymous" alt={cover.caption || "瞬间的照片"} loading="lazy" decoding="async" />
                    <Button
                      variant="plain"
                      tone="danger"
                      icon={Trash2}
                      className="tw-present-moment__remove"
                      aria-label={`移除图片：${cover.originalName}`}
                      disabled={upload !== undefined || removeBusy}
                      onClick={() => setRemoving({ moment: m, attachmentId: cover.id, name: cover.originalName })}
                    >
                      移除图片
                    </Button>
                  </figure>
                )}
                {upload?.status === "uploading" && (
                  <p className="tw-present-upload" role="status">
                    <RotateCw className="tw-spin" size={14} aria-hidden="true" /> 图片上传中…
                  </p>
                )}
                {upload?.status === "failed" && (
                  <div className="tw-present-upload tw-present-upload--failed" role="alert">
                    <span>{upload.task.isAttached() ? "图片已经存好，只是还没显示出来。" : "图片没能存好，文字已经保存。"}</span>
                    <Button onClick={() => void retryUpload(m.id)}>重试</Button>
                    <Button variant="plain" onClick={() => discardUpload(m.id)}>放弃这张图片</Button>
                  </div>
                )}
                {(m.excerpt?.trim() || m.title) && <p className="tw-present-moment__text">{m.excerpt?.trim() || m.title}</p>}
                <time className="tw-present-time">{smartTime(m.occurredAt)}</time>
              </li>
            );
          })}
        </ul>
      )}
      <Sheet
        open={removing !== null}
        onClose={closeRemove}
        title="移除这张图片？"
        description="这个瞬间的文字会保留。"
        footer={
          <>
            <Button data-autofocus onClick={closeRemove} disabled={removeBusy}>取消</Button>
            <Button variant="primary" tone="danger" loading={removeBusy} onClick={() => void confirmRemove()}>
              {removeBusy ? "正在移除…" : "确认移除图片"}
            </Button>
          </>
        }
      >
        {removeError && <p role="alert" className="tw-present-error">图片没能移除，请稍后重试。</p>}
      </Sheet>
    </Card>
  );
}
