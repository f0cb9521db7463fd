// Both versions of a journal page that two windows saved at once, side by side, so that the person chooses
// which to keep having read the other one.
import { bodyPlainText } from "../../components";

function Version({ label, body }: { label: string; body: string | null }) {
  const text = bodyPlainText(body, "prosemirror");
  return (
    <section className="tw-present-banner__version" aria-label={label}>
      <h4>{label}</h4>
      <p>{text || "（没有文字）"}</p>
    </section>
  );
}

export function ConflictVersions({ mine, theirs }: { mine: string | null; theirs: string | null }) {
  return (
    <div className="tw-present-banner__versions">
      <Version label="我刚写的" body={mine} />
      <Version label="另一份" body={theirs} />
    </div>
  );
}
