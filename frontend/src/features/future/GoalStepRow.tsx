// One plan step of a goal: its check box, its title or the field that edits it, and its actions.
import { useRef, type KeyboardEvent } from "react";
import { ArrowDown, ArrowUp, Check, Pencil, Trash2 } from "lucide-react";
import type { PlanStep } from "../../api/types";
import { Button, Icon, TextInput, isComposingKey } from "../../components";
import { cx } from "../../components/cx";

export interface StepEdit {
  stepId: string;
  title: string;
}

interface StepRowProps {
  step: PlanStep;
  first: boolean;
  last: boolean;
  edit: { value: StepEdit | undefined; saving: boolean; change: (v: StepEdit | undefined) => void } | null;
  onStartEdit: () => void;
  onToggle: () => void;
  onMove: (delta: -1 | 1) => void;
  onRemove: () => void;
  onSave: (title: string) => Promise<void>;
}

export function StepRow({ step, first, last, edit, onStartEdit, onToggle, onMove, onRemove, onSave }: StepRowProps) {
  const editButton = useRef<HTMLButtonElement>(null);
  const checked = step.doneAt != null;
  const title = step.title;
  const cancelled = useRef(false);

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (isComposingKey(event)) return;
    if (event.key === "Enter") {
      event.preventDefault();
      void onSave(event.currentTarget.value);
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      cancelled.current = true;
      edit?.change(undefined);
      editButton.current?.focus();
    }
  };

  return (
    <li className={cx("tw-future-step", checked && "tw-future-step--done")}>
      <button type="button" role="checkbox" aria-checked={checked} aria-label={title} className="tw-future-step__check" onClick={onToggle}>
        {checked && <Icon icon={Check} size={14} />}
      </button>
      {edit?.value ? (
        <TextInput
          aria-label="编辑步骤"
          maxLength={120}
          autoFocus
          className="tw-future-step__edit"
          value={edit.value.title}
          disabled={edit.saving}
          onChange={(event) => edit.change({ stepId: step.id, title: event.target.value })}
          onKeyDown={onKeyDown}
          onBlur={(event) => {
            if (cancelled.current) {
              cancelled.current = false;
              return;
            }
            const wentNowhere = event.relatedTarget === null;
            void onSave(event.currentTarget.value).then(() => {
              if (wentNowhere) editButton.current?.focus();
            });
          }}
        />
      ) : (
        <span className="tw-future-step__title">{title}</span>
      )}
      <span className="tw-future-step__actions">
        <Button variant="plain" icon={ArrowUp} aria-label={`上移：${title}`} disabled={first} onClick={() => onMove(-1)} />
        <Button variant="plain" icon={ArrowDown} aria-label={`下移：${title}`} disabled={last} onClick={() => onMove(1)} />
        <Button ref={editButton} variant="plain" icon={Pencil} aria-label={`编辑：${title}`} onClick={onStartEdit} />
        <Button variant="plain" icon={Trash2} tone="danger" aria-label={`删除：${title}`} onClick={onRemove} />
      </span>
    </li>
  );
}
