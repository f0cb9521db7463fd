// The conflicts dialog's state machine: the list of open sync conflicts, each row's version times read in
// groups of six, one conflict's two versions, the confirmation before the local change is given up, and the
// one resolution that may run at a time. The section hands the result on (status, stores, the editor to open).
import { cloudConflictDetail, cloudListConflicts, cloudResolveConflict } from "../../../api/contract";
import type { ConflictAction, ConflictDetail, ConflictResolution, ConflictSummary, ConflictVersion } from "../../../api/types";
import { createStore, flushDrafts, getLibraryState, runLibraryWrite, useStore } from "../../../api/libraryApi";
import { cloudErrorText } from "./presentation";

/** What a row shows of a conflict's two versions once its detail was read. */
export interface VersionSummary {
  localAt: number | null;
  cloudAt: number | null;
  sealed: boolean;
}

export type ListState =
  | { kind: "loading" }
  | { kind: "failed"; text: string }
  | { kind: "ready"; items: ConflictSummary[] };

export type DetailState =
  | { kind: "loading"; conflictId: string }
  | { kind: "failed"; conflictId: string; text: string }
  | { kind: "ready"; conflictId: string; detail: ConflictDetail };

export interface ConflictsState {
  open: boolean;
  list: ListState;
  versions: Record<string, VersionSummary | "unavailable">;
  detail: DetailState | null;
  confirming: boolean;
  running: ConflictAction | null;
  resolveError: string | null;
  /** The row opened last, to give the focus back when the list returns. */
  lastOpened: string | null;
}

const CLOSED: ConflictsState = {
  open: false,
  list: { kind: "loading" },
  versions: {},
  detail: null,
  confirming: false,
  running: null,
  resolveError: null,
  lastOpened: null,
};

export const conflictsStore = createStore<ConflictsState>({ ...CLOSED });
export const useConflicts = <U>(selector: (s: ConflictsState) => U): U => useStore(conflictsStore, selector);

// Raised on every opening and closing: reads of an older opening land nowhere.
let session = 0;
// Raised when the attachments of sealed letters were shown or hidden: a detail read before that is stale.
let sealEpoch = 0;
const DETAIL_GROUP = 6;

const isSealed = (v: ConflictVersion | null): boolean => v?.recordType === "entry" && v.sealed === true;

export function summarizeVersions(detail: ConflictDetail): VersionSummary {
  const { local, current } = detail;
  const cloudAt = current == null ? null : current.recordType === "tombstone" ? current.deletedAt ?? null : current.updatedAt ?? null;
  return { localAt: local?.updatedAt ?? null, cloudAt, sealed: isSealed(local) || isSealed(current) };
}

async function readVersions(items: ConflictSummary[], token: number): Promise<void> {
  for (let i = 0; i < items.length; i += DETAIL_GROUP) {
    const group = items.slice(i, i + DETAIL_GROUP);
    const read = await Promise.all(
      group.map((item) =>
        cloudConflictDetail(item.conflictId).then(summarizeVersions, () => "unavailable" as const),
      ),
    );
    if (token !== session) return;
    conflictsStore.setState((s) => {
      const versions = { ...s.versions };
      group.forEach((item, k) => (versions[item.conflictId] = read[k]!));
      return { versions };
    });
  }
}

export async function loadConflictList(): Promise<void> {
  const token = session;
  conflictsStore.setState({ list: { kind: "loading" }, versions: {} });
  try {
    const items = await cloudListConflicts();
    if (token !== session) return;
    conflictsStore.setState({ list: { kind: "ready", items } });
    void readVersions(items, token);
  } catch (error) {
    if (token === session) conflictsStore.setState({ list: { kind: "failed", text: cloudErrorText(error) } });
  }
}

export function openConflicts(): void {
  session += 1;
  conflictsStore.setState({ ...CLOSED, open: true });
  void loadConflictList();
}

export function closeConflicts(): void {
  if (conflictsStore.getState().running) return;
  session += 1;
  conflictsStore.setState({ ...CLOSED });
}

export async function openDetail(conflictId: string): Promise<void> {
  const token = session;
  const epoch = sealEpoch;
  conflictsStore.setState({ detail: { kind: "loading", conflictId }, confirming: false, resolveError: null, lastOpened: conflictId });
  try {
    const detail = await cloudConflictDetail(conflictId);
    if (token !== session || conflictsStore.getState().detail?.conflictId !== conflictId) return;
    if (epoch !== sealEpoch) return openDetail(conflictId);
    conflictsStore.setState((s) => ({
      detail: { kind: "ready", conflictId, detail },
      versions: { ...s.versions, [conflictId]: summarizeVersions(detail) },
    }));
  } catch (error) {
    if (token !== session || conflictsStore.getState().detail?.conflictId !== conflictId) return;
    conflictsStore.setState({ detail: { kind: "failed", conflictId, text: cloudErrorText(error) } });
  }
}

/** The seal epoch moved: an open detail is read again (the focus stays in the dialog). */
export function sealEpochMoved(): void {
  sealEpoch += 1;
  const { detail, running } = conflictsStore.getState();
  if (detail && detail.kind !== "loading" && !running) void openDetail(detail.conflictId);
}

export function backToList(): void {
  if (conflictsStore.getState().running) return;
  conflictsStore.setState({ detail: null, confirming: false, resolveError: null });
}

export const askUseCloud = () => conflictsStore.setState({ confirming: true, resolveError: null });
export const cancelUseCloud = () => conflictsStore.setState({ confirming: false });

/**
 * Resolves the open conflict with an action its detail allows: drafts first, then the call as a write of the
 * current library. On success the list is read again and the result is answered; a failure stays in the
 * detail with its text.
 */
export async function resolveOpen(action: ConflictAction): Promise<ConflictResolution | null> {
  const s = conflictsStore.getState();
  if (s.running || s.detail?.kind !== "ready" || !s.detail.detail.conflict.allowedActions.includes(action)) return null;
  const { conflictId } = s.detail;
  conflictsStore.setState({ running: action, resolveError: null });
  try {
    await flushDrafts();
    const result = await runLibraryWrite(() => cloudResolveConflict(conflictId, action), getLibraryState().generation);
    conflictsStore.setState({ running: null, confirming: false, detail: null });
    void loadConflictList();
    return result;
  } catch (error) {
    conflictsStore.setState({ running: null, confirming: false, resolveError: cloudErrorText(error) });
    return null;
  }
}

export function resetConflicts(): void {
  session += 1;
  conflictsStore.setState({ ...CLOSED }, true);
}
