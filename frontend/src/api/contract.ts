// The only road from the page to the back end: one call function per command, the three events, the address
// of an attachment image. Every failure rejects with a normalised {code, message}.
import { desktopBridge } from "./bridge";
import { chooseTransport, type CommandTransport, type Unsubscribe } from "./transport";
import { normalizeCommandError } from "./errors";
import { ATTACHMENT_MAX_BYTES } from "./vocabulary";
import type {
  AddAttachmentInput,
  Appearance,
  AppInfo,
  Attachment,
  AttachmentBytes,
  AttachmentPatch,
  BackupInspection,
  CloudStatus,
  ConflictAction,
  ConflictDetail,
  ConflictResolution,
  ConflictSummary,
  CreateEntryInput,
  DataDirectoryChange,
  Entry,
  EntryPage,
  GetOrCreateJournalInput,
  JsonValue,
  ListEntriesQuery,
  NewPlanStep,
  PlanStepPatch,
  RestoreOutcome,
  SearchHit,
  SearchQuery,
  Settings,
  SyncSummary,
  TagCount,
  TimelineBucket,
  TimelineBucketQuery,
  UpdateEntryPatch,
} from "./types";

export * from "./errors";
export * from "./vocabulary";
export type { CommandTransport, Unsubscribe } from "./transport";

/** The page runs in the desktop window exactly when the shell's global exists as this module loads. */
export const isDesktop: boolean = desktopBridge() !== undefined;

export const commandTransport: CommandTransport = chooseTransport();

const call = <T>(command: string, args: Record<string, unknown> = {}) => commandTransport.call<T>(command, args);

/** An object without its undefined members: an absent optional value is left out of the call. */
function defined<T extends object>(value: T): T {
  return Object.fromEntries(Object.entries(value).filter(([, v]) => v !== undefined)) as T;
}

export const getOrCreateJournal = (input: GetOrCreateJournalInput) =>
  call<Entry>("get_or_create_journal", { input: defined(input) });
export const getTimelineBuckets = (query: TimelineBucketQuery) =>
  call<TimelineBucket[]>("get_timeline_buckets", { query: defined(query) });
export const listEntries = (query: ListEntriesQuery = {}) =>
  call<EntryPage>("list_entries", { query: defined(query) });
export const getEntry = (id: string) => call<Entry>("get_entry", { id });
export const createEntry = (input: CreateEntryInput) => call<Entry>("create_entry", { input: defined(input) });
export const updateEntry = (id: string, expectedRevision: number, patch: UpdateEntryPatch) =>
  call<Entry>("update_entry", { id, expectedRevision, patch: defined(patch) });
export const deleteEntry = (id: string) => call<null>("delete_entry", { id });
export const restoreEntry = (id: string) => call<Entry>("restore_entry", { id });
export const purgeEntry = (id: string) => call<null>("purge_entry", { id });
export const countTrash = () => call<number>("count_trash");
export const openLetter = (id: string) => call<Entry>("open_letter", { id });

export const search = (query: SearchQuery) => call<SearchHit[]>("search", { query: defined(query) });
export const listTags = () => call<TagCount[]>("list_tags");
export const deleteTag = (name: string) => call<null>("delete_tag", { name });

export const addPlanStep = (input: NewPlanStep) => call<Entry>("add_plan_step", { input: defined(input) });
export const updatePlanStep = (id: string, patch: PlanStepPatch, expectedRevision?: number | null) =>
  call<Entry>("update_plan_step", { id, patch: defined(patch), expectedRevision: expectedRevision ?? null });
export const deletePlanStep = (id: string, expectedRevision?: number | null) =>
  call<Entry>("delete_plan_step", { id, expectedRevision: expectedRevision ?? null });

function copyBytes(bytes: AttachmentBytes): Uint8Array {
  return bytes instanceof ArrayBuffer ? new Uint8Array(bytes.slice(0)) : Uint8Array.from(bytes);
}

/**
 * The bytes travel as a typed array over the shell's bridge (never as a JSON array of numbers, which would
 * multiply their size); the browser imitation gets the plain array of numbers the command's JSON form names.
 */
