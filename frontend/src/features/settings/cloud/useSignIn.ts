// The sign-in dialog's machine (`signInStore`, `signInCalls`) bound to React: opened at the step the section asks for, the
// focus moved to each new step's field and to a new error, and the resend waits counted down in whole seconds.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useStore } from "../../../api/libraryApi";
import { useCloudState } from "./cloudStore";
import {
  changeFields,
  closeSignIn,
  createSignIn,
  disposeSignIn,
  goTo,
  nameCheck,
  openSignIn,
  resendWaitMs,
  shownError,
  type Fields,
  type SignInStep,
} from "./signInStore";
import { sendCode, submitStep } from "./signInCalls";

export { LOGIN_STEPS, type SignInStep } from "./signInStore";

export const NAME_FIELD_ID = "tw-cloud-username";
export const FORM_ID = "tw-cloud-sign-in";

/** Whole seconds left until the address may get a new code (rounded up), refreshed at each second boundary. */
function useCountdown(address: string): number {
  const [, tick] = useState(0);
  const left = resendWaitMs(address);
  useEffect(() => {
    if (left <= 0) return;
    const timer = setTimeout(() => tick((n) => n + 1), (left % 1000 || 1000) + 5);
    return () => clearTimeout(timer);
  });
  return left > 0 ? Math.ceil(left / 1000) : 0;
}

export function useSignIn(openAt: SignInStep | null, onClose: () => void) {
  const errorRef = useRef<HTMLParagraphElement>(null);
  const body = useRef<HTMLFormElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const [flow] = useState(() =>
    createSignIn({ onClose: () => closeRef.current(), focusName: () => document.getElementById(NAME_FIELD_ID)?.focus() }),
  );
  const state = useStore(flow.store, (s) => s);
  const status = useCloudState((s) => s.status);
  const open = openAt !== null;
  const { step, fields, busy, focusStep, nameError } = state;

  useEffect(() => {
    if (openAt !== null) openSignIn(flow, openAt);
  }, [flow, openAt]);
  useEffect(() => () => disposeSignIn(flow), [flow]);

  // A new step focuses its field marked for autofocus; switching between the login methods does not.
  useEffect(() => {
    if (!open || focusStep === 0) return;
    requestAnimationFrame(() => body.current?.querySelector<HTMLElement>("[data-autofocus]")?.focus());
  }, [focusStep, open]);

  useEffect(() => {
    if (state.error) errorRef.current?.focus();
  }, [state.error]);

  const trimmedEmail = fields.email.trim();
  const emailWait = useCountdown(trimmedEmail);
  const codeWait = useCountdown(fields.sentTo);
  const { taken, free } = nameCheck(state);

  return {
    step, fields, error: shownError(state, status), busy, open, body, errorRef, nameError, taken, free, emailWait, codeWait,
    trimmedEmail,
    change: (patch: Partial<Fields>) => changeFields(flow, patch),
    goTo: (next: SignInStep, patch?: Partial<Fields>, focus?: boolean) => goTo(flow, next, patch, focus),
    close: () => closeSignIn(flow),
    submit: (event: FormEvent) => {
      event.preventDefault();
      submitStep(flow);
    },
    sendCode: (address: string, nextStep: SignInStep | null) => sendCode(flow, address, nextStep),
  };
}

export type SignInFlow = ReturnType<typeof useSignIn>;
