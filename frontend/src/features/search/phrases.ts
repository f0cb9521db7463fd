// Phrases in double quotes. The search command matches words (runs of characters between white space) wherever
// they stand, so a phrase is asked for as its words, and only the hits whose shown text holds the words together
// are kept, with the whole phrase marked as one run.
import type { SnippetPart } from "../../api/types";

const QUOTE = /["“”]/;
const QUOTED = /["“”]([^"“”]*)["“”]/g;

export interface PhraseQuery {
  /** The text the command runs: the words, quotes left out. */
  text: string;
  /** Every quoted phrase of more than one word, its words joined by one space. */
  phrases: string[];
}

export function splitPhrases(input: string): PhraseQuery {
  const phrases: string[] = [];
  const words = (inner: string) => inner.trim().split(/\s+/).filter(Boolean);
  const unquoted = input.replace(QUOTED, (_, inner: string) => {
    const list = words(inner);
    if (list.length > 1) phrases.push(list.join(" "));
    return ` ${list.join(" ")} `;
  });
  // A quote left open quotes nothing.
  return { text: words(unquoted.split(QUOTE).join(" ")).join(" "), phrases };
}

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/** The phrase as a pattern: its words in order, any white space between them, in any case. */
const patternOf = (phrase: string) => new RegExp(phrase.split(" ").map(escape).join("\\s+"), "giu");

/** Whether every phrase stands in one of the texts. */
export function holdsPhrases(texts: readonly string[], phrases: readonly string[]): boolean {
  return phrases.every((phrase) => texts.some((text) => patternOf(phrase).test(text)));
}

/** The parts with each occurrence of a phrase marked as one run; the other marks stay. */
export function markPhrases(parts: readonly SnippetPart[], phrases: readonly string[]): SnippetPart[] {
  if (phrases.length === 0) return [...parts];
  const text = parts.map((p) => p.text).join("");
  const marked: boolean[] = [];
  for (const part of parts) for (let i = 0; i < part.text.length; i += 1) marked.push(part.hit);
  for (const phrase of phrases) {
    for (const found of text.matchAll(patternOf(phrase))) marked.fill(true, found.index, found.index + found[0].length);
  }
  const out: SnippetPart[] = [];
  for (let i = 0; i < text.length; i += 1) {
    const last = out[out.length - 1];
    if (last && last.hit === marked[i]) last.text += text[i];
    else out.push({ text: text[i]!, hit: marked[i]! });
  }
  return out;
}
