// What each step of the sign-in dialog shows: its fields, its primary action and the actions beside it.
import type { ReactNode } from "react";
import { Button, TextInput, type TextInputProps } from "../../../components";
import { USERNAME_RULE_TEXT } from "./presentation";
import { FORM_ID, NAME_FIELD_ID, type SignInFlow, type SignInStep } from "./useSignIn";

export const STEP_TEXTS: Record<SignInStep, { title: string; description?: string }> = {
  welcome: { title: "欢迎使用云同步" },
  registerEmail: { title: "注册 · 邮箱", description: "第 1 步，共 3 步" },
  registerCode: { title: "注册 · 验证邮箱", description: "第 2 步，共 3 步" },
  profile: { title: "注册 · 创建档案", description: "第 3 步，共 3 步" },
  profilePending: { title: "读取账号档案" },
  loginEmail: { title: "登录云同步" },
  loginCode: { title: "登录 · 验证邮箱" },
  loginPassword: { title: "登录云同步" },
};

export interface StepParts {
  content: ReactNode;
  primary: ReactNode;
  secondary: ReactNode;
}

type TypedField = "email" | "code" | "username" | "password" | "identifier";

// A text field bound to one typed field of the flow; `clean` reshapes what was typed before it is kept.
function FlowField({
  flow,
  field,
  clean = (text) => text,
  ...rest
}: { flow: SignInFlow; field: TypedField; clean?: (text: string) => string } & Omit<TextInputProps, "value" | "onChange">) {
  return (
    <TextInput {...rest} value={flow.fields[field]} onChange={(e) => flow.change({ [field]: clean(e.currentTarget.value) })} />
  );
}

// The step's primary action: it submits the dialog's form and shows the flow's busy state.
function SubmitButton({ busy, disabled, autofocus, children }: { busy: boolean; disabled?: boolean; autofocus?: boolean; children: ReactNode }) {
  return (
    <Button type="submit" form={FORM_ID} variant="primary" loading={busy} disabled={disabled} data-autofocus={autofocus ? "" : undefined}>
      {children}
    </Button>
  );
}

export function stepParts(flow: SignInFlow): StepParts {
  const { step, fields, busy, nameError, taken, free, emailWait, codeWait, trimmedEmail, goTo, close, sendCode } = flow;
  const later = (
    <Button onClick={close} disabled={busy}>
      稍后完成
    </Button>
  );
  let content: ReactNode = null;
  let primary: ReactNode = null;
  let secondary: ReactNode = (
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
        <FlowField flow={flow} field="email" label="邮箱" type="email" autoComplete="email" data-autofocus="" />
      );
      primary = (
        <SubmitButton busy={busy} disabled={emailWait > 0 || trimmedEmail === ""}>
          {emailWait > 0 ? `${emailWait} 秒后可发送` : "发送验证码"}
        </SubmitButton>
      );
      break;
    case "registerCode":
    case "loginCode":
      content = (
        <>
          <FlowField
            flow={flow}
            field="code"
            clean={(text) => text.replace(/\D/g, "").slice(0, 6)}
            label="验证码"
            inputMode="numeric"
            autoComplete="one-time-code"
            hint={`请输入发送到 ${fields.sentTo} 的 6 位验证码。`}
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
      primary = <SubmitButton busy={busy}>验证邮箱</SubmitButton>;
      break;
    case "profile":
      content = (
        <>
          <FlowField
            flow={flow}
            field="username"
            id={NAME_FIELD_ID}
            label="用户名"
            autoComplete="username"
            maxLength={20}
            hint={free ? "用户名可用。" : USERNAME_RULE_TEXT}
            error={nameError ?? (taken ? "这个用户名不可用，请换一个。" : undefined)}
            data-autofocus=""
          />
          <FlowField flow={flow} field="password" label="密码" type="password" autoComplete="new-password" />
        </>
      );
      secondary = later;
      primary = <SubmitButton busy={busy}>创建档案</SubmitButton>;
      break;
    case "profilePending":
      content = <p>邮箱已验证。可用当前会话重新读取账号档案。</p>;
      secondary = later;
      primary = (
        <SubmitButton busy={busy} autofocus>
          重读账号档案
        </SubmitButton>
      );
      break;
    case "loginPassword":
      content = (
        <>
          <FlowField flow={flow} field="identifier" label="用户名或 UID" autoComplete="username" data-autofocus="" />
          <FlowField flow={flow} field="password" label="密码" type="password" autoComplete="current-password" />
        </>
      );
      primary = <SubmitButton busy={busy}>登录</SubmitButton>;
      break;
  }

  return { content, primary, secondary };
}
