import { Fragment } from "react";
import { SHORTCUTS, isSingleKey, shortcutLabel } from "./shortcuts";

/** The help list: each shortcut's label and its bindings as key caps. */
export function ShortcutList({ allowCharacters }: { allowCharacters: boolean }) {
  return (
    <dl className="tw-shortcuts">
      {SHORTCUTS.map((shortcut) => {
        const bindings = shortcut.bindings.filter((b) => allowCharacters || !isSingleKey(b));
        return (
          <div className="tw-shortcuts__row" key={shortcut.label}>
            <dt>{shortcut.label}</dt>
            <dd>
              {bindings.map((b, i) => (
                <Fragment key={shortcutLabel(b)}>
                  {i > 0 && " 或 "}
                  <kbd className="tw-kbd">{shortcutLabel(b)}</kbd>
                </Fragment>
              ))}
            </dd>
          </div>
        );
      })}
    </dl>
  );
}
