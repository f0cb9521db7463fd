// Images of entries: added from bytes (the imitation has no file system), captioned, reordered, removed.
// The type comes from the magic bytes; the imitation reads no pixel sizes.
import type { Attachment } from "../types";
import { type Args, given, jsonArg, readRecord, textArg } from "./args";
import { badJson, describeJson, fail, invalid, notFound, sealedError } from "./errors";
import { validateClientRequestId } from "./entries";
import { attachmentRecord, entryAttachments, untrashedEntry } from "./records";
import type { MockAttachment, MockState, MockStore } from "./state";
import { uuidV7 } from "./state";
import { trimWhiteSpace } from "./text";

export const ATTACHMENT_MAX_BYTES = 52428800;

const ADD_ATTACHMENT_INPUT = {
  name: "struct AddAttachmentInput",
  fields: [
    { key: "entryId", type: "string", required: true }, { key: "source", type: "object", required: true },
    { key: "caption", type: "string" }, { key: "clientRequestId", type: "string" },
  ],
} as const;

const ATTACHMENT_PATCH = {
  name: "struct AttachmentPatch",
  array: "atMost",
  fields: [{ key: "caption", type: "string" }, { key: "position", type: "number", noNull: true }],
} as const;

const ascii = (bytes: Uint8Array, from: number, text: string) =>
  bytes.length >= from + text.length && [...text].every((c, i) => bytes[from + i] === c.charCodeAt(0));

/** The image type by its first bytes: [MIME type, file extension], or null. */
export function sniffImage(bytes: Uint8Array): [string, string] | null {
  if (bytes.length < 3) return null;
  const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.length >= 8 && png.every((b, i) => bytes[i] === b)) return ["image/png", "png"];
  if (bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return ["image/jpeg", "jpg"];
  if (ascii(bytes, 0, "GIF87a") || ascii(bytes, 0, "GIF89a")) return ["image/gif", "gif"];
  if (bytes.length >= 12 && ascii(bytes, 0, "RIFF") && ascii(bytes, 8, "WEBP")) return ["image/webp", "webp"];
  if (bytes.length >= 27 && ascii(bytes, 0, "BM")) return ["image/bmp", "bmp"];
  if (bytes.length >= 12 && ascii(bytes, 4, "ftyp")) {
    const brand = String.fromCharCode(...bytes.slice(8, 12));
    if (["mif1", "msf1", "heic", "heix", "hevc", "hevx"].includes(brand)) return ["image/heic", "heic"];
    if (["avif", "avis"].includes(brand)) return ["image/avif", "avif"];
  }
  return null;
}

