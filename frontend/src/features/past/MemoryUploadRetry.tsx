// The create sheet once a memory is saved but one of its photos did not upload: retry, replace the failed photo,
// or keep what was saved.
import { Button, Sheet } from "./kit";
import type { Entry } from "../../api/types";
import type { CreatePastSheetState } from "./useCreatePastSheet";

export function MemoryUploadRetry({ open, sheet, onSaved }: { open: boolean; sheet: CreatePastSheetState; onSaved: (entry: Entry) => void }) {
  const { upload, close, retry, retrying, pickPhotos, draft, setUpload } = sheet;
  if (!upload) return null;
  const saved = upload.failedIndex;
  const keepSaved = () => {
    draft.change(undefined);
    setUpload(null);
    onSaved(upload.entry);
  };
  return (
    <Sheet open={open} onClose={close} width={600} title="回忆已保存 · 待重试剩余图片" description="回忆文字与已成功的照片已经安全落盘，你可以重试或替换失败的那张图片。"
      footer={<>
        <Button onClick={keepSaved}>保留已保存部分并关闭</Button>
        <Button variant="primary" loading={retrying} onClick={() => void retry()}>重试剩余图片</Button>
      </>}>
      <p>已保存回忆「{upload.entry.title}」及前 {saved} 张照片</p>
      <ul>
        {upload.images.map((img, i) => (
          <li key={i}>
            第 {i + 1} 张：{img.fileName} {i < saved ? "已保存" : i === saved ? "上传失败" : "待重试"}
            {i === saved && (
              <>
                <p className="tw-past-error">失败原因：{upload.message}</p>
                <label className="tw-button">替换图片<input type="file" accept="image/*" hidden onChange={(e) => void pickPhotos(e.target.files, i)} /></label>
              </>
            )}
          </li>
        ))}
      </ul>
    </Sheet>
  );
}
