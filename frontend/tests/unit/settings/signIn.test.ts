// The sign-in dialog's machine with the cloud calls replaced: the code steps with their resend wait and code
// check, how each status answer decides the next step, one call at a time with its error text, and the profile
// step's user-name rule, its check after typing stops, and a taken name.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../libraryFixtures";
import type { CloudStatus } from "../../../src/api/types";
import type { SignInFlow } from "../../../src/features/settings/cloud/signInStore";

const cloud = vi.hoisted(() => ({
  cloudSendEmailCode: vi.fn(),
  cloudVerifyEmailCode: vi.fn(),
  cloudCheckUsername: vi.fn(),
  cloudRegisterProfile: vi.fn(),
  cloudSignInWithIdentifier: vi.fn(),
  cloudRefreshProfile: vi.fn(),
}));

vi.mock("../../../src/api/contract", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../../src/api/contract")>()),
  ...cloud,
}));

let mod: typeof import("../../../src/features/settings/cloud/signInStore") & typeof import("../../../src/features/settings/cloud/signInCalls");
let section: typeof import("../../../src/features/settings/cloud/cloudStore");

beforeEach(async () => {
  vi.resetAllMocks();
  vi.resetModules();
  mod = { ...(await import("../../../src/features/settings/cloud/signInStore")), ...(await import("../../../src/features/settings/cloud/signInCalls")) };
  section = await import("../../../src/features/settings/cloud/cloudStore");
}, 30000);

afterEach(() => {
  vi.useRealTimers();
});

const status = (session: CloudStatus["session"], extra: Partial<CloudStatus> = {}): CloudStatus => ({
  enabled: true, availability: "available", session, phase: "idle", profile: null, device: null,
  lastSyncedAt: null, pendingCount: 0, conflictCount: 0, ...extra,
});

function openAt(step: Parameters<typeof mod.openSignIn>[1]) {
  const hooks = { onClose: vi.fn(), focusName: vi.fn() };
  const flow = mod.createSignIn(hooks);
  mod.openSignIn(flow, step);
  return { flow, hooks, state: () => flow.store.getState() };
}

/** Submits and waits until the call it started has ended. */
async function submit(flow: SignInFlow): Promise<void> {
  mod.submitStep(flow);
  await vi.waitFor(() => expect(flow.store.getState().busy).toBe(false));
}

describe("the code steps", () => {
  it("sends a code, waits before sending again to the same address, and checks the code's form before verifying", async () => {
    const { flow, state } = openAt("registerEmail");
    cloud.cloudSendEmailCode.mockResolvedValue({ resendAfterMs: 60000 });
    mod.changeFields(flow, { email: " Me@Example.org " });
    await submit(flow);
    expect(cloud.cloudSendEmailCode).toHaveBeenCalledExactlyOnceWith("Me@Example.org", "register");
    expect(state()).toMatchObject({ step: "registerCode", fields: { sentTo: "Me@Example.org" }, focusStep: 1 });
    expect(mod.resendWaitMs("me@example.org")).toBeGreaterThan(59000);

    mod.goTo(flow, "registerEmail");
    await submit(flow);
    expect(cloud.cloudSendEmailCode).toHaveBeenCalledTimes(1);

    mod.goTo(flow, "registerCode");
    mod.changeFields(flow, { code: "12345" });
    await submit(flow);
    expect(state().error).toBe(mod.CODE_FORMAT_TEXT);
    expect(cloud.cloudVerifyEmailCode).not.toHaveBeenCalled();

    cloud.cloudVerifyEmailCode.mockResolvedValueOnce(status("profileRequired"));
    mod.changeFields(flow, { code: "123456" });
    await submit(flow);
    expect(cloud.cloudVerifyEmailCode).toHaveBeenCalledExactlyOnceWith("Me@Example.org", "123456");
    expect(state()).toMatchObject({ step: "profile", error: null, fields: { code: "" } });
  });
});

describe("a status answer decides the next step", () => {
  const cases: [string, CloudStatus, Partial<ReturnType<SignInFlow["store"]["getState"]>>, boolean][] = [
    ["signed in closes the dialog", status("signedIn"), { step: "loginPassword", fields: expect.objectContaining({ identifier: "", password: "" }) }, true],
    ["a profile to create", status("profileRequired"), { step: "profile", error: null }, false],
    ["a pending profile", status("profilePending"), { step: "profilePending", fields: expect.objectContaining({ email: "", sentTo: "" }) }, false],
    ["signed out asks to sign in again", status("signedOut"), { step: "loginEmail", error: "云端会话已过期，请重新登录。" }, false],
    ["no cloud service stays with its text", status("signedOut", { availability: "unavailable" }), { step: "loginPassword", error: "此版本未配置云端服务。你仍可在本机使用日记和备份。" }, false],
  ];
  it.each(cases)("%s", async (_, answer, expected, closed) => {
    const { flow, hooks, state } = openAt("loginPassword");
    mod.changeFields(flow, { email: "me@example.org", sentTo: "me@example.org", identifier: "me", password: "secret" });
    cloud.cloudSignInWithIdentifier.mockResolvedValueOnce(answer);
    await submit(flow);
    expect(cloud.cloudSignInWithIdentifier).toHaveBeenCalledExactlyOnceWith("me", "secret");
    expect(section.cloudStore.getState().status).toEqual(answer);
    expect(state()).toMatchObject(expected);
    expect(hooks.onClose).toHaveBeenCalledTimes(closed ? 1 : 0);
  });
});

