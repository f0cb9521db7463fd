// Stores of the moments card that outlive the page: the composer (text, the
// picked image and the request id of its create) and the upload queue of
// moment images, with failed uploads kept for a retry under the same request id.
import type { Entry } from "../../api/types";
import { ATTACHMENT_MAX_BYTES } from "../../api/contract";
import {
  addAttachment,
  createStore,
  getLibraryState,
  readEntry,
  registerLibraryStore,
  runLibraryWrite,
} from "../../api/libraryApi";

export interface MomentComposer {
  text: string;
  picked: { file: File; key: string } | null;
  saving: boolean;
  /** The request id of the pending create and the text it was made for. */
  request: { text: string; id: string } | null;
}

const composerStart = (): MomentComposer => ({ text: "", picked: null, saving: false, request: null });

export const momentComposer = registerLibraryStore("moment composer", createStore<MomentComposer>(composerStart()), () =>
  momentComposer.setState(composerStart(), true),
);

export interface UploadTask {
  momentId: string;
  bytes: Uint8Array | null;
  fileName: string;
  requestId: string;
  attachmentId: string | null;
  isAttached: () => boolean;
  run: () => Promise<Entry>;
}

export interface Upload {
  task: UploadTask;
  status: "uploading" | "failed";
  /** When it began, to find the oldest failed ones. */
  order: number;
}

interface UploadsState {
  uploads: Record<string, Upload>;
  results: Record<string, Entry>;
}

export const momentUploads = registerLibraryStore("moment uploads", createStore<UploadsState>({ uploads: {}, results: {} }), () =>
  momentUploads.setState({ uploads: {}, results: {} }, true),
);

export const FAILED_UPLOAD_LIMIT = 4;
let order = 0;

export function makeUploadTask(momentId: string, bytes: Uint8Array, fileName: string, requestId: string): UploadTask {
  const task: UploadTask = {
    momentId,
    bytes,
    fileName,
    requestId,
    attachmentId: null,
    isAttached: () => task.attachmentId !== null,
    run: async () => {
      if (task.attachmentId === null) {
        const attachment = await addAttachment({
          entryId: momentId,
          source: { type: "bytes", bytes: task.bytes ?? new Uint8Array(), fileName },
          clientRequestId: requestId,
        });
        task.attachmentId = attachment.id;
        task.bytes = null;
      }
      return readEntry(momentId);
    },
  };
  return task;
}

function setUpload(id: string, upload: Upload | null): void {
  const uploads = { ...momentUploads.getState().uploads };
  if (upload) uploads[id] = upload;
  else delete uploads[id];
  momentUploads.setState({ uploads });
}

/** Keeps at most four failed uploads whose unsent bytes total at most 50 MiB. */
function trimFailed(): void {
  const failed = Object.entries(momentUploads.getState().uploads)
    .filter(([, u]) => u.status === "failed")
    .sort((a, b) => a[1].order - b[1].order);
  let bytes = failed.reduce((sum, [, u]) => sum + (u.task.bytes?.length ?? 0), 0);
  let count = failed.length;
  for (const [id, u] of failed) {
    if (count <= FAILED_UPLOAD_LIMIT && bytes <= ATTACHMENT_MAX_BYTES) break;
    setUpload(id, null);
    count -= 1;
    bytes -= u.task.bytes?.length ?? 0;
  }
}

export function startUpload(task: UploadTask): Promise<void> {
  const generation = getLibraryState().generation;
  setUpload(task.momentId, { task, status: "uploading", order: ++order });
  return runLibraryWrite(async (commit) => {
    try {
      const moment = await task.run();
      commit(() => {
        setUpload(task.momentId, null);
        if (moment.deletedAt === null) {
          momentUploads.setState((s) => ({ results: { ...s.results, [moment.id]: moment } }));
        }
      });
    } catch (error) {
      if (getLibraryState().generation !== generation) return;
      const code = (error as { code?: string }).code;
      if (code === "NOT_FOUND" || code === "TRASHED") setUpload(task.momentId, null);
      else {
        const current = momentUploads.getState().uploads[task.momentId];
        if (current?.task === task) setUpload(task.momentId, { ...current, status: "failed" });
        trimFailed();
      }
    }
  }, generation).catch(() => undefined);
}

export function retryUpload(momentId: string): Promise<void> {
  const upload = momentUploads.getState().uploads[momentId];
  if (!upload || upload.status !== "failed") return Promise.resolve();
  return startUpload(upload.task);
}

export function discardUpload(momentId: string): void {
  setUpload(momentId, null);
}

export function pendingImageUploads(): boolean {
  return Object.values(momentUploads.getState().uploads).some((u) => !u.task.isAttached());
}