export function base64Of(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export function bytesOfDataUrl(data: string): Uint8Array {
  const binary = atob(data.slice(data.indexOf(",") + 1));
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

/** The bytes of a source: a list of numbers 0..255 (a typed array is taken as it is). */
function sourceBytes(source: Record<string, unknown>): Uint8Array {
  const bytes = source.bytes;
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (!Array.isArray(bytes)) throw badJson(`invalid type: ${describeJson(bytes)}, expected a sequence`);
  for (const b of bytes) {
    if (typeof b !== "number" || !Number.isInteger(b) || b < 0 || b > 255) {
      throw badJson(`invalid value: ${describeJson(b)}, expected u8`);
    }
  }
  return Uint8Array.from(bytes as number[]);
}

/** The tagged source: "bytes" with its bytes and file name, or "path" (which the imitation cannot read). */
function readSource(value: Record<string, unknown>): { bytes: Uint8Array; fileName: string } | "path" {
  const type = value.type;
  const allowed = type === "bytes" ? ["type", "bytes", "fileName"] : type === "path" ? ["type", "path"] : null;
  if (allowed === null) throw badJson(`unknown variant ${describeJson(type)}, expected \`bytes\` or \`path\``);
  const extra = Object.keys(value).find((key) => !allowed.includes(key));
  if (extra) throw badJson(`unknown field \`${extra}\`, expected one of ${allowed.map((k) => `\`${k}\``).join(", ")}`);
  if (type === "path") {
    if (typeof value.path !== "string") throw badJson("missing field `path`");
    return "path";
  }
  if (!("bytes" in value)) throw badJson("missing field `bytes`");
  if (typeof value.fileName !== "string") throw badJson(value.fileName === undefined ? "missing field `fileName`" : `invalid type: ${describeJson(value.fileName)}, expected a string`);
  return { bytes: sourceBytes(value), fileName: value.fileName };
}

/** Attachments may change only on live entries that are not sealed letters. */
function ensureEditable(state: MockState, entryId: string): void {
  const entry = untrashedEntry(state, entryId);
  if (entry.status === "sealed") throw sealedError("a sealed letter's attachments can't change");
}

function findAttachment(state: MockState, id: string): MockAttachment {
  const found = state.attachments.find((a) => a.id === id);
  if (!found) throw notFound(`attachment ${id}`);
  return found;
}

export function addAttachment(store: MockStore, args: Args): Attachment {
  const input = readRecord(ADD_ATTACHMENT_INPUT, jsonArg("add_attachment", args, "input"));
  const source = readSource(input.source as Record<string, unknown>);
  return store.change((state) => {
    const entryId = input.entryId as string;
    ensureEditable(state, entryId);
    const requestId = given<string>(input, "clientRequestId");
    if (requestId !== undefined) {
      validateClientRequestId(requestId);
      const earlier = state.attachments.find((a) => a.entryId === entryId && a.clientRequestId === requestId);
      if (earlier) return attachmentRecord(earlier);
    }
    if (source === "path") throw fail("NOT_IMPLEMENTED", "the browser mock accepts only { type: 'bytes' }");
    const originalName = trimWhiteSpace(source.fileName);
    if (originalName === "") throw invalid("bytes need a fileName");
    const { bytes } = source;
    if (bytes.length === 0) throw invalid("empty file");
    if (bytes.length > ATTACHMENT_MAX_BYTES) throw invalid("file is larger than 50 MB");
    const type = sniffImage(bytes);
    if (!type) throw invalid("not a supported image (PNG, JPEG, GIF, WebP, AVIF, HEIC, BMP)");
    const now = store.now();
    const attachment: MockAttachment = {
      id: uuidV7(now), entryId, kind: "image", originalName, mime: type[0], sizeBytes: bytes.length, width: null, height: null,
      caption: given<string>(input, "caption") ?? "",
      position: Math.max(0, ...entryAttachments(state, entryId).map((a) => a.position)) + 1,
      createdAt: now, data: `data:${type[0]};base64,${base64Of(bytes)}`, clientRequestId: requestId ?? null,
    };
    state.attachments.push(attachment);
    return attachmentRecord(attachment);
  });
}

export function updateAttachment(store: MockStore, args: Args): Attachment {
  const id = textArg("update_attachment", args, "id");
  const patch = readRecord(ATTACHMENT_PATCH, jsonArg("update_attachment", args, "patch"));
  return store.change((state) => {
    const attachment = findAttachment(state, id);
    ensureEditable(state, attachment.entryId);
    const position = given<number>(patch, "position");
    if (position !== undefined && !Number.isFinite(position)) throw invalid("position must be a finite number");
    attachment.caption = given<string>(patch, "caption") ?? attachment.caption;
    attachment.position = position ?? attachment.position;
    return attachmentRecord(attachment);
  });
}

export function deleteAttachment(store: MockStore, args: Args): null {
  const id = textArg("delete_attachment", args, "id");
  return store.change((state) => {
    const attachment = findAttachment(state, id);
    ensureEditable(state, attachment.entryId);
    state.attachments = state.attachments.filter((a) => a !== attachment);
    return null;
  });
}

/** The extension of a stored image, for its archive member. */
export function extensionOf(mime: string): string {
  return { "image/png": "png", "image/jpeg": "jpg", "image/gif": "gif", "image/webp": "webp", "image/bmp": "bmp", "image/heic": "heic", "image/avif": "avif" }[mime] ?? "png";
}
