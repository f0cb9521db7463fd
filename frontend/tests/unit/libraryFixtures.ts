// Shared fixtures for the data-layer tests: controlled promises and entries.
import type { Entry, EntrySummary } from "../../src/api/types";

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

let seq = 0;

export function summary(fields: Partial<EntrySummary> = {}): EntrySummary {
  seq += 1;
  return {
    id: `00000000-0000-7000-8000-${String(seq).padStart(12, "0")}`,
    dimension: "present",
    kind: "thought",
    revision: 1,
    title: "",
    excerpt: "",
    bodyFormat: "plain",
    occurredAt: Date.UTC(2026, 0, 10, 9),
    occurredPrecision: "minute",
    endedAt: null,
    localDate: null,
    mood: null,
    status: null,
    unlockAt: null,
    sealed: false,
    openedAt: null,
    starred: false,
    parentId: null,
    meta: {},
    tags: [],
    coverImages: [],
    attachmentCount: 0,
    progress: null,
    createdAt: 0,
    updatedAt: 0,
    deletedAt: null,
    ...fields,
  };
}

export function entry(fields: Partial<Entry> = {}): Entry {
  return { ...summary(fields), body: "", attachments: [], steps: [], children: [], ...fields };
}

/** A sealed letter with content, as the back end answers once it is unlocked (or a draft). */
export function letter(fields: Partial<Entry> = {}): Entry {
  return entry({
    dimension: "future",
    kind: "letter",
    title: "致一年后的自己",
    body: "亲爱的自己",
    excerpt: "亲爱的自己",
    status: "sealed",
    tags: ["秘密"],
    ...fields,
  });
}
