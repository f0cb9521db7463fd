// Backups of the imitation: archives kept in memory by path, each with its manifest, the manifest's SHA-256
// and its files (the state as JSON under the database's name, every image under "attachments/").
import type { BackupInspection, BackupManifest, RestoreOutcome } from "../types";
import { CONTRACT_VERSION } from "../vocabulary";
import { type Args, jsonText, optionalJsonArg } from "./args";
import { bytesOfDataUrl, extensionOf } from "./attachments";
import { conflict, fail, invalid } from "./errors";
import { sha256Hex, sha256Text } from "./sha256";
import { DATA_DIR, MOCK_SCHEMA_VERSION, MOCK_VERSION, type MockState, type MockStore, emptyState, uuidV7 } from "./state";
import { compareText } from "./text";

export interface MockArchive {
  /** manifest.json as written. */
  manifest: string;
  manifestSha256: string;
  files: Record<string, Uint8Array>;
}

const SNAPSHOT = "tarnwick.sqlite3";
const SAFETY_DIR = `${DATA_DIR}/restore-snapshots`;
const badPath = () => invalid("select an absolute .tarnwick file path");
const insideDataDir = () => invalid("backup paths must be outside the app data directory");
const broken = (why: string) => invalid(`invalid backup: ${why}`);

/** The browser's path rule: absolute, a .tarnwick file, no control character, no "." or ".." segment. */
export function isValidBrowserBackupPath(path: string): boolean {
  const p = path.replace(/\\/g, "/");
  if (!p.startsWith("/") || /[\u0000-\u001f\u007f]/.test(p)) return false;
  const segments = p.split("/");
  if (segments.some((s) => s === "." || s === "..")) return false;
  const last = segments[segments.length - 1] ?? "";
  return last.length > ".tarnwick".length && last.toLowerCase().endsWith(".tarnwick");
}

/** The archive key of a path; `reading` admits the safety backups in the data directory. */
export function checkedPath(path: string, reading: boolean): string {
  if (!isValidBrowserBackupPath(path)) throw badPath();
  const p = path.replace(/\\/g, "/").replace(/\/{2,}/g, "/");
  const parent = p.slice(0, p.lastIndexOf("/"));
  const lower = parent.toLowerCase();
  if (lower === DATA_DIR || lower.startsWith(`${DATA_DIR}/`)) {
    if (!(reading && parent === SAFETY_DIR)) throw insideDataDir();
  }
  return p;
}

export class ArchiveShelf {
  private archives = new Map<string, MockArchive>();

  get(path: string): MockArchive | undefined {
    return this.archives.get(path);
  }

  put(path: string, archive: MockArchive): void {
    this.archives.set(path, archive);
  }

  clear(): void {
    this.archives.clear();
  }
}

function writeArchive(state: MockState, now: number): MockArchive {
  const { deviceId: _deviceId, ...settings } = state.settings;
  const snapshot = { ...state, settings, attachments: state.attachments.map((a) => ({ ...a, data: "" })) };
  const files: Record<string, Uint8Array> = { [SNAPSHOT]: new TextEncoder().encode(JSON.stringify(snapshot)) };
  for (const a of state.attachments) files[`attachments/${a.id}.${extensionOf(a.mime)}`] = bytesOfDataUrl(a.data);
  const manifest: BackupManifest = {
    formatVersion: 1,
    appVersion: MOCK_VERSION,
    contractVersion: CONTRACT_VERSION,
    schemaVersion: MOCK_SCHEMA_VERSION,
    exportedAt: now,
    entryCount: state.entries.length,
    attachmentCount: state.attachments.length,
    files: Object.keys(files)
      .sort(compareText)
      .map((path) => ({ path, sizeBytes: files[path]!.length, sha256: sha256Hex(files[path]!) })),
  };
  const text = JSON.stringify(manifest);
  return { manifest: text, manifestSha256: sha256Text(text), files };
}

