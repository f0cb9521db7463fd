// The browser imitation of the command set: all commands answered from a small journal kept in the
// browser's local storage (or only in memory with ?mock=memory), with the argument objects, replies and
// error objects of the desktop program wherever a page can tell. Never part of the desktop build.
import type { Appearance } from "../types";
import type { Unsubscribe } from "../transport";
import { type Args } from "./args";
import { addAttachment, deleteAttachment, sniffImage, updateAttachment } from "./attachments";
import { ArchiveShelf, type MockArchive, exportBackup, inspectBackup, restoreBackup } from "./backup";
import {
  countTrash, createEntry, deleteEntry, getEntry, getOrCreateJournal, listEntries, openLetter, purgeEntry, purgeExpiredTrash,
  restoreEntry, timelineBuckets, updateEntry,
} from "./entries";
import { fail } from "./errors";
import { ImageAddresses } from "./images";
import { seedJournal } from "../mock-seed";
import { search } from "./search";
import { MockStore, TRASH_RETENTION_MS, type MockState, copyState } from "./state";
import { addPlanStep, deletePlanStep, updatePlanStep } from "./steps";
import {
  CLOUD_STATUS, appInfo, cloudCommand, getSettings, readAppearance, setDataDirectory, setSetting,
} from "./system";
import { deleteTag, listTags, renameTag } from "./tags";
import { plainText } from "./text";

export { plainText, sniffImage };

const store = new MockStore();
const shelf = new ArchiveShelf();
const images = new ImageAddresses(store);

type Command = (args: Args) => unknown;

const CLOUD_COMMANDS = [
  "set_cloud_enabled", "cloud_send_email_code", "cloud_verify_email_code", "cloud_refresh_profile",
  "cloud_check_username", "cloud_register_profile", "cloud_sign_in_with_identifier", "cloud_sign_out",
  "cloud_reconnect_device", "cloud_sync_now", "cloud_list_conflicts", "cloud_conflict_detail", "cloud_resolve_conflict",
];

const COMMANDS: Record<string, Command> = {
  get_or_create_journal: (a) => getOrCreateJournal(store, a),
  get_timeline_buckets: (a) => timelineBuckets(store, a),
  list_entries: (a) => listEntries(store, a),
  get_entry: (a) => getEntry(store, a),
  create_entry: (a) => createEntry(store, a),
  update_entry: (a) => updateEntry(store, a),
  delete_entry: (a) => deleteEntry(store, a),
  restore_entry: (a) => restoreEntry(store, a),
  purge_entry: (a) => purgeEntry(store, a),
  count_trash: () => countTrash(store),
  open_letter: (a) => openLetter(store, a),
  get_settings: () => getSettings(store),
  set_setting: (a) => setSetting(store, a),
  get_appearance: () => readAppearance(),
  get_app_info: () => appInfo(store),
  list_tags: () => listTags(store),
  rename_tag: (a) => renameTag(store, a),
  delete_tag: (a) => deleteTag(store, a),
  search: (a) => search(store, a),
  add_plan_step: (a) => addPlanStep(store, a),
  update_plan_step: (a) => updatePlanStep(store, a),
  delete_plan_step: (a) => deletePlanStep(store, a),
  add_attachment: (a) => addAttachment(store, a),
  update_attachment: (a) => updateAttachment(store, a),
  delete_attachment: (a) => deleteAttachment(store, a),
  export_backup: (a) => exportBackup(store, shelf, a),
  inspect_backup: (a) => inspectBackup(shelf, a),
  restore_backup: (a) => restoreBackup(store, shelf, a),
  set_data_directory: (a) => setDataDirectory(a),
  get_cloud_status: () => CLOUD_STATUS,
  ...Object.fromEntries(CLOUD_COMMANDS.map((name) => [name, (a: Args) => cloudCommand(name, a)])),
};

/** Commands before which the trash is not emptied: the cloud, backup and data-directory ones. */
const WITHOUT_PURGE = new Set([...CLOUD_COMMANDS, "get_cloud_status", "export_backup", "inspect_backup", "restore_backup", "set_data_directory"]);

/**
 * A test's look at each call before it runs; what it throws is the call's failure. A promise it answers holds
 * the call (and every call after it) until it settles; a rejection is the call's failure.
 */
export type CallHook = (command: string, args: unknown) => void | PromiseLike<void>;
let callHook: CallHook | null = null;

function run(command: string, args: unknown): unknown {
  const held = callHook?.(command, structuredClone(args));
  if (held && typeof held.then === "function") return Promise.resolve(held).then(() => execute(command, args));
  return execute(command, args);
}

function execute(command: string, args: unknown): unknown {
  const body = COMMANDS[command];
  if (!body) throw fail("NOT_IMPLEMENTED", `mock has no command ${command}`);
  if (!WITHOUT_PURGE.has(command)) {
    purgeExpiredTrash(store, TRASH_RETENTION_MS);
    images.refresh();
  }
  const value = body(args !== null && typeof args === "object" && !Array.isArray(args) ? (args as Args) : {});
  images.watch();
  return value === undefined ? null : structuredClone(value);
}

let queue: Promise<unknown> = Promise.resolve();

/** Calls run strictly one after another: each waits for the previous one to settle. */
export function call(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const next = queue.then(() => run(command, args));
  queue = next.catch(() => undefined);
  return next;
}

/** Only "appearance-changed" is ever emitted: when the colour scheme or the transparency preference changes. */
export function listen(event: string, callback: (payload: unknown) => void): Unsubscribe {
  if (event !== "appearance-changed" || typeof matchMedia !== "function") return () => undefined;
  const queries = ["(prefers-color-scheme: dark)", "(prefers-reduced-transparency: reduce)"].map((q) => matchMedia(q));
  const notify = () => callback(readAppearance() satisfies Appearance);
  queries.forEach((q) => q.addEventListener("change", notify));
  return () => queries.forEach((q) => q.removeEventListener("change", notify));
}

export const imageSrc = (id: string) => images.src(id);
export const fileSrc = imageSrc;

function copyArchive(archive: MockArchive): MockArchive {
  return { ...archive, files: Object.fromEntries(Object.entries(archive.files).map(([k, v]) => [k, v.slice()])) };
}

export const mock = {
  call,
  listen,
  imageSrc,
  fileSrc,
  /** Empty journal, archives forgotten, the stored state removed. */
  reset(): void {
    store.forget();
    shelf.clear();
    images.clear();
  },
  /** Fixes the clock at `ms` (null lets it run again). */
  setNow(ms: number | null): void {
    store.setNow(ms);
  },
  memoryOnly(on: boolean): void {
    store.memoryOnly(on);
  },
  /** Sees every call before it runs (null removes the hook); a throw fails that call, a promise holds it. */
  hook(fn: CallHook | null): void {
    callHook = fn;
  },
  dump(): MockState {
    return copyState(store.state);
  },
  /** Replaces the journal with `state` (a large journal made at once, where one command per entry would be slow). */
  load(state: MockState): void {
    store.change((live) => Object.assign(live, copyState(state)));
  },
  readBackup(path: string): MockArchive | undefined {
    const archive = shelf.get(path);
    return archive && copyArchive(archive);
  },
  writeBackup(path: string, archive: MockArchive): void {
    shelf.put(path, copyArchive(archive));
  },
  /** Loads the demo journal through the commands themselves. */
  seed(): Promise<void> {
    return seedJournal((command, args) => call(command, args), store.now());
  },
};

declare global {
  interface Window {
    __TW_MOCK__?: typeof mock;
  }
}

if (typeof window !== "undefined") window.__TW_MOCK__ = mock;
