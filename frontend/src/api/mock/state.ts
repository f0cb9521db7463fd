// The imitation's journal: one state object kept in local storage (or only in memory), the clock, new ids.
import type { JsonObject, JsonValue, PlanStep } from "../types";
import { fail } from "./errors";

export interface MockEntry {
  seq: number;
  id: string;
  dimension: string;
  kind: string;
  revision: number;
  title: string;
  body: string;
  bodyFormat: string;
  bodyText: string;
  occurredAt: number;
  occurredPrecision: string;
  endedAt: number | null;
  localDate: string | null;
  mood: number | null;
  status: string | null;
  unlockAt: number | null;
  openedAt: number | null;
  starred: boolean;
  parentId: string | null;
  meta: JsonObject;
  /** Display names, in byte order. */
  tags: string[];
  clientRequestId: string | null;
  createdAt: number;
  updatedAt: number;
  deletedAt: number | null;
}

// A stored step is exactly the record the commands answer.
export type MockStep = PlanStep;

export interface MockAttachment {
  id: string;
  entryId: string;
  kind: "image";
  originalName: string;
  mime: string;
  sizeBytes: number;
  width: null;
  height: null;
  caption: string;
  position: number;
  createdAt: number;
  /** The image as a "data:" address of its bytes. */
  data: string;
  clientRequestId: string | null;
}

export interface MockState {
  seq: number;
  entries: MockEntry[];
  steps: MockStep[];
  attachments: MockAttachment[];
  settings: Record<string, JsonValue>;
}

export const STORAGE_KEY = "tw.mock.v1";
export const PROBE_KEY = "tw.mock.probe";
export const DATA_DIR = "/tarnwick-mock";
export const MOCK_VERSION = "0.1.0";
export const MOCK_SCHEMA_VERSION = 3;
export const TRASH_RETENTION_MS = 30 * 86400000;

export const emptyState = (): MockState => ({ seq: 0, entries: [], steps: [], attachments: [], settings: {} });
export const copyState = (state: MockState): MockState => structuredClone(state);

function browserStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** Storage that accepts a write, or null: no storage, a refused probe, or ?mock=memory. */
function usableStorage(): Storage | null {
  const storage = browserStorage();
  if (!storage) return null;
  try {
    if (typeof location !== "undefined" && new URLSearchParams(location.search).get("mock") === "memory") return null;
  } catch {
    // no address to read: storage decides
  }
  try {
    storage.setItem(PROBE_KEY, "1");
    storage.removeItem(PROBE_KEY);
    return storage;
  } catch {
    return null;
  }
}

/** Where the state lives, and the clock the commands read. */
export class MockStore {
  state: MockState = emptyState();
  private storage: Storage | null;
  private fixedNow: number | null = null;

  constructor() {
    this.storage = usableStorage();
    this.state = this.load();
    // Another window of the same origin changed the stored journal: both windows share one journal, as
    // two windows of the program share one database.
    if (typeof window !== "undefined") {
      window.addEventListener("storage", (event) => {
        if (event.key === STORAGE_KEY && this.storage) this.state = this.load();
      });
    }
  }

  get persistent(): boolean {
    return this.storage !== null;
  }

  now(): number {
    return this.fixedNow ?? Date.now();
  }

  get clockFixed(): boolean {
    return this.fixedNow !== null;
  }

  setNow(ms: number | null): void {
    this.fixedNow = ms;
  }

  memoryOnly(on: boolean): void {
    this.storage = on ? null : usableStorage();
  }

  private load(): MockState {
    const text = this.storage?.getItem(STORAGE_KEY);
    if (!text) return emptyState();
    try {
      const stored = JSON.parse(text) as Partial<MockState>;
      return { ...emptyState(), ...(stored && typeof stored === "object" ? stored : {}) };
    } catch {
      return emptyState();
    }
  }

  /** Writes the state; a refused write is the IO failure of the command that changed it. */
  save(): void {
    if (!this.storage) return;
    try {
      this.storage.setItem(STORAGE_KEY, JSON.stringify(this.state));
    } catch (error) {
      throw fail("IO", `browser storage write failed: ${error instanceof Error ? error.message : String(error)}`);
    }
  }

  forget(): void {
    this.state = emptyState();
    try {
      browserStorage()?.removeItem(STORAGE_KEY);
    } catch {
      // nothing stored to forget
    }
  }

  /** Runs a change on the live state; a failure (or a refused write) leaves the state as it was. */
  change<T>(work: (state: MockState) => T): T {
    const before = copyState(this.state);
    try {
      const result = work(this.state);
      this.save();
      return result;
    } catch (error) {
      this.state = before;
      throw error;
    }
  }
}

function randomBytes(count: number): Uint8Array {
  const bytes = new Uint8Array(count);
  if (typeof crypto !== "undefined" && typeof crypto.getRandomValues === "function") {
    crypto.getRandomValues(bytes);
  } else {
    for (let i = 0; i < count; i += 1) bytes[i] = Math.floor(Math.random() * 256);
  }
  return bytes;
}

/** A UUID of version 7: the time in ms in the first six bytes, the rest random. */
export function uuidV7(nowMs: number): string {
  const bytes = randomBytes(16);
  let time = Math.max(0, Math.floor(nowMs));
  for (let i = 5; i >= 0; i -= 1) {
    bytes[i] = time % 256;
    time = Math.floor(time / 256);
  }
  bytes[6] = (bytes[6]! & 0x0f) | 0x70;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** JSON with the members of every object in byte order of their keys, as the back end stores it. */
export function sortedJson(value: unknown): JsonValue {
  if (Array.isArray(value)) return value.map(sortedJson);
  if (value !== null && typeof value === "object") {
    const keys = Object.keys(value).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    const out: JsonObject = {};
    for (const key of keys) out[key] = sortedJson((value as Record<string, unknown>)[key]);
    return out;
  }
  return value as JsonValue;
}
