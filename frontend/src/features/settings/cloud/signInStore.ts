// The sign-in dialog's state machine: the step, the typed fields (codes and passwords live only here while the
// dialog is open; a step change and closing drop them), one cloud call at a time, the resend countdown per
// address and the user-name check.
import { useEffect, useRef, useState, type FormEvent } from "react";
import {
  cloudCheckUsername,
  cloudRefreshProfile,
  cloudRegisterProfile,
  cloudSendEmailCode,
  cloudSignInWithIdentifier,
  cloudVerifyEmailCode,
} from "../../../api/contract";
import type { CloudStatus } from "../../../api/types";
import { applyAnswer, cloudStore, useCloudState } from "./cloudStore";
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
const SESSION_EXPIRED = "云端会话已过期，请重新登录。";
const USERNAME_CHECK_DELAY_MS = 350;
export const NAME_FIELD_ID = "tw-cloud-username";
export const FORM_ID = "tw-cloud-sign-in";
const focusName = () => document.getElementById(NAME_FIELD_ID)?.focus();

/** Per address (lower-cased), the time before which no new code may be sent; kept while the page lives. */
const resendNotBefore = new Map<string, number>();
const addressKey = (address: string) => address.trim().toLowerCase();

/** Whole seconds left until the address may get a new code (rounded up), refreshed at each second boundary. */
function useCountdown(address: string): number {
  const [, tick] = useState(0);
  const until = resendNotBefore.get(addressKey(address)) ?? 0;
  const left = until - Date.now();
  useEffect(() => {
    if (left <= 0) return;
    const timer = setTimeout(() => tick((n) => n + 1), (left % 1000 || 1000) + 5);
    return () => clearTimeout(timer);
  });
  return left > 0 ? Math.ceil(left / 1000) : 0;
}

interface Fields {
  email: string;
  sentTo: string;
  code: string;
  username: string;
  password: string;
  identifier: string;
}
const EMPTY: Fields = { email: "", sentTo: "", code: "", username: "", password: "", identifier: "" };

export function useSignIn(openAt: SignInStep | null, onClose: () => void) {
  const [step, setStep] = useState<SignInStep>("welcome");
  const [fields, setFields] = useState<Fields>(EMPTY);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [check, setCheck] = useState<{ username: string; available: boolean } | null>(null);
  const [focusStep, setFocusStep] = useState(0);
  const busyRef = useRef(false);
  const errorRef = useRef<HTMLParagraphElement>(null);
  const body = useRef<HTMLFormElement>(null);
  const status = useCloudState((s) => s.status);
  const open = openAt !== null;

  useEffect(() => {
    if (openAt !== null) {
      setStep(openAt);
      setFields(EMPTY);
      setError(null);
      setCheck(null);
    }
  }, [openAt]);

  // A new step focuses its field marked for autofocus; switching between the login methods does not.
  useEffect(() => {
    if (!open || focusStep === 0) return;
    requestAnimationFrame(() => body.current?.querySelector<HTMLElement>("[data-autofocus]")?.focus());
  }, [focusStep, open]);

  useEffect(() => {
    if (error) errorRef.current?.focus();
  }, [error]);

  const change = (patch: Partial<Fields>) => setFields((f) => ({ ...f, ...patch }));

  const goTo = (next: SignInStep, patch: Partial<Fields> = {}, focus = true) => {
    setStep(next);
    setFields((f) => ({ ...f, ...patch, password: "", code: "" }));
    setError(null);
    if (focus) setFocusStep((n) => n + 1);
  };

  const close = () => {
    if (busyRef.current) return;
    setFields(EMPTY);
    setError(null);
    setCheck(null);
    onClose();
  };

  /** One call at a time; its failure shows the cloud text of its code. */
  const run = async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (failure) {
      setError(cloudErrorText(failure));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  /** A status answer goes to the section first, then decides the dialog's next step. */
  const settle = (answer: CloudStatus, since: number) => {
    applyAnswer(answer, since);
    if (answer.availability === "unavailable") {
      setError(CLOUD_ERROR_TEXTS.CLOUD_UNAVAILABLE!);
    } else if (isProfilePending(answer)) {
      goTo("profilePending", { email: "", sentTo: "" });
    } else if (answer.session === "profileRequired") {
      goTo("profile");
    } else if (answer.session === "signedIn") {
      busyRef.current = false;
      setBusy(false);
      close();
    } else {
      goTo("loginEmail");
      setError(SESSION_EXPIRED);
    }
  };

  const statusCall = (call: () => Promise<CloudStatus>) =>
    run(async () => {
      const since = cloudStore.getState().version;
      settle(await call(), since);
    });

  const intent = step === "registerEmail" || step === "registerCode" ? "register" : "login";
  const sendCode = (address: string, nextStep: SignInStep | null) =>
    run(async () => {
      const { resendAfterMs } = await cloudSendEmailCode(address, intent);
      resendNotBefore.set(addressKey(address), Date.now() + resendAfterMs);
      if (nextStep) goTo(nextStep, { sentTo: address });
      else change({ sentTo: address });
    });

  const trimmedEmail = fields.email.trim();
  const emailWait = useCountdown(trimmedEmail);
  const codeWait = useCountdown(fields.sentTo);

  // 350 ms after the last change of a valid user name, ask whether it is free (failures ignored).
  useEffect(() => {
    if (step !== "profile" || !isValidUsername(fields.username)) return;
    const name = fields.username;
    const timer = setTimeout(() => {
      cloudCheckUsername(name).then(
        ({ available }) => setCheck({ username: name, available }),
        () => undefined,
      );
    }, USERNAME_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [step, fields.username]);

  const [nameError, setNameError] = useState<string | null>(null);
  useEffect(() => setNameError(null), [fields.username, step]);

  const registerProfile = () =>
    run(async () => {
      const name = fields.username;
      if (!isValidUsername(name)) {
        setNameError(USERNAME_RULE_TEXT);
        focusName();
        return;
      }
      const { available } = await cloudCheckUsername(name);
      setCheck({ username: name, available });
      if (!available) {
        focusName();
        return;
      }
      const since = cloudStore.getState().version;
      settle(await cloudRegisterProfile(name, fields.password), since);
    });

  const verify = () => {
    if (!/^\d{6}$/.test(fields.code)) {
      setError("请输入 6 位数字验证码。");
      return;
    }
    void statusCall(() => cloudVerifyEmailCode(fields.sentTo, fields.code));
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    switch (step) {
      case "registerEmail":
      case "loginEmail":
        if (emailWait === 0 && trimmedEmail !== "") void sendCode(trimmedEmail, step === "registerEmail" ? "registerCode" : "loginCode");
        break;
      case "registerCode":
      case "loginCode":
        verify();
        break;
      case "profile":
        void registerProfile();
        break;
      case "profilePending":
        void statusCall(cloudRefreshProfile);
        break;
      case "loginPassword":
        void statusCall(() => cloudSignInWithIdentifier(fields.identifier, fields.password));
        break;
      default:
        break;
    }
  };

  const pendingText = status && isProfilePending(status) && (status.blockedReason !== undefined || status.phase === "offline")
    ? presentCloudStatus(status).description
    : null;
  const errorLine = error ?? (step === "profilePending" ? pendingText : null);

  const taken = check && check.username === fields.username && !check.available;
  const free = check && check.username === fields.username && check.available;

  return {
    step, fields, error: errorLine, busy, open, body, errorRef, nameError, taken, free, emailWait, codeWait, trimmedEmail,
    change, goTo, close, submit, sendCode,
  };
}

export type SignInFlow = ReturnType<typeof useSignIn>;
