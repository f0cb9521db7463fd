// The sign-in dialog's state machine: the step, the typed fields (codes and passwords live only here while the
// dialog is open; a step change and closing drop them), one cloud call at a time, the resend wait per address and
// the user-name check. One machine per dialog; `useSignIn` binds it to React and moves the focus.
import {
  cloudCheckUsername,
  cloudRefreshProfile,
  cloudRegisterProfile,
  cloudSendEmailCode,
  cloudSignInWithIdentifier,
  cloudVerifyEmailCode,
} from "../../../api/contract";
import type { CloudStatus } from "../../../api/types";
import { createStore, type Store } from "../../../api/libraryApi";
import { applyAnswer, cloudStore } from "./cloudStore";
import { CLOUD_ERROR_TEXTS, cloudErrorText, isProfilePending, isValidUsername, presentCloudStatus, USERNAME_RULE_TEXT } from "./presentation";

export type SignInStep =
  | "welcome"
  | "registerEmail"
  | "registerCode"
  | "profile"
  | "profilePending"
  | "loginEmail"
  | "loginCode"
  | "loginPassword";

export const LOGIN_STEPS = new Set<SignInStep>(["loginEmail", "loginCode", "loginPassword"]);
export const SESSION_EXPIRED = "云端会话已过期，请重新登录。";
export const CODE_FORMAT_TEXT = "请输入 6 位数字验证码。";
export const USERNAME_CHECK_DELAY_MS = 350;

export interface Fields {
  email: string;
  sentTo: string;
  code: string;
  username: string;
  password: string;
  identifier: string;
}
const EMPTY: Fields = { email: "", sentTo: "", code: "", username: "", password: "", identifier: "" };

export interface SignInState {
  step: SignInStep;
  fields: Fields;
  error: string | null;
  /** A cloud call runs; no other starts and the dialog does not close. */
  busy: boolean;
  /** The answer of the last user-name check, for the name it was asked for. */
  check: { username: string; available: boolean } | null;
  nameError: string | null;
  /** Raised by each step change that moves the focus to the new step's field. */
  focusStep: number;
}

export interface SignInHooks {
  onClose: () => void;
  focusName: () => void;
}

export interface SignInFlow {
  readonly store: Store<SignInState>;
  readonly hooks: SignInHooks;
  checkTimer: ReturnType<typeof setTimeout> | undefined;
}

/** Per address (lower-cased), the time before which no new code may be sent; kept while the page lives. */
const resendNotBefore = new Map<string, number>();
const addressKey = (address: string) => address.trim().toLowerCase();

/** Milliseconds until `address` may get a new code; 0 or less when it may now. */
export function resendWaitMs(address: string, now: number = Date.now()): number {
  return (resendNotBefore.get(addressKey(address)) ?? 0) - now;
}

export function createSignIn(hooks: SignInHooks): SignInFlow {
  const flow: SignInFlow = {
    store: createStore<SignInState>({ step: "welcome", fields: EMPTY, error: null, busy: false, check: null, nameError: null, focusStep: 0 }),
    hooks,
    checkTimer: undefined,
  };
  flow.store.subscribe((now, before) => {
    if (now.step !== before.step || now.fields.username !== before.fields.username) nameOrStepChanged(flow);
  });
  return flow;
}

/** A changed name or step drops the name's error and asks again whether the name is free. */
function nameOrStepChanged(flow: SignInFlow): void {
  if (flow.store.getState().nameError !== null) flow.store.setState({ nameError: null });
  scheduleNameCheck(flow);
}

/** USERNAME_CHECK_DELAY_MS after the last change of a valid user name, asks whether it is free (failures ignored). */
function scheduleNameCheck(flow: SignInFlow): void {
  clearTimeout(flow.checkTimer);
  const { step, fields } = flow.store.getState();
  if (step !== "profile" || !isValidUsername(fields.username)) return;
  const name = fields.username;
  flow.checkTimer = setTimeout(() => {
    cloudCheckUsername(name).then(
      ({ available }) => flow.store.setState({ check: { username: name, available } }),
      () => undefined,
    );
  }, USERNAME_CHECK_DELAY_MS);
}

/** The dialog went away: no name check is asked any more. */
export function disposeSignIn(flow: SignInFlow): void {
  clearTimeout(flow.checkTimer);
}

export function openSignIn(flow: SignInFlow, step: SignInStep): void {
  flow.store.setState({ step, fields: EMPTY, error: null, check: null });
}

export function changeFields(flow: SignInFlow, patch: Partial<Fields>): void {
  flow.store.setState((s) => ({ fields: { ...s.fields, ...patch } }));
}

/** Moves to `next`, dropping the typed code and password; `focus` moves the focus to the step's field. */
export function goTo(flow: SignInFlow, next: SignInStep, patch: Partial<Fields> = {}, focus = true): void {
  flow.store.setState((s) => ({
    step: next,
    fields: { ...s.fields, ...patch, password: "", code: "" },
    error: null,
    focusStep: focus ? s.focusStep + 1 : s.focusStep,
  }));
}

