// The search page's query: the address holds it ("q", "d", "k"), the input's text reaches the address 220 ms
// after the last keystroke (never during a composition), every change of the address runs the query, and the
// keys of the input move through the hits, open one, or clear the text. Text the page writes itself is run as it
// is written, before the address changes: the page drawn again for the new address does not hold the command up.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useLocation, useSearchParams } from "react-router";
import { isComposingKey } from "../../components";
import { refreshLetterVisibility, useLetterVisibilityRefresh } from "../../api/libraryApi";
import { KINDS_BY_DIMENSION, isKind } from "../../api/vocabulary";
import type { Dimension, Kind } from "../../api/types";
import { normalizeQuery, run, sameQuery, type SearchQueryState } from "./searchStore";

export const DEBOUNCE_MS = 220;
const DIMENSIONS: readonly Dimension[] = ["past", "present", "future"];
export const ALL_KINDS: readonly Kind[] = DIMENSIONS.flatMap((d) => KINDS_BY_DIMENSION[d]);

/** The query of an address: "d" only when a dimension, "k" only valid kinds of that dimension. */
export function queryOfParams(params: URLSearchParams): SearchQueryState {
  const d = params.get("d");
  const dimension = d === "past" || d === "present" || d === "future" ? d : null;
  const allowed = dimension ? KINDS_BY_DIMENSION[dimension] : ALL_KINDS;
  const kinds = (params.get("k") ?? "").split(",").filter((k): k is Kind => isKind(k) && allowed.includes(k));
  return { text: params.get("q") ?? "", dimension, kinds };
}

export type ParamsPatch = { q?: string; d?: Dimension | null; k?: Kind[] };

/** The page the address names now; the page drawn may still be the one it named before. */
function addressPath(): string {
  return location.hash.replace(/^#/, "").split(/[?#]/)[0] || "/";
}

export function useSearchQuery() {
  const [params, setParams] = useSearchParams();
  const { pathname } = useLocation();
  const address = useMemo(() => queryOfParams(params), [params]);
  const q = address.text;
  const kKey = address.kinds.join(",");
  const [text, setText] = useState(q);
  const [composing, setComposing] = useState(false);
  const [active, setActive] = useState(0);
  const ownWrite = useRef<string | null>(null);
  // The query the page ran as it wrote it; the change of the address it makes runs nothing more.
  const ranAhead = useRef<SearchQueryState | null>(null);

  useLetterVisibilityRefresh(false);

  /** Writes the address parameters, replacing the current history entry; empty values drop theirs. */
  const writeParams = useCallback((patch: ParamsPatch) => {
    setParams((old) => {
      const next = new URLSearchParams(old);
      const put = (key: string, value: string | null | undefined) => {
        if (value === undefined) return;
        if (value) next.set(key, value);
        else next.delete(key);
      };
      put("q", patch.q);
      if (patch.d !== undefined) put("d", patch.d ?? "");
      if (patch.k !== undefined) put("k", patch.k.join(","));
      return next;
    }, { replace: true });
  }, [setParams]);

  const writeQ = useCallback((value: string) => {
    ownWrite.current = value;
    writeParams({ q: value });
  }, [writeParams]);

  /** Runs the text with the address's filters at once and writes it to the address. */
  const submit = useCallback((value: string) => {
    const query = normalizeQuery({ text: value, dimension: address.dimension, kinds: address.kinds });
    ranAhead.current = query;
    void run(query).catch(() => undefined);
    writeQ(value);
  }, [address.dimension, address.kinds, writeQ]);

  // "q" changed from outside (history, shortcut): the input follows, unless the page wrote it.
  useEffect(() => {
    if (ownWrite.current !== null && ownWrite.current === q) {
      ownWrite.current = null;
      return;
    }
    ownWrite.current = null;
    setText(q);
  }, [q]);

  useEffect(() => {
    if (composing) return;
    const trimmed = text.trim();
    if (trimmed === q) return;
    // A shortcut may have left for another page whose drawing is not done yet: the search page still shows, but
    // writing its query now would take the address back from that page.
    const timer = setTimeout(() => addressPath() === pathname && submit(trimmed), DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [text, composing, q, submit, pathname]);

  // Every change of the address runs the query from the first hit (once: the page's own text ran as it was written).
  useEffect(() => {
    setActive(0);
    const query = normalizeQuery({ text: q, dimension: address.dimension, kinds: address.kinds });
    const ahead = ranAhead.current;
    ranAhead.current = null;
    if (ahead && sameQuery(ahead, query)) return;
    void run(query).catch(() => undefined);
  }, [q, address.dimension, kKey]); // eslint-disable-line react-hooks/exhaustive-deps

  // Letter visibility is refreshed at once when a query appears.
  const hadQuery = useRef(false);
  useEffect(() => {
    const has = q.trim() !== "";
    if (has && !hadQuery.current) void refreshLetterVisibility().catch(() => undefined);
    hadQuery.current = has;
  }, [q]);

  const clear = useCallback((input: HTMLInputElement | null | undefined) => {
    setText("");
    if (q) submit("");
    input?.focus();
  }, [q, submit]);

  /**
   * The input's keys over `count` hits that are current: arrows move the active hit, Enter writes the text at
   * once or opens the active hit, Escape clears.
   */
  const keyDown = (event: KeyboardEvent<HTMLInputElement>, current: boolean, count: number, openActive: (index: number) => void) => {
    if (isComposingKey(event) || composing) return;
    const activeIndex = count ? Math.min(active, count - 1) : -1;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      if (!current || count === 0) return;
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      setActive((activeIndex + step + count) % count);
    } else if (event.key === "Enter") {
      event.preventDefault();
      if (text.trim() === q) {
        if (current) openActive(activeIndex);
      } else {
        submit(text.trim());
      }
    } else if (event.key === "Escape") {
      if (!text) return;
      event.preventDefault();
      clear(event.currentTarget);
    }
  };

  return { address, q, text, setText, composing, setComposing, active, writeParams, clear, keyDown };
}
