// Text helpers of the present page: dates and times as the page shows them,
// the journal length, the text a refused change added, and appending rescued
// text to a body. Free of React so that the unit tests can reach them.
import { docFromBody, docPlainText, type DocNode } from "../../components/richtext";
import { parseLocalDate } from "../../api/contract";

const timeFormat = new Intl.DateTimeFormat("zh-CN", { hour: "2-digit", minute: "2-digit", hour12: false });
const fullDateFormat = new Intl.DateTimeFormat("zh-CN", { year: "numeric", month: "long", day: "numeric", weekday: "long" });
const monthDayFormat = new Intl.DateTimeFormat("zh-CN", { month: "long", day: "numeric" });

/** "HH:mm". */
export function formatTime(ms: number): string {
  return timeFormat.format(new Date(ms));
}

/** "2026年12月12日星期六". */
export function formatFullDate(ms: number): string {
  return fullDateFormat.format(new Date(ms));
}

/** The full date of a local date text. */
export function formatFullDay(localDate: string): string {
  return formatFullDate(parseLocalDate(localDate));
}

/** The time alone on the same local day as now, else month and day before it. */
export function smartTime(ms: number, now: number = Date.now()): string {
  const a = new Date(ms);
  const b = new Date(now);
  const sameDay = a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  return sameDay ? formatTime(ms) : `${monthDayFormat.format(a)} ${formatTime(ms)}`;
}

/** Minutes east of UTC at the start of a local date. */
export function tzOffsetMinutesOf(localDate: string): number {
  const [y, m, d] = localDate.split("-").map(Number) as [number, number, number];
  return Math.round((Date.UTC(y, m - 1, d) - parseLocalDate(localDate)) / 60000);
}

/** Characters of the body's text that are not white space. */
export function journalLength(body: string | null | undefined): number {
  const text = docPlainText(docFromBody(body), false);
  let n = 0;
  for (const ch of text) if (!/\s/u.test(ch)) n += 1;
  return n;
}

const MAX_EDIT_STEPS = 128;
const MAX_COMPARISONS = 1_000_000;

/**
 * Runs of characters that `after` inserts into `before` (code points), by a
 * shortest edit script; null when the comparison grows too large.
 */
function insertedRuns(before: string[], after: string[]): string[] | null {
  const n = before.length;
  const m = after.length;
  const max = n + m;
  const offset = max + 1;
  let v = new Int32Array(2 * max + 3);
  const trace: Int32Array[] = [];
  let comparisons = 0;
  let found = -1;
  for (let d = 0; d <= max; d += 1) {
    if (d > MAX_EDIT_STEPS) return null;
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[offset + k - 1]! < v[offset + k + 1]!) ? v[offset + k + 1]! : v[offset + k - 1]! + 1;
      let y = x - k;
      while (x < n && y < m) {
        comparisons += 1;
        if (comparisons > MAX_COMPARISONS) return null;
        if (before[x] !== after[y]) break;
        x += 1;
        y += 1;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
    if (found >= 0) break;
  }
  // Walk back through the trace, marking the inserted positions of `after`.
  const inserted = new Array<boolean>(m).fill(false);
  let x = n;
  let y = m;
  for (let d = found; d > 0; d -= 1) {
    const prev = trace[d]!;
    const k = x - y;
    const down = k === -d || (k !== d && prev[offset + k - 1]! < prev[offset + k + 1]!);
    const prevK = down ? k + 1 : k - 1;
    const prevX = prev[offset + prevK]!;
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      x -= 1;
      y -= 1;
    }
    if (down) inserted[prevY] = true;
    x = prevX;
    y = prevY;
  }
  const runs: string[] = [];
  let run = "";
  for (let i = 0; i < m; i += 1) {
    if (inserted[i]) run += after[i];
    else if (run) {
      runs.push(run);
      run = "";
    }
  }
  if (run) runs.push(run);
  return runs;
}

/** The text that the change from `oldBody` to `newBody` added, runs joined by line breaks. */
export function addedText(oldBody: string, newBody: string): string {
  const a = [...docPlainText(docFromBody(oldBody), false)];
  const b = [...docPlainText(docFromBody(newBody), false)];
  let prefix = 0;
  while (prefix < a.length && prefix < b.length && a[prefix] === b[prefix]) prefix += 1;
  let suffix = 0;
  while (suffix < a.length - prefix && suffix < b.length - prefix && a[a.length - 1 - suffix] === b[b.length - 1 - suffix]) suffix += 1;
  const oldMiddle = a.slice(prefix, a.length - suffix);
  const newMiddle = b.slice(prefix, b.length - suffix);
  let text: string;
  let removed = false;
  if (oldMiddle.length === 0) text = newMiddle.join("");
  else {
    const runs = insertedRuns(oldMiddle, newMiddle);
    const insertedCount = runs ? runs.reduce((sum, r) => sum + [...r].length, 0) : newMiddle.length;
    removed = runs === null || newMiddle.length - insertedCount < oldMiddle.length;
    text = (runs ?? [newMiddle.join("")]).join("\n");
  }
  if (!removed) {
    if (prefix > 0 && text.startsWith("\n")) text = text.slice(1);
    if (suffix > 0 && text.endsWith("\n")) text = text.slice(0, -1);
  }
  return text;
}

/** The body with one paragraph per line of `text` appended; the JSON text of the document. */
export function appendTextToBody(body: string, text: string): string {
  const doc = docFromBody(body);
  const blocks = Array.isArray(doc.content) ? doc.content : [];
  const empty = docPlainText(doc) === "" && blocks.every((b) => b.type === "paragraph" && !b.content?.length);
  const lines: DocNode[] = text.split(/\r?\n/).map((line) =>
    line ? { type: "paragraph", content: [{ type: "text", text: line }] } : { type: "paragraph" },
  );
  return JSON.stringify({ ...doc, type: "doc", content: [...(empty ? [] : blocks), ...lines] });
}
