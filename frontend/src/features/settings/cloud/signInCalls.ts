// The cloud calls of the sign-in dialog's steps: one at a time, each failure shown as the cloud text of its code,
// and each status answer handed to the cloud section before it decides the dialog's next step.
import {
  cloudCheckUsername,
  cloudRefreshProfile,
  cloudRegisterProfile,
  cloudSendEmailCode,
  cloudSignInWithIdentifier,
  cloudVerifyEmailCode,
} from "../../../api/contract";
import type { CloudStatus } from "../../../api/types";
import { applyAnswer, cloudStore } from "./cloudStore";
import { CLOUD_ERROR_TEXTS, cloudErrorText, isProfilePending, isValidUsername, USERNAME_RULE_TEXT } from "./presentation";
import { changeFields, closeSignIn, goTo, noteResendWait, resendWaitMs, type SignInFlow, type SignInStep } from "./signInStore";

export const SESSION_EXPIRED = "云端会话已过期，请重新登录。";
export const CODE_FORMAT_TEXT = "请输入 6 位数字验证码。";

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
    noteResendWait(address, resendAfterMs);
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