/** Checks an archive in full and answers its inspection with the state it holds. */
function readArchive(archive: MockArchive): { inspection: BackupInspection; state: MockState } {
  if (sha256Text(archive.manifest) !== archive.manifestSha256) throw broken("manifest checksum mismatch");
  let manifest: BackupManifest;
  try {
    manifest = JSON.parse(archive.manifest) as BackupManifest;
  } catch {
    throw broken("manifest.json is not valid JSON");
  }
  if (typeof manifest.formatVersion !== "number" || typeof manifest.schemaVersion !== "number" || !Array.isArray(manifest.files)) {
    throw broken("manifest.json is not a manifest");
  }
  if (manifest.formatVersion > 1 || manifest.schemaVersion > MOCK_SCHEMA_VERSION) {
    throw conflict("backup requires a newer version of Tarnwick");
  }
  const listed = new Set(manifest.files.map((f) => f.path));
  for (const name of Object.keys(archive.files)) if (!listed.has(name)) throw broken(`unlisted file ${name}`);
  for (const file of manifest.files) {
    const bytes = archive.files[file.path];
    if (!bytes) throw broken(`missing file ${file.path}`);
    if (bytes.length !== file.sizeBytes || sha256Hex(bytes) !== file.sha256) throw broken(`checksum mismatch for ${file.path}`);
  }
  let state: MockState;
  try {
    state = { ...emptyState(), ...(JSON.parse(new TextDecoder().decode(archive.files[SNAPSHOT])) as Partial<MockState>) };
  } catch {
    throw broken(`${SNAPSHOT} is not a journal snapshot`);
  }
  if (state.entries.length !== manifest.entryCount || state.attachments.length !== manifest.attachmentCount) {
    throw broken("the snapshot does not match the manifest");
  }
  for (const a of state.attachments) {
    const bytes = archive.files[`attachments/${a.id}.${extensionOf(a.mime)}`];
    if (!bytes) throw broken(`missing image of attachment ${a.id}`);
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    a.data = `data:${a.mime};base64,${btoa(binary)}`;
  }
  return { inspection: { manifest, manifestSha256: archive.manifestSha256 }, state };
}

function archiveAt(shelf: ArchiveShelf, path: string): MockArchive {
  const archive = shelf.get(path);
  if (!archive) throw fail("IO", "backup file not found");
  return archive;
}

export function exportBackup(store: MockStore, shelf: ArchiveShelf, args: Args): BackupInspection {
  const path = checkedPath(jsonText(optionalJsonArg(args, "path")), false);
  const archive = writeArchive(store.state, store.now());
  shelf.put(path, archive);
  return { manifest: JSON.parse(archive.manifest) as BackupManifest, manifestSha256: archive.manifestSha256 };
}

export function inspectBackup(shelf: ArchiveShelf, args: Args): BackupInspection {
  const path = checkedPath(jsonText(optionalJsonArg(args, "path")), true);
  return readArchive(archiveAt(shelf, path)).inspection;
}

export function restoreBackup(store: MockStore, shelf: ArchiveShelf, args: Args): RestoreOutcome {
  const rawPath = jsonText(optionalJsonArg(args, "path"));
  const expected = jsonText(optionalJsonArg(args, "expectedManifestSha256"));
  if (!/^[0-9a-f]{64}$/.test(expected)) throw invalid("expectedManifestSha256 must be a lowercase SHA-256");
  const path = checkedPath(rawPath, true);
  const read = readArchive(archiveAt(shelf, path));
  if (read.inspection.manifestSha256 !== expected) throw conflict("backup changed since inspection");
  const now = store.now();
  const safetyBackupPath = `${SAFETY_DIR}/before-restore-${uuidV7(now)}.tarnwick`;
  shelf.put(safetyBackupPath, writeArchive(store.state, now));
  store.change((state) => {
    Object.assign(state, read.state);
  });
  return { restored: read.inspection, schemaVersion: MOCK_SCHEMA_VERSION, safetyBackupPath };
}
