import { useId, useRef, type InputHTMLAttributes, type ReactNode, type TextareaHTMLAttributes } from "react";
import type { LucideIcon } from "lucide-react";
import { Icon } from "./Icon";
import { cx } from "./cx";

export interface FieldProps {
  id: string;
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  className?: string;
  children: ReactNode;
}

/** Label, control and one hint line (id "<id>-hint"); an error replaces the hint and is an alert. */
export function Field({ id, label, hint, error, className, children }: FieldProps) {
  return (
    <div className={cx("tw-field", error ? "tw-field--error" : undefined, className)}>
      {label !== undefined && (
        <label className="tw-field__label" htmlFor={id}>
          {label}
        </label>
      )}
      {children}
      {(error || hint) && (
        <p id={`${id}-hint`} className={cx("tw-field__hint", error ? "tw-field__error" : undefined)} role={error ? "alert" : undefined}>
          {error || hint}
        </p>
      )}
    </div>
  );
}

export interface TextInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "size"> {
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  leadingIcon?: LucideIcon;
  trailing?: ReactNode;
  size?: "md" | "lg";
}

export function TextInput({ label, hint, error, leadingIcon, trailing, size = "md", id, className, ...rest }: TextInputProps) {
  const autoId = useId();
  const fieldId = id ?? autoId;
  const input = useRef<HTMLInputElement>(null);
  const described = hint || error ? `${fieldId}-hint` : undefined;
  return (
    <Field id={fieldId} label={label} hint={hint} error={error} className={className}>
      <div
        className={cx("tw-input", `tw-input--${size}`)}
        onMouseDown={(event) => {
          if (event.target === event.currentTarget) {
            event.preventDefault();
            input.current?.focus();
          }
        }}
      >
        {leadingIcon && <Icon icon={leadingIcon} size={16} className="tw-input__icon" />}
        <input ref={input} id={fieldId} aria-invalid={error ? true : undefined} aria-describedby={described} {...rest} />
        {trailing}
      </div>
    </Field>
  );
}

export interface TextAreaProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  /** With a maxLength, shows "<length> / <maxLength>". */
  showCount?: boolean;
}

export function TextArea({ label, hint, error, showCount, rows = 4, id, className, value, maxLength, ...rest }: TextAreaProps) {
  const autoId = useId();
  const fieldId = id ?? autoId;
  const described = hint || error ? `${fieldId}-hint` : undefined;
  const length = typeof value === "string" ? Array.from(value).length : 0;
  return (
    <Field id={fieldId} label={label} hint={hint} error={error} className={className}>
      <div className="tw-input tw-input--area">
        <textarea
          id={fieldId}
          rows={rows}
          value={value}
          maxLength={maxLength}
          aria-invalid={error ? true : undefined}
          aria-describedby={described}
          {...rest}
        />
        {showCount && maxLength !== undefined && (
          <span className="tw-input__count" aria-hidden="true">
            {length} / {maxLength}
          </span>
        )}
      </div>
    </Field>
  );
}
