// Settings, what the imitation says about itself and its look, and the commands it cannot offer.
import type { Appearance, AppInfo, CloudStatus, JsonValue } from "../types";
import { CONTRACT_VERSION } from "../vocabulary";
import { type Args, jsonArg, textArg } from "./args";
import { fail, invalid } from "./errors";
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
  return {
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

export function setDataDirectory(_args: Args): never {
  throw fail("UNSUPPORTED", "数据目录迁移仅在桌面应用中可用。");
}
