// Route drafts: what a form typed, kept in memory while the page is open and
// keyed by route, so that navigating away and back loses nothing. A draft
// keeps one client request id for all its save attempts, so a retried create
// is never doubled.
import { useCallback, useEffect, useRef } from "react";
import type { Entry } from "./types";
import { createStore, useStore } from "./library/store";
import { registerDraftOwner, registerLibraryStore } from "./library/registry";
import { useLibraryState, getLibraryState } from "./library/state";
import { useOptionalToast } from "../components/Toast";
import { newRequestId } from "./library/ids";

export const ROUTE_DRAFT_LIMIT = 128;

/** Which entry a draft belongs to: the entry itself, or a plan step of a goal made at a goal revision. */
export interface DraftOwnership {
  entryId?: string;
  stepId?: string;
  goalRevision?: number;
}

interface RouteDraft {
  label: string;
  value: unknown;
  owners: DraftOwnership | null;
  saving: boolean;
  requestId: string | null;
}

interface RouteDraftState {
  drafts: ReadonlyMap<string, RouteDraft>;
}

const routeDraftStore = createStore<RouteDraftState>({ drafts: new Map() });

function setDrafts(mutate: (drafts: Map<string, RouteDraft>) => void): void {
  const next = new Map(routeDraftStore.getState().drafts);
  mutate(next);
  routeDraftStore.setState({ drafts: next });
}

registerLibraryStore("route form drafts", routeDraftStore, () => routeDraftStore.setState({ drafts: new Map() }));

function ownsEntry(draft: RouteDraft, id: string): boolean {
  return draft.owners?.entryId === id || draft.owners?.stepId === id;
}

registerDraftOwner(
  "route form drafts",
  () => [...routeDraftStore.getState().drafts.values()].map((d) => d.label),
  {
    entryIds: () => {
      const ids = new Set<string>();
      for (const d of routeDraftStore.getState().drafts.values()) if (d.owners?.entryId) ids.add(d.owners.entryId);
      return ids;
    },
    discard: (id) =>
      setDrafts((drafts) => {
        for (const [key, d] of drafts) if (ownsEntry(d, id)) drafts.delete(key);
      }),
    reconcile: (value) => {
      const goal = value as Entry;
      if (goal.kind !== "goal" || goal.deletedAt != null) return;
      const steps = new Set(goal.steps.map((s) => s.id));
      setDrafts((drafts) => {
        for (const [key, d] of drafts) {
          const o = d.owners;
          if (!o || o.entryId !== goal.id || !o.stepId || steps.has(o.stepId)) continue;
          if (o.goalRevision !== undefined && o.goalRevision > goal.revision) continue;
          drafts.delete(key);
        }
      });
    },
  },
);

/** The most recently set draft key beginning with `prefix`. */
export function lastRouteDraftKey(prefix: string): string | undefined {
  let last: string | undefined;
  for (const key of routeDraftStore.getState().drafts.keys()) if (key.startsWith(prefix)) last = key;
  return last;
}

export interface RouteDraftHandle<T> {
  value: T | undefined;
  saving: boolean;
  /** Sets the draft (undefined deletes it); ignored while saving or after the library was replaced. */
  change: (next: T | undefined | ((old: T | undefined) => T | undefined)) => void;
  /** Saves the draft with its request id; on success the draft is gone. */
  submit: <R>(save: (value: T, requestId: string) => Promise<R>) => Promise<R>;
}

export function useRouteDraft<T>(
  key: string,
  label: string,
  owners?: DraftOwnership | ((value: T) => DraftOwnership),
): RouteDraftHandle<T> {
  const draft = useStore(routeDraftStore, (s) => s.drafts.get(key));
  const generation = useLibraryState().generation;
  const toast = useOptionalToast();
  const ownersRef = useRef(owners);
  ownersRef.current = owners;

  const change = useCallback(
    (next: T | undefined | ((old: T | undefined) => T | undefined)) => {
      if (getLibraryState().generation !== generation) return;
      const drafts = routeDraftStore.getState().drafts;
      const current = drafts.get(key);
      if (current?.saving) return;
      const old = current?.value as T | undefined;
      const value = typeof next === "function" ? (next as (o: T | undefined) => T | undefined)(old) : next;
      if (current && Object.is(value, old)) return;
      if (value === undefined) {
        if (current) setDrafts((d) => d.delete(key));
        return;
      }
      if (!current && drafts.size >= ROUTE_DRAFT_LIMIT) {
        toast?.show({ tone: "error", title: "草稿数量已达上限", description: "请先保存或清空一份草稿。" });
        return;
      }
      const own = ownersRef.current;
      const ownership = typeof own === "function" ? own(value) : (own ?? null);
      setDrafts((d) => {
        d.delete(key);
        d.set(key, { label, value, owners: ownership, saving: false, requestId: current?.requestId ?? null });
      });
    },
    [key, label, generation, toast],
  );

  const submit = useCallback(
    async <R,>(save: (value: T, requestId: string) => Promise<R>): Promise<R> => {
      const current = routeDraftStore.getState().drafts.get(key);
      if (!current || current.saving) throw new Error("nothing to save");
      if (getLibraryState().generation !== generation) throw new Error("the library was replaced");
      const requestId = current.requestId ?? newRequestId();
      const saving: RouteDraft = { ...current, saving: true, requestId };
      setDrafts((d) => d.set(key, saving));
      const unchanged = () =>
        getLibraryState().generation === generation && routeDraftStore.getState().drafts.get(key) === saving;
      try {
        const result = await save(current.value as T, requestId);
        if (unchanged()) setDrafts((d) => d.delete(key));
        return result;
      } catch (error) {
        if (unchanged()) setDrafts((d) => d.set(key, { ...saving, saving: false }));
        throw error;
      }
    },
    [key, generation],
  );

  return { value: draft?.value as T | undefined, saving: draft?.saving ?? false, change, submit };
}

/** Calls back once, after a saving draft finished and was cleared. */
export function useClearOnSaved(draft: { value: unknown; saving: boolean }, callback: () => void): void {
  const wasSaving = useRef(false);
  const cb = useRef(callback);
  cb.current = callback;
  useEffect(() => {
    if (draft.saving) {
      wasSaving.current = true;
    } else if (wasSaving.current) {
      wasSaving.current = false;
      if (draft.value === undefined) cb.current();
    }
  }, [draft.saving, draft.value]);
}

/** For tests and the gallery: the number of route drafts kept. */
export function routeDraftCount(): number {
  return routeDraftStore.getState().drafts.size;
}