export function addAttachment(input: AddAttachmentInput) {
  const { source } = input;
  // The command's own refusal, given before the bytes are copied and posted: the bridge would refuse a message
  // of that size anyway, with a text no page shows.
  const size = source.type === "bytes" ? ("byteLength" in source.bytes ? source.bytes.byteLength : source.bytes.length) : 0;
  if (size > ATTACHMENT_MAX_BYTES) {
    return Promise.reject(normalizeCommandError("add_attachment", { code: "INVALID_INPUT", message: "file is larger than 50 MB" }));
  }
  const sent =
    source.type === "bytes"
      ? {
          type: "bytes" as const,
          bytes: commandTransport.binaryArgs ? copyBytes(source.bytes) : Array.from(copyBytes(source.bytes)),
          fileName: source.fileName,
        }
      : { ...source };
  return call<Attachment>("add_attachment", { input: defined({ ...input, source: sent }) });
}
export const updateAttachment = (id: string, patch: AttachmentPatch) =>
  call<Attachment>("update_attachment", { id, patch: defined(patch) });
export const deleteAttachment = (id: string) => call<null>("delete_attachment", { id });

export const exportBackup = (path: string) => call<BackupInspection>("export_backup", { path });
export const inspectBackup = (path: string) => call<BackupInspection>("inspect_backup", { path });
export const restoreBackup = (path: string, expectedManifestSha256: string) =>
  call<RestoreOutcome>("restore_backup", { path, expectedManifestSha256 });

export const getSettings = () => call<Settings>("get_settings");
export const setSetting = (key: string, value: JsonValue) => call<null>("set_setting", { key, value });
export const setDataDirectory = (path: string) => call<DataDirectoryChange>("set_data_directory", { path });
export const getAppearance = () => call<Appearance>("get_appearance");
export const getAppInfo = () => call<AppInfo>("get_app_info");

export const getCloudStatus = () => call<CloudStatus>("get_cloud_status");
export const setCloudEnabled = (enabled: boolean) => call<CloudStatus>("set_cloud_enabled", { enabled });
export const cloudSendEmailCode = (email: string, intent: "register" | "login") =>
  call<{ resendAfterMs: number }>("cloud_send_email_code", { email, intent });
export const cloudVerifyEmailCode = (email: string, code: string) =>
  call<CloudStatus>("cloud_verify_email_code", { email, code });
export const cloudRefreshProfile = () => call<CloudStatus>("cloud_refresh_profile");
export const cloudCheckUsername = (username: string) =>
  call<{ available: boolean }>("cloud_check_username", { username });
export const cloudRegisterProfile = (username: string, password: string) =>
  call<CloudStatus>("cloud_register_profile", { username, password });
export const cloudSignInWithIdentifier = (identifier: string, password: string) =>
  call<CloudStatus>("cloud_sign_in_with_identifier", { identifier, password });
export const cloudSignOut = () => call<CloudStatus>("cloud_sign_out");
export const cloudReconnectDevice = () => call<CloudStatus>("cloud_reconnect_device");
export const cloudSyncNow = () => call<SyncSummary>("cloud_sync_now");
export const cloudListConflicts = () => call<ConflictSummary[]>("cloud_list_conflicts");
export const cloudConflictDetail = (conflictId: string) =>
  call<ConflictDetail>("cloud_conflict_detail", { conflictId });
export const cloudResolveConflict = (conflictId: string, action: ConflictAction) =>
  call<ConflictResolution>("cloud_resolve_conflict", { conflictId, action });

/** The address of an attachment's image, for an image source. */
export const attachmentUrl = (attachment: Pick<Attachment, "id">) => commandTransport.fileSrc(attachment.id);
/** The address of an attachment's small copy, for cards and lists: never the whole photo. */
export const attachmentThumbnailUrl = (attachment: Pick<Attachment, "id">) =>
  commandTransport.fileSrc(attachment.id, "card");

export const onCloudStatusChanged = (callback: (status: CloudStatus) => void) =>
  commandTransport.listen<CloudStatus>("cloud-status-changed", callback);
export const onAttachmentVisibilityChanged = (callback: () => void) =>
  commandTransport.listen<unknown>("cloud-attachment-visibility-changed", () => callback());
export const onAppearanceChanged = (callback: (appearance: Appearance) => void) =>
  commandTransport.listen<Appearance>("appearance-changed", callback);

/**
 * Holds a subscription whose unsubscribe function is still on its way. The returned function ends it: at once
 * when the function has arrived, else as soon as it does. A failed subscription is ignored.
 */
export function holdSubscription(pending: Promise<Unsubscribe>): () => void {
  let ended = false;
  let unsubscribe: Unsubscribe | undefined;
  pending.then(
    (fn) => {
      if (ended) fn();
      else unsubscribe = fn;
    },
    () => undefined,
  );
  return () => {
    if (ended) return;
    ended = true;
    unsubscribe?.();
  };
}
