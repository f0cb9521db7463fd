// Settings, what the imitation says about itself and its look, and the commands it cannot offer.
import type { Appearance, AppInfo, CloudStatus, JsonValue } from "../types";
import { CONTRACT_VERSION } from "../vocabulary";
import { type Args, boolArg, jsonArg, textArg } from "./args";
import { argumentRefusal, describeJson, fail, invalid } from "./errors";
import { MOCK_SCHEMA_VERSION, MOCK_VERSION, type MockStore, sortedJson } from "./state";
import { compareText, trimWhiteSpace, utf8Length } from "./text";

const RESERVED_SETTINGS_KEY = "tarnwick.windows.cloudProjection.v1";

export function getSettings(store: MockStore): Record<string, JsonValue> {
  const keys = Object.keys(store.state.settings).sort(compareText);
  return Object.fromEntries(keys.map((key) => [key, structuredClone(store.state.settings[key]!)]));
}

export function setSetting(store: MockStore, args: Args): null {
  const key = textArg("set_setting", args, "key");
  const value = jsonArg("set_setting", args, "value");
  if (utf8Length(key) > 128 || trimWhiteSpace(key) === "" || key === RESERVED_SETTINGS_KEY) throw invalid("bad settings key");
  return store.change((state) => {
    state.settings[key] = sortedJson(value);
    return null;
  });
}

const media = (query: string) => typeof matchMedia === "function" && matchMedia(query).matches;

function glassOff(): boolean {
  try {
    return typeof location !== "undefined" && new URLSearchParams(location.search).get("glass") === "off";
  } catch {
    return false;
  }
}

export function readAppearance(): Appearance {
  const systemReduces = media("(prefers-reduced-transparency: reduce)");
  return {
    material: "none",
    transparencyEnabled: !systemReduces,
    batterySaver: false,
    reduceTransparency: systemReduces || glassOff(),
    systemTheme: media("(prefers-color-scheme: dark)") ? "dark" : "light",
  };
}

export function appInfo(store: MockStore): AppInfo {
  // The journal's "deviceId" setting names the device, as in the program; without it the device has none.
  const deviceId = store.state.settings.deviceId;
  return {
    ...(typeof deviceId === "string" ? { deviceId } : {}),
    appVersion: MOCK_VERSION,
    contractVersion: CONTRACT_VERSION,
    schemaVersion: MOCK_SCHEMA_VERSION,
    dataDir: store.persistent ? "(browser localStorage)" : "(memory only)",
    runtime: "mock",
    persistent: store.persistent,
    osVersion: typeof navigator !== "undefined" && navigator.userAgent ? navigator.userAgent : "unknown",
  };
}

export const CLOUD_STATUS: CloudStatus = {
  enabled: false,
  availability: "unavailable",
  session: "signedOut",
  phase: "idle",
  profile: null,
  device: null,
  lastSyncedAt: null,
  pendingCount: 0,
  conflictCount: 0,
  blockedReason: "CLOUD_UNAVAILABLE",
};

export const cloudUnavailable = () => fail("CLOUD_UNAVAILABLE", "此版本未配置云端服务。");

/**
 * A unit-variant argument as the desktop bridge reads it: one of `words`, as a string or as {"<word>": null}.
 * `expected` words the refusal of an unknown word ("`register` or `login`").
 */
function readVariant(command: string, key: string, value: unknown, words: readonly string[], enumName: string, expected: string): void {
  let word: unknown = value;
  if (value !== null && typeof value === "object" && !Array.isArray(value)) {
    const entries = Object.entries(value);
    word = entries.length === 1 && entries[0]![1] === null ? entries[0]![0] : undefined;
    if (typeof word === "string" && words.includes(word)) return;
    throw argumentRefusal(command, key, `invalid type: ${describeJson(value)}, expected enum ${enumName}`);
  }
  if (typeof word === "string" && words.includes(word)) return;
  const detail = typeof word === "string"
    ? `unknown variant \`${word}\`, expected ${expected}`
    : `invalid type: ${describeJson(value)}, expected enum ${enumName}`;
  throw argumentRefusal(command, key, detail);
}

/** The e-mail code's intent: "register" or "login". */
const readIntent = (value: unknown) =>
  readVariant("cloud_send_email_code", "intent", value, ["register", "login"], "CodeIntent", "`register` or `login`");

/** A conflict resolution's action. */
const readAction = (value: unknown) =>
  readVariant("cloud_resolve_conflict", "action", value, ["useCloud", "editOnCloudBase", "saveAsNew"], "ConflictAction",
    "one of `useCloud`, `editOnCloudBase`, `saveAsNew`");

/** The arguments each cloud command reads before it looks at the cloud, in the desktop's order. */
const CLOUD_ARGS: Record<string, (args: Args) => void> = {
  set_cloud_enabled: (a) => boolArg("set_cloud_enabled", a, "enabled"),
  cloud_send_email_code: (a) => {
    textArg("cloud_send_email_code", a, "email");
    readIntent(jsonArg("cloud_send_email_code", a, "intent"));
  },
  cloud_verify_email_code: (a) => {
    textArg("cloud_verify_email_code", a, "email");
    textArg("cloud_verify_email_code", a, "code");
  },
  cloud_check_username: (a) => textArg("cloud_check_username", a, "username"),
  cloud_register_profile: (a) => {
    textArg("cloud_register_profile", a, "username");
    textArg("cloud_register_profile", a, "password");
  },
  cloud_sign_in_with_identifier: (a) => {
    textArg("cloud_sign_in_with_identifier", a, "identifier");
    textArg("cloud_sign_in_with_identifier", a, "password");
  },
  cloud_conflict_detail: (a) => textArg("cloud_conflict_detail", a, "conflictId"),
  cloud_resolve_conflict: (a) => {
    textArg("cloud_resolve_conflict", a, "conflictId");
    readAction(jsonArg("cloud_resolve_conflict", a, "action"));
  },
};

/**
 * A cloud command of a build without a cloud, as the desktop program answers it then: the bridge reads the
 * arguments first; sign-out forgets nothing and answers the status; every other command is unavailable.
 */
export function cloudCommand(command: string, args: Args): CloudStatus {
  CLOUD_ARGS[command]?.(args);
  if (command === "cloud_sign_out") return CLOUD_STATUS;
  throw cloudUnavailable();
}

export function setDataDirectory(_args: Args): never {
  throw fail("UNSUPPORTED", "数据目录迁移仅在桌面应用中可用。");
}
