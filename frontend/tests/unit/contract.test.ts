import { afterEach, describe, expect, it, vi } from "vitest";
import { normalizeCommandError, parseLocalDate, localDateOf, holdSubscription } from "../../src/api/contract";
import { browserTransport, desktopTransport, missingBridgeTransport } from "../../src/api/transport";
import type { TarnwickBridge } from "../../src/api/bridge";

const cloudFailed = { code: "CLOUD_REQUEST_FAILED", message: "云端请求失败，请稍后重试。" };

describe("normalizeCommandError", () => {
  const cases: [string, string, unknown, unknown][] = [
    ["directory keeps UNSUPPORTED", "set_data_directory", { code: "UNSUPPORTED", message: "no" }, { code: "UNSUPPORTED", message: "no" }],
    ["directory keeps a local code", "set_data_directory", { code: "IO", message: "disk" }, { code: "IO", message: "disk" }],
    ["directory turns a cloud code into INTERNAL", "set_data_directory", { code: "NETWORK", message: "x" }, { code: "INTERNAL", message: "[object Object]" }],
    ["sync keeps a local NOT_IMPLEMENTED", "cloud_sync_now", { code: "NOT_IMPLEMENTED", message: "later" }, { code: "NOT_IMPLEMENTED", message: "later" }],
    ["sync keeps IO, a cloud code too", "cloud_sync_now", { code: "IO", message: "io" }, { code: "IO", message: "io" }],
    ["sync refuses DATABASE", "cloud_sync_now", { code: "DATABASE", message: "db" }, cloudFailed],
    ["cloud status with plain text", "get_cloud_status", "command not allowed", cloudFailed],
    ["cloud switch with a cloud code", "set_cloud_enabled", { code: "CLOUD_PAUSED", message: "p" }, { code: "CLOUD_PAUSED", message: "p" }],
    ["cloud command refuses UNSUPPORTED", "cloud_sign_out", { code: "UNSUPPORTED", message: "u" }, cloudFailed],
    ["local command with a non-text message", "get_entry", { code: "SEALED", message: 42 }, { code: "INTERNAL", message: "[object Object]" }],
    ["local command with a cloud code", "get_entry", { code: "NETWORK", message: "n" }, { code: "INTERNAL", message: "[object Object]" }],
    ["local command with bridge text", "list_entries", "unknown command", { code: "INTERNAL", message: "unknown command" }],
    ["local command with null", "list_entries", null, { code: "INTERNAL", message: "null" }],
    ["local command with an Error", "search", new Error("boom"), { code: "INTERNAL", message: "Error: boom" }],
    ["local command keeps its own code", "update_entry", { code: "CONFLICT", message: "moved" }, { code: "CONFLICT", message: "moved" }],
    ["local command refuses UNSUPPORTED", "get_settings", { code: "UNSUPPORTED", message: "u" }, { code: "INTERNAL", message: "[object Object]" }],
  ];
  it.each(cases)("%s", (_name, command, thrown, expected) => {
    expect(normalizeCommandError(command, thrown)).toEqual(expected);
  });

  it("survives a value whose text conversion throws", () => {
    const hostile = { toString() { throw new Error("no"); } };
    expect(normalizeCommandError("get_entry", hostile)).toEqual({ code: "INTERNAL", message: "[object Object]" });
  });
});

describe("local dates", () => {
  it("formats the local calendar date with two-digit month and day", () => {
    expect(localDateOf(new Date(2024, 0, 5, 23, 59).getTime())).toBe("2024-01-05");
    expect(localDateOf(new Date(2024, 11, 31, 0, 0).getTime())).toBe("2024-12-31");
  });

  it("parses to local midnight and rolls over days beyond the calendar", () => {
    expect(parseLocalDate("2024-03-09")).toBe(new Date(2024, 2, 9).getTime());
    expect(parseLocalDate("2024-02-30")).toBe(new Date(2024, 2, 1).getTime());
    expect(parseLocalDate("2024-13-01")).toBe(new Date(2025, 0, 1).getTime());
    expect(parseLocalDate("0099-01-01")).toBe(new Date(new Date(0).setFullYear(99, 0, 1)).setHours(0, 0, 0, 0));
  });

  it.each(["2024-3-09", "2024-03-9", "24-03-09", "2024/03/09", " 2024-03-09", "2024-03-09T00:00", "", "２０２４-03-09"])(
    "refuses %j",
    (text) => {
      expect(() => parseLocalDate(text)).toThrow();
      try {
        parseLocalDate(text);
      } catch (error) {
        expect(error).toEqual({ code: "INVALID_INPUT", message: `bad local date: ${text}` });
      }
    },
  );

  it("round-trips every day of a leap year", () => {
    for (let day = new Date(2024, 0, 1).getTime(); localDateOf(day) !== "2025-01-01"; day = parseLocalDate(localDateOf(day)) + 36 * 3600 * 1000) {
      expect(localDateOf(parseLocalDate(localDateOf(day)))).toBe(localDateOf(day));
    }
  });
});

