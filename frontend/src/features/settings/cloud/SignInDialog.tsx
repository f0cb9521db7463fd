// The sign-in dialog of the cloud section: e-mail code registration and sign-in, the identifier sign-in, the
// profile and the pending profile. Codes and passwords live only in this dialog's state while it is open: a
// step change and closing drop them.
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
import { Button, SegmentedControl, Sheet, TextInput, isComposingKey } from "../../../components";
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

const STEP_TEXTS: Record<SignInStep, { title: string; description?: string }> = {
  welcome: { title: "欢迎使用云同步" },
  registerEmail: { title: "注册 · 邮箱", description: "第 1 步，共 3 步" },
  registerCode: { title: "注册 · 验证邮箱", description: "第 2 步，共 3 步" },
  profile: { title: "注册 · 创建档案", description: "第 3 步，共 3 步" },
  profilePending: { title: "读取账号档案" },
  loginEmail: { title: "登录云同步" },
  loginCode: { title: "登录 · 验证邮箱" },
  loginPassword: { title: "登录云同步" },
};

const LOGIN_STEPS = new Set<SignInStep>(["loginEmail", "loginCode", "loginPassword"]);
const SESSION_EXPIRED = "云端会话已过期，请重新登录。";
const USERNAME_CHECK_DELAY_MS = 350;
const NAME_FIELD_ID = "tw-cloud-username";
const FORM_ID = "tw-cloud-sign-in";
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

export interface SignInDialogProps {
  /** The step the dialog opens at; null while closed. */
  openAt: SignInStep | null;
  onClose: () => void;
}

export function SignInDialog({ openAt, onClose }: SignInDialogProps) {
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

  let content: React.ReactNode = null;
  let primary: React.ReactNode = null;
  let secondary: React.ReactNode = (
    <Button onClick={() => goTo("welcome")} disabled={busy}>
      返回
    </Button>
  );
  switch (step) {
    case "welcome":
      content = <p>云同步可让你在登录同一账号的设备间同步日记。启用后，同步的记录与附件会离开本机并上传至云端服务。</p>;
      secondary = (
        <>
          <Button variant="plain" onClick={close}>
            先不登录，仅本地使用
          </Button>
          <Button onClick={() => goTo("loginEmail")}>登录</Button>
        </>
      );
      primary = (
        <Button variant="primary" onClick={() => goTo("registerEmail")}>
          注册
        </Button>
      );
      break;
    case "registerEmail":
    case "loginEmail":
      content = (
        <TextInput
          label="邮箱"
          type="email"
          autoComplete="email"
          value={fields.email}
          onChange={(e) => change({ email: e.currentTarget.value })}
          data-autofocus=""
        />
      );
      primary = (
        <Button type="submit" form={FORM_ID} variant="primary" loading={busy} disabled={emailWait > 0 || trimmedEmail === ""}>
          {emailWait > 0 ? `${emailWait} 秒后可发送` : "发送验证码"}
        </Button>
      );
      break;
    case "registerCode":
    case "loginCode":
      content = (
        <>
          <TextInput
            label="验证码"
            inputMode="numeric"
            autoComplete="one-time-code"
            hint={`请输入发送到 ${fields.sentTo} 的 6 位验证码。`}
            value={fields.code}
            onChange={(e) => change({ code: e.currentTarget.value.replace(/\D/g, "").slice(0, 6) })}
            data-autofocus=""
          />
          <div>
            <Button variant="plain" disabled={busy || codeWait > 0} onClick={() => void sendCode(fields.sentTo, null)}>
              {codeWait > 0 ? `${codeWait} 秒后可重发` : "重新发送验证码"}
            </Button>
          </div>
        </>
      );
      secondary = (
        <Button onClick={() => goTo(step === "registerCode" ? "registerEmail" : "loginEmail")} disabled={busy}>
          修改邮箱
        </Button>
      );
      primary = (
        <Button type="submit" form={FORM_ID} variant="primary" loading={busy}>
          验证邮箱
        </Button>
      );
      break;
    case "profile":
      content = (
        <>
          <TextInput
            id={NAME_FIELD_ID}
            label="用户名"
            autoComplete="username"
            maxLength={20}
            value={fields.username}
            onChange={(e) => change({ username: e.currentTarget.value })}
            hint={free ? "用户名可用。" : USERNAME_RULE_TEXT}
            error={nameError ?? (taken ? "这个用户名不可用，请换一个。" : undefined)}
            data-autofocus=""
          />
          <TextInput
            label="密码"
            type="password"
            autoComplete="new-password"
            value={fields.password}
            onChange={(e) => change({ password: e.currentTarget.value })}
          />
        </>
      );
      secondary = (
        <Button onClick={close} disabled={busy}>
          稍后完成
        </Button>
      );
      primary = (
        <Button type="submit" form={FORM_ID} variant="primary" loading={busy}>
          创建档案
        </Button>
      );
      break;
    case "profilePending":
      content = <p>邮箱已验证。可用当前会话重新读取账号档案。</p>;
      secondary = (
        <Button onClick={close} disabled={busy}>
          稍后完成
        </Button>
      );
      primary = (
        <Button type="submit" form={FORM_ID} variant="primary" loading={busy} data-autofocus="">
          重读账号档案
        </Button>
      );
      break;
    case "loginPassword":
      content = (
        <>
          <TextInput
            label="用户名或 UID"
            autoComplete="username"
            value={fields.identifier}
            onChange={(e) => change({ identifier: e.currentTarget.value })}
            data-autofocus=""
          />
          <TextInput
            label="密码"
            type="password"
            autoComplete="current-password"
            value={fields.password}
            onChange={(e) => change({ password: e.currentTarget.value })}
          />
        </>
      );
      primary = (
        <Button type="submit" form={FORM_ID} variant="primary" loading={busy}>
          登录
        </Button>
      );
      break;
  }

  const texts = STEP_TEXTS[step];
  return (
    <Sheet
      open={open}
      onClose={close}
      hideClose={busy}
      title={texts.title}
      description={texts.description}
      footer={
        <div className="tw-cloud__dialog-footer">
          <div className="tw-cloud__dialog-secondary">{secondary}</div>
          {primary}
        </div>
      }
    >
      <form
        id={FORM_ID}
        className="tw-cloud__form"
        onSubmit={submit}
        ref={body}
        onKeyDown={(event) => {
          if (event.key === "Enter" && isComposingKey(event.nativeEvent)) event.preventDefault();
        }}
      >
        {LOGIN_STEPS.has(step) && (
          <SegmentedControl
            aria-label="登录方式"
            block
            value={step === "loginPassword" ? "loginPassword" : "loginEmail"}
            onChange={(method) => goTo(method, {}, false)}
            options={[
              { value: "loginEmail", label: "邮箱验证码" },
              { value: "loginPassword", label: "账号密码" },
            ]}
          />
        )}
        {content}
        {errorLine && (
          <p ref={errorRef} className="tw-cloud__error" role="alert" tabIndex={-1}>
            {errorLine}
          </p>
        )}
      </form>
    </Sheet>
  );
}
