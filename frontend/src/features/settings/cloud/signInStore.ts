// The sign-in dialog's state machine: the step, the typed fields (codes and passwords live only here while the
// dialog is open; a step change and closing drop them), one cloud call at a time, the resend wait per address and
// the user-name check. The cloud calls of the steps are `signInCalls`. One machine per dialog; `useSignIn` binds it
// to React and moves the focus.
import { cloudCheckUsername } from "../../../api/contract";
import type { CloudStatus } from "../../../api/types";
import { createStore, type Store } from "../../../api/libraryApi";
import { isProfilePending, isValidUsername, presentCloudStatus } from "./presentation";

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

/** No new code goes to `address` for `waitMs`. */
export function noteResendWait(address: string, waitMs: number): void {
  resendNotBefore.set(addressKey(address), Date.now() + waitMs);
}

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