/** Closes the dialog and drops what was typed, unless a call runs. */
export function closeSignIn(flow: SignInFlow): void {
  if (flow.store.getState().busy) return;
  flow.store.setState({ fields: EMPTY, error: null, check: null });
  flow.hooks.onClose();
}

/** One call at a time; its failure shows the cloud text of its code. */
async function run(flow: SignInFlow, work: () => Promise<void>): Promise<void> {
  if (flow.store.getState().busy) return;
  flow.store.setState({ busy: true, error: null });
  try {
    await work();
  } catch (failure) {
    flow.store.setState({ error: cloudErrorText(failure) });
  } finally {
    flow.store.setState({ busy: false });
  }
}

/** A status answer goes to the section first, then decides the dialog's next step. */
function settle(flow: SignInFlow, answer: CloudStatus, since: number): void {
  applyAnswer(answer, since);
  if (answer.availability === "unavailable") {
    flow.store.setState({ error: CLOUD_ERROR_TEXTS.CLOUD_UNAVAILABLE! });
  } else if (isProfilePending(answer)) {
    goTo(flow, "profilePending", { email: "", sentTo: "" });
  } else if (answer.session === "profileRequired") {
    goTo(flow, "profile");
  } else if (answer.session === "signedIn") {
    flow.store.setState({ busy: false });
    closeSignIn(flow);
  } else {
    goTo(flow, "loginEmail");
    flow.store.setState({ error: SESSION_EXPIRED });
  }
}

const statusCall = (flow: SignInFlow, call: () => Promise<CloudStatus>) =>
  run(flow, async () => {
    const since = cloudStore.getState().version;
    settle(flow, await call(), since);
  });

/** Sends a code to `address` and starts its resend wait; `nextStep` is where the code is then typed. */
export function sendCode(flow: SignInFlow, address: string, nextStep: SignInStep | null): Promise<void> {
  const step = flow.store.getState().step;
  const intent = step === "registerEmail" || step === "registerCode" ? "register" : "login";
  return run(flow, async () => {
    const { resendAfterMs } = await cloudSendEmailCode(address, intent);
    resendNotBefore.set(addressKey(address), Date.now() + resendAfterMs);
    if (nextStep) goTo(flow, nextStep, { sentTo: address });
    else changeFields(flow, { sentTo: address });
  });
}

function registerProfile(flow: SignInFlow): Promise<void> {
  return run(flow, async () => {
    const { username: name, password } = flow.store.getState().fields;
    if (!isValidUsername(name)) {
      flow.store.setState({ nameError: USERNAME_RULE_TEXT });
      flow.hooks.focusName();
      return;
    }
    const { available } = await cloudCheckUsername(name);
    flow.store.setState({ check: { username: name, available } });
    if (!available) {
      flow.hooks.focusName();
      return;
    }
    const since = cloudStore.getState().version;
    settle(flow, await cloudRegisterProfile(name, password), since);
  });
}

function verify(flow: SignInFlow): void {
  const { code, sentTo } = flow.store.getState().fields;
  if (!/^\d{6}$/.test(code)) {
    flow.store.setState({ error: CODE_FORMAT_TEXT });
    return;
  }
  void statusCall(flow, () => cloudVerifyEmailCode(sentTo, code));
}

/** The form's submit: the step's primary action, unless a call runs. */
export function submitStep(flow: SignInFlow): void {
  const { step, busy, fields } = flow.store.getState();
  if (busy) return;
  switch (step) {
    case "registerEmail":
    case "loginEmail": {
      const email = fields.email.trim();
      if (resendWaitMs(email) <= 0 && email !== "") void sendCode(flow, email, step === "registerEmail" ? "registerCode" : "loginCode");
      break;
    }
    case "registerCode":
    case "loginCode":
      verify(flow);
      break;
    case "profile":
      void registerProfile(flow);
      break;
    case "profilePending":
      void statusCall(flow, cloudRefreshProfile);
      break;
    case "loginPassword":
      void statusCall(flow, () => cloudSignInWithIdentifier(fields.identifier, fields.password));
      break;
    default:
      break;
  }
}

/** The error line the dialog shows: the flow's own, else on the pending profile why the profile cannot be read. */
export function shownError(state: SignInState, status: CloudStatus | null): string | null {
  if (state.error) return state.error;
  if (state.step !== "profilePending" || !status || !isProfilePending(status)) return null;
  return status.blockedReason !== undefined || status.phase === "offline" ? presentCloudStatus(status).description : null;
}

/** Whether the typed user name was checked and found taken or free. */
export function nameCheck({ check, fields }: SignInState): { taken: boolean; free: boolean } {
  const current = check !== null && check.username === fields.username;
  return { taken: current && !check.available, free: current && check.available };
}
