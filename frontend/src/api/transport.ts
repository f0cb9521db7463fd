// The transports: the shell's bridge in the desktop window, the browser imitation in a plain browser.
import { desktopBridge, DESKTOP_RUNTIME, type TarnwickBridge } from "./bridge";
import { normalizeCommandError } from "./errors";

export type Unsubscribe = () => void;

export interface CommandTransport {
  /** "webkitgtk" in the desktop window, "mock" for the browser imitation. */
  readonly runtime: string;
  /** Whether typed arrays may travel as they are (the shell's bridge takes them). */
  readonly binaryArgs: boolean;
  call<T>(command: string, args: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, callback: (payload: T) => void): Promise<Unsubscribe>;
  /** The address of an attachment's image; with a size, of its small copy for cards and lists. */
  fileSrc(id: string, thumbnail?: ThumbnailSize): string;
}

/** The small copies the program keeps of pictures. */
export type ThumbnailSize = "card";

/** What the browser imitation module offers. */
export interface MockModule {
  call(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Promise<Unsubscribe> | Unsubscribe;
  fileSrc(id: string): string;
}

export function attachmentSchemeUrl(id: string, thumbnail?: ThumbnailSize): string {
  return withThumbnail(`tw-attachment://localhost/${encodeURIComponent(id)}`, thumbnail);
}

/** The scheme serves the small copy for a query that asks for one (and the original when there is none). */
function withThumbnail(url: string, thumbnail?: ThumbnailSize): string {
  return thumbnail ? `${url}?thumb=${thumbnail}` : url;
}

async function callThrough<T>(command: string, run: () => Promise<unknown>): Promise<T> {
  try {
    return (await run()) as T;
  } catch (thrown) {
    throw normalizeCommandError(command, thrown);
  }
}

export function desktopTransport(bridge: TarnwickBridge): CommandTransport {
  return {
    runtime: DESKTOP_RUNTIME,
    binaryArgs: true,
    call: (command, args) => callThrough(command, () => bridge.invoke(command, args)),
    listen: async (event, callback) => bridge.listen(event, (e) => callback(e.payload as never)),
    fileSrc: (id, thumbnail) => withThumbnail(bridge.attachmentUrl(id), thumbnail),
  };
}

/** The program without its bridge: nothing may reach a journal any other way. */
export function missingBridgeTransport(): CommandTransport {
  const refusal = { code: "INTERNAL", message: "the desktop bridge is not available" };
  return {
    runtime: DESKTOP_RUNTIME,
    binaryArgs: true,
    call: (command) => Promise.reject(normalizeCommandError(command, refusal)),
    listen: () => Promise.reject(refusal),
    fileSrc: attachmentSchemeUrl,
  };
}

export function browserTransport(load: () => Promise<MockModule>): CommandTransport {
  let loaded: MockModule | undefined;
  const ready = load().then((mock) => (loaded = mock));
  // A failed load surfaces through each call; this keeps it from being reported as unhandled meanwhile.
  ready.catch(() => undefined);
  return {
    runtime: "mock",
    binaryArgs: false,
    call: (command, args) => callThrough(command, async () => (await ready).call(command, args)),
    listen: async (event, callback) => (await ready).listen(event, callback as (payload: unknown) => void),
    fileSrc: (id) => (loaded ? loaded.fileSrc(id) : `blob:about:blank/${id}`),
  };
}

export function chooseTransport(): CommandTransport {
  const bridge = desktopBridge();
  if (bridge) return desktopTransport(bridge);
  if (__TW_BROWSER__) return browserTransport(() => import("./mock/index"));
  return missingBridgeTransport();
}
