// The sign-in dialog of the cloud section: e-mail code registration and sign-in, the identifier sign-in, the
// profile and the pending profile. Its state machine is `useSignIn`; each step's view is `stepParts`.
import { Sheet, SegmentedControl, isComposingKey } from "../../../components";
import { STEP_TEXTS, stepParts } from "./SignInSteps";
import { FORM_ID, LOGIN_STEPS, useSignIn, type SignInStep } from "./useSignIn";

export type { SignInStep } from "./useSignIn";

export interface SignInDialogProps {
  /** The step the dialog opens at; null while closed. */
  openAt: SignInStep | null;
  onClose: () => void;
}

export function SignInDialog({ openAt, onClose }: SignInDialogProps) {
  const flow = useSignIn(openAt, onClose);
  const { step, busy, open, error, errorRef, body, close, submit, goTo } = flow;
  const { content, primary, secondary } = stepParts(flow);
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
        {error && (
          <p ref={errorRef} className="tw-cloud__error" role="alert" tabIndex={-1}>
            {error}
          </p>
        )}
      </form>
    </Sheet>
  );
}
