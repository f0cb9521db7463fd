// The records the back end answers with, as the page reads them. Members follow the JSON the commands write;
// the back end is the truth, so nothing here is checked at run time.

export type Dimension = "past" | "present" | "future";
export type PastKind = "experience" | "memory" | "decision" | "reflection" | "review";
export type PresentKind = "journal" | "mood" | "thought" | "moment";
export type FutureKind = "dream" | "goal" | "letter";
export type Kind = PastKind | PresentKind | FutureKind;
export type BodyFormat = "plain" | "markdown" | "html" | "prosemirror";
export type OccurredPrecision = "minute" | "day" | "month" | "year";
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

export interface Attachment {
  id: string;
  entryId: string;
  kind: "image" | "audio" | "video" | "file";
  path: string;
  originalName: string;
  mime: string;
  sizeBytes: number;
  width: number | null;
  height: number | null;
  caption: string;
  position: number;
  createdAt: number;
}

export interface PlanStep {
  id: string;
  entryId: string;
  title: string;
  doneAt: number | null;
  dueAt: number | null;
  position: number;
  createdAt: number;
  updatedAt: number;
}

export interface EntrySummary {
  id: string;
  dimension: Dimension;
  kind: Kind;
  revision: number;
  title: string;
  excerpt: string;
  bodyFormat: BodyFormat;
  occurredAt: number;
  occurredPrecision: OccurredPrecision;
  endedAt: number | null;
  localDate: string | null;
  mood: number | null;
  status: string | null;
  unlockAt: number | null;
  sealed: boolean;
  openedAt: number | null;
  starred: boolean;
  parentId: string | null;
  meta: JsonObject;
  tags: string[];
  coverImages: Attachment[];
  attachmentCount: number;
  progress: { done: number; total: number } | null;
  createdAt: number;
  updatedAt: number;
  deletedAt: number | null;
}

export interface Entry extends EntrySummary {
  body: string;
  attachments: Attachment[];
  steps: PlanStep[];
  children: EntrySummary[];
}

export interface GetOrCreateJournalInput {
  localDate: string;
  tzOffsetMinutes: number;
}

export interface TimelineBucketQuery {
  granularity: "year" | "month";
  dimension?: Dimension;
  from?: number;
  to?: number;
  tzOffsetMinutes: number;
}

export interface TimelineBucket {
  key: string;
  start: number;
  counts: { past: number; present: number; future: number };
}

export interface ListEntriesQuery {
  dimension?: Dimension;
  kinds?: Kind[];
  tags?: string[];
  status?: string[];
  starred?: boolean;
  parentId?: string | null;
  from?: number;
  to?: number;
  localDate?: string;
  order?: "asc" | "desc";
  limit?: number;
  cursor?: string;
  deleted?: boolean;
}

export interface EntryPage {
  items: EntrySummary[];
  nextCursor: string | null;
}

export interface CreateEntryInput {
  kind: Kind;
  title?: string;
  body?: string;
  bodyFormat?: BodyFormat;
  occurredAt?: number;
  occurredPrecision?: OccurredPrecision;
  endedAt?: number | null;
  mood?: number | null;
  status?: string | null;
  unlockAt?: number | null;
  starred?: boolean;
  parentId?: string | null;
  meta?: JsonObject;
  tags?: string[];
  clientRequestId?: string;
}

export type UpdateEntryPatch = Partial<Omit<CreateEntryInput, "kind" | "clientRequestId">>;

export interface SearchQuery {
  text: string;
  dimension?: Dimension;
  kinds?: Kind[];
  from?: number;
  to?: number;
  limit?: number;
}

export interface SnippetPart {
  text: string;
  hit: boolean;
}

export interface SearchHit {
  entry: EntrySummary;
  field: "title" | "body" | "extra";
  snippet: SnippetPart[];
  score: number;
}

export interface TagCount {
  name: string;
  count: number;
}

export interface NewPlanStep {
  goalId: string;
  title: string;
  dueAt?: number | null;
  position?: number;
  expectedRevision: number;
}