describe("one call at a time", () => {
  it.each([
    ["OTP_INVALID_OR_EXPIRED", "验证码无效或已过期，请检查验证码或重新发送。"],
    ["TOO_MANY_ATTEMPTS", "尝试次数过多，请稍后再试。"],
    ["SOMETHING_NEW", "云端请求失败，请稍后重试。"],
  ])("neither closes nor starts another while it runs, and a failure with %s shows its text", async (code, text) => {
    const { flow, hooks, state } = openAt("loginCode");
    mod.changeFields(flow, { sentTo: "me@example.org", code: "654321" });
    const answer = deferred<CloudStatus>();
    cloud.cloudVerifyEmailCode.mockReturnValueOnce(answer.promise);
    mod.submitStep(flow);
    mod.submitStep(flow);
    void mod.sendCode(flow, "me@example.org", null);
    mod.closeSignIn(flow);
    expect(state()).toMatchObject({ busy: true, step: "loginCode", fields: { code: "654321" } });
    expect(cloud.cloudVerifyEmailCode).toHaveBeenCalledTimes(1);
    expect(cloud.cloudSendEmailCode).not.toHaveBeenCalled();
    expect(hooks.onClose).not.toHaveBeenCalled();

    answer.reject({ code, message: "raw back-end words" });
    await vi.waitFor(() => expect(state().busy).toBe(false));
    expect(state()).toMatchObject({ step: "loginCode", error: text });
    mod.closeSignIn(flow);
    expect(hooks.onClose).toHaveBeenCalledTimes(1);
    expect(state()).toMatchObject({ error: null, fields: { code: "", sentTo: "" } });
  });
});

describe("the profile step", () => {
  it("asks whether a valid name is free once typing stops, and forgets a name's error when it changes", async () => {
    vi.useFakeTimers();
    const { flow, hooks, state } = openAt("profile");
    cloud.cloudCheckUsername.mockResolvedValue({ available: true });
    mod.changeFields(flow, { username: "ab" });
    await submit(flow);
    expect(state().nameError).toBe("使用 3–20 位英文字母、数字或下划线，至少包含一个字母或下划线。");
    expect(hooks.focusName).toHaveBeenCalledTimes(1);

    mod.changeFields(flow, { username: "abc" });
    expect(state().nameError).toBeNull();
    await vi.advanceTimersByTimeAsync(mod.USERNAME_CHECK_DELAY_MS - 1);
    mod.changeFields(flow, { username: "abcd" });
    await vi.advanceTimersByTimeAsync(mod.USERNAME_CHECK_DELAY_MS);
    expect(cloud.cloudCheckUsername.mock.calls).toEqual([["abcd"]]);
    expect(mod.nameCheck(state())).toEqual({ taken: false, free: true });
    mod.changeFields(flow, { username: "abcde" });
    expect(mod.nameCheck(state())).toEqual({ taken: false, free: false });
  });

  it("a taken name stops the registration with the focus on the name; a free one registers", async () => {
    const { flow, hooks, state } = openAt("profile");
    cloud.cloudCheckUsername.mockResolvedValue({ available: false });
    mod.changeFields(flow, { username: "taken_name", password: "pw" });
    await submit(flow);
    expect(mod.nameCheck(state())).toEqual({ taken: true, free: false });
    expect(hooks.focusName).toHaveBeenCalledTimes(1);
    expect(cloud.cloudRegisterProfile).not.toHaveBeenCalled();

    cloud.cloudCheckUsername.mockResolvedValue({ available: true });
    mod.changeFields(flow, { username: "free_name" });
    cloud.cloudRegisterProfile.mockResolvedValueOnce(status("signedIn"));
    await submit(flow);
    expect(cloud.cloudRegisterProfile).toHaveBeenCalledExactlyOnceWith("free_name", "pw");
    expect(hooks.onClose).toHaveBeenCalledTimes(1);
    mod.disposeSignIn(flow);
  });
});