describe("holdSubscription", () => {
  it("unsubscribes as soon as the function arrives when the caller left first", async () => {
    const unsubscribe = vi.fn();
    let deliver!: (fn: () => void) => void;
    const end = holdSubscription(new Promise((resolve) => (deliver = resolve)));
    end();
    expect(unsubscribe).not.toHaveBeenCalled();
    deliver(unsubscribe);
    await Promise.resolve();
    await Promise.resolve();
    expect(unsubscribe).toHaveBeenCalledTimes(1);
  });

  it("unsubscribes once when the caller leaves after it arrived, and ignores a failed subscription", async () => {
    const unsubscribe = vi.fn();
    const end = holdSubscription(Promise.resolve(unsubscribe));
    await Promise.resolve();
    end();
    end();
    expect(unsubscribe).toHaveBeenCalledTimes(1);
    const failed = holdSubscription(Promise.reject(new Error("no events")));
    await Promise.resolve();
    expect(() => failed()).not.toThrow();
  });
});

describe("transports", () => {
  afterEach(() => vi.restoreAllMocks());

  function fakeBridge(invoke: TarnwickBridge["invoke"]): TarnwickBridge {
    return {
      invoke,
      listen: async (_event, handler) => {
        handler({ event: "appearance-changed", id: 7, payload: { systemTheme: "dark" } });
        return () => undefined;
      },
      attachmentUrl: (id) => `tw-attachment://localhost/${id}`,
      shell: async () => null,
    };
  }

  it("desktop: passes typed arrays through, normalises failures and hands only the payload on", async () => {
    const invoke = vi.fn(async () => {
      throw "command add_attachment: bad arguments";
    });
    const transport = desktopTransport(fakeBridge(invoke));
    const bytes = new Uint8Array([1, 2, 3]);
    await expect(transport.call("add_attachment", { input: { source: { type: "bytes", bytes } } })).rejects.toEqual({
      code: "INTERNAL",
      message: "command add_attachment: bad arguments",
    });
    const sent = invoke.mock.calls[0] as unknown as [string, { input: { source: { bytes: unknown } } }];
    expect(sent[1].input.source.bytes).toBeInstanceOf(Uint8Array);
    const payloads: unknown[] = [];
    await transport.listen("appearance-changed", (p) => payloads.push(p));
    expect(payloads).toEqual([{ systemTheme: "dark" }]);
    expect(transport.fileSrc("a b")).toBe("tw-attachment://localhost/a b");
    expect(transport.fileSrc("a b", "card")).toBe("tw-attachment://localhost/a b?thumb=card");
    expect(missingBridgeTransport().fileSrc("a/b", "card")).toBe("tw-attachment://localhost/a%2Fb?thumb=card");
  });

  it("the program without its bridge refuses every call with INTERNAL and cloud calls in their group", async () => {
    const transport = missingBridgeTransport();
    await expect(transport.call("get_entry", { id: "x" })).rejects.toMatchObject({ code: "INTERNAL" });
    await expect(transport.call("cloud_sync_now", {})).rejects.toEqual(cloudFailed);
    await expect(transport.listen("appearance-changed", () => undefined)).rejects.toMatchObject({ code: "INTERNAL" });
  });

  it("browser: waits for the imitation, gives a blob address until it is loaded", async () => {
    let loadMock!: (m: never) => void;
    const transport = browserTransport(() => new Promise((resolve) => (loadMock = resolve)));
    expect(transport.fileSrc("abc")).toBe("blob:about:blank/abc");
    const pending = transport.call("get_settings", {});
    loadMock({
      call: async () => {
        throw { code: "NOT_FOUND", message: "nothing" };
      },
      listen: () => () => undefined,
      fileSrc: (id: string) => `blob:mock/${id}`,
    } as never);
    await expect(pending).rejects.toEqual({ code: "NOT_FOUND", message: "nothing" });
    expect(transport.fileSrc("abc")).toBe("blob:mock/abc");
    // The imitation keeps no small copies: a card shows its picture itself.
    expect(transport.fileSrc("abc", "card")).toBe("blob:mock/abc");
  });
});