export interface PlanStepPatch {
  title?: string;
  doneAt?: number | null;
  dueAt?: number | null;
  position?: number;
}

/** The file's bytes as the caller has them; the contract decides how they travel. */
export type AttachmentBytes = Uint8Array | ArrayBuffer | readonly number[];

export type AttachmentSource =
  | { type: "bytes"; bytes: AttachmentBytes; fileName: string }
  | { type: "path"; path: string };

export interface AddAttachmentInput {
  entryId: string;
  source: AttachmentSource;
  caption?: string;
  clientRequestId?: string;
}

export interface AttachmentPatch {
  caption?: string;
  position?: number;
}

export interface BackupFile {
  path: string;
  sizeBytes: number;
  sha256: string;
}

export interface BackupManifest {
  formatVersion: number;
  appVersion: string;
  contractVersion: string;
  schemaVersion: number;
  exportedAt: number;
  entryCount: number;
  attachmentCount: number;
  files: BackupFile[];
}

export interface BackupInspection {
  manifest: BackupManifest;
  manifestSha256: string;
}

export interface RestoreOutcome {
  restored: BackupInspection;
  schemaVersion: number;
  safetyBackupPath: string;
}

export interface DataDirectoryChange {
  dataDir: string;
  restarting: boolean;
}

export type Settings = Record<string, JsonValue>;

export interface Appearance {
  material: "mica" | "none";
  transparencyEnabled: boolean;
  batterySaver: boolean;
  reduceTransparency: boolean;
  systemTheme: "dark" | "light";
}

export interface AppInfo {
  appVersion: string;
  contractVersion: string;
  schemaVersion: number;
  dataDir: string;
  runtime: string;
  persistent: boolean;
  osVersion: string;
  deviceId?: string;
}

export type CloudAvailability = "available" | "unavailable";
export type CloudSessionState = "signedOut" | "profilePending" | "profileRequired" | "signedIn";
export type CloudPhase = "idle" | "backingUp" | "reconciling" | "importing" | "syncing" | "offline" | "needsAttention";

export interface CloudProfile {
  uid: string;
  username: string;
}

export interface CloudDeviceInfo {
  deviceId: string;
  label: string;
  leaseUntil: number | null;
}

export interface CloudStatus {
  enabled: boolean;
  availability: CloudAvailability;
  session: CloudSessionState;
  phase: CloudPhase;
  profile: CloudProfile | null;
  device: CloudDeviceInfo | null;
  lastSyncedAt: number | null;
  pendingCount: number;
  conflictCount: number;
  blockedReason?: string;
}

export interface SyncSummary {
  applied: number;
  replayed: number;
  pulled: number;
  pendingCount: number;
  conflictCount: number;
  lastSyncedAt: number | null;
}

export type ConflictAction = "useCloud" | "editOnCloudBase" | "saveAsNew";

export interface ConflictSummary {
  conflictId: string;
  entryId: string | null;
  code: string;
  title: string | null;
  occurredAt: number | null;
  localDate: string | null;
  createdAt: number;
  allowedActions: ConflictAction[];
}

/** One side of a conflict: an entry version or a tombstone, as the cloud projects it. */
export interface ConflictVersion {
  recordType: "entry" | "tombstone";
  title?: string;
  kind?: Kind;
  localDate?: string | null;
  occurredAt?: number;
  updatedAt?: number;
  deletedAt?: number | null;
  purgedAt?: number | null;
  sealed?: boolean;
  status?: string | null;
  unlockAt?: number | null;
  body?: string;
  bodyFormat?: BodyFormat;
  tags?: string[];
  planSteps?: { id: string; title: string; doneAt: number | null }[];
  attachmentIds?: string[];
  createdAt?: number;
}

export interface ConflictDetail {
  conflict: ConflictSummary;
  local: ConflictVersion | null;
  current: ConflictVersion | null;
}

export interface ConflictResolution {
  status: CloudStatus;
  editorEntryId: string | null;
}
