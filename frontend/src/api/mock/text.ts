// Text rules the imitation shares with the desktop program: white space, lower-casing, byte order, excerpts,
// the plain text of a body, tag names and local days.
import { invalid } from "./errors";

/** Unicode White_Space, exactly the set the desktop program trims and splits at. */
const WHITE_SPACE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;
const WHITE_RUN = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/u;
const EDGE_SPACE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/gu;

export const isWhiteSpace = (ch: string) => WHITE_SPACE.test(ch);
export const trimWhiteSpace = (text: string) => text.replace(EDGE_SPACE, "");
export const splitWhiteSpace = (text: string) => text.split(WHITE_RUN).filter((piece) => piece.length > 0);

/** Characters (code points) of a text. */
export const chars = (text: string) => Array.from(text);
export const charCount = (text: string) => chars(text).length;
export const utf8Length = (text: string) => new TextEncoder().encode(text).length;

/** The full lower-case mapping of each character on its own, without context rules (as the back end maps). */
export function lowerText(text: string): string {
  let out = "";
  for (const ch of text) out += ch.toLowerCase();
  return out;
}

/** Byte order of UTF-8 texts, which is code-point order. */
export function compareText(a: string, b: string): number {
  const x = chars(a);
  const y = chars(b);
  for (let i = 0; i < Math.min(x.length, y.length); i += 1) {
    const d = x[i]!.codePointAt(0)! - y[i]!.codePointAt(0)!;
    if (d !== 0) return d;
  }
  return x.length - y.length;
}

/** An entry's excerpt: white space runs folded to one space, at most 160 characters and "…" when cut. */
/** The title a summary carries, as the program cuts it: 500 characters, then "…". */
export function listTitleOf(title: string): string {
  if (title.length <= 500) return title;
  const all = chars(title);
  return all.length > 500 ? `${all.slice(0, 500).join("")}…` : title;
}

export function excerptOf(bodyText: string): string {
  const joined = chars(splitWhiteSpace(bodyText).join(" "));
  return joined.length > 160 ? `${joined.slice(0, 160).join("")}…` : joined.join("");
}

const BLOCK_TAGS = new Set([
  "p", "div", "br", "li", "ul", "ol", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre", "tr", "table",
  "section", "article", "header", "footer", "hr",
]);
const ENTITIES: [string, string][] = [["&nbsp;", " "], ["&lt;", "<"], ["&gt;", ">"], ["&quot;", '"'], ["&#39;", "'"], ["&amp;", "&"]];

/** Lines with their white space folded to single spaces; empty lines dropped. */
function tidyLines(text: string): string {
  return text
    .split("\n")
    .map((line) => splitWhiteSpace(line).join(" "))
    .filter((line) => line !== "")
    .join("\n");
}

function htmlText(body: string): string {
  let out = "";
  let pos = 0;
  while (pos < body.length) {
    if (body[pos] !== "<") {
      out += body[pos];
      pos += 1;
      continue;
    }
    const close = body.indexOf(">", pos + 1);
    const end = close < 0 ? body.length : close;
    const name = /^\/*[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*([A-Za-z0-9]*)/u.exec(body.slice(pos + 1, end));
    if (BLOCK_TAGS.has((name?.[1] ?? "").toLowerCase())) out += "\n";
    pos = close < 0 ? body.length : close + 1;
  }
  for (const [entity, replacement] of ENTITIES) out = out.split(entity).join(replacement);
  return tidyLines(out);
}

type ProseNode = { [key: string]: unknown };
const isNode = (value: unknown): value is ProseNode => value !== null && typeof value === "object" && !Array.isArray(value);

/** Document order: texts as they are, hard breaks and the end of every block as line ends. */
function proseText(doc: ProseNode): string {
  let out = "";
  const stack: { node: ProseNode; next: number }[] = [];
  const enter = (node: unknown) => {
    if (!isNode(node)) return;
    if (typeof node.text === "string") out += node.text;
    else if (node.type === "hard_break" || node.type === "hardBreak") out += "\n";
    if (Array.isArray(node.content)) stack.push({ node, next: 0 });
  };
  enter(doc);
  while (stack.length > 0) {
    const frame = stack[stack.length - 1]!;
    const content = frame.node.content as unknown[];
    if (frame.next < content.length) {
      enter(content[frame.next++]);
      continue;
    }
    if (frame.node.type !== "doc") out += "\n";
    stack.pop();
  }
  return out;
}

/** The plain text of a body in its format; a prosemirror body must be a document. */
export function plainText(body: string, format: string): string {
  if (format === "html") return htmlText(body);
  if (format !== "prosemirror") return body;
  if (body === "") return "";
  let doc: unknown;
  try {
    doc = JSON.parse(body);
  } catch {
    throw invalid("prosemirror body is not valid JSON");
  }
  if (!isNode(doc) || doc.type !== "doc") throw invalid('prosemirror body must be an object with type "doc"');
  return tidyLines(proseText(doc));
}

/** A tag's key: trimmed and lower-cased. Two names with one key are one tag. */
export const tagKey = (name: string) => lowerText(trimWhiteSpace(name));

/** Trimmed, without empties, the first spelling of each key, at most 40 characters each, in byte order. */
export function normalizeTagNames(names: readonly string[]): string[] {
  const kept: string[] = [];
  const keys = new Set<string>();
  for (const name of names) {
    const trimmed = trimWhiteSpace(name);
    if (trimmed === "") continue;
    if (charCount(trimmed) > 40) throw invalid(`tag too long: ${trimmed}`);
    const key = lowerText(trimmed);
    if (keys.has(key)) continue;
    keys.add(key);
    kept.push(trimmed);
  }
  return kept.sort(compareText);
}

function signedField(text: string): number | null {
  const m = /^(?:[0-9]+|[+-][0-9]+)$/.exec(text);
  return m ? Number(text) : null;
}

/** Year, month and day of a "YYYY-MM-DD" text (each part may also be a sign and digits), or null. */
export function parseLocalDate(text: string): { year: number; month: number; day: number } | null {
  if (text.length !== 10 || utf8Length(text) !== 10 || text[4] !== "-" || text[7] !== "-") return null;
  const year = signedField(text.slice(0, 4));
  const month = signedField(text.slice(5, 7));
  const day = signedField(text.slice(8, 10));
  if (year === null || month === null || day === null || month < 1 || month > 12 || day < 1) return null;
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  const lengths = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
  return day <= lengths[month - 1]! ? { year, month, day } : null;
}

/** Days from 1970-01-01 to a day of the proleptic Gregorian calendar. */
export function daysFromCivil(year: number, month: number, day: number): number {
  const y = month <= 2 ? year - 1 : year;
  const era = Math.trunc((y >= 0 ? y : y - 399) / 400);
  const yoe = y - era * 400;
  const mp = Math.trunc((153 * ((month + 9) % 12) + 2) / 5);
  return era * 146097 + yoe * 365 + Math.trunc(yoe / 4) - Math.trunc(yoe / 100) + mp + day - 719469;
}

