// The search page: words across the whole journal, narrowed by dimension and kinds. The query lives in the
// address ("q", "d", "k"), so history and the shell's search shortcut come back to the same search.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { Lock, Search as SearchIcon, X } from "lucide-react";
import {
  Button, Card, EmptyState, Highlight, Icon, PageFrame, SegmentedControl, Skeleton, TagChip, TextInput, entryPath,
  isComposingKey,
} from "../../components";
import { entryIcon } from "../../components/kindIcon";
import {
  canShowLetterContent, dimensionMeta, entryDisplayTitle, entrySummaryText, formatEntryDate, isLetterLocked, kindLabel,
  letterForView, refreshLetterVisibility, searchHitParts, unlockCountdown, useLetterGuard, useLetterVisibilityRefresh, useNow,
  useStore,
} from "../../api/libraryApi";
import { KINDS_BY_DIMENSION, isKind } from "../../api/vocabulary";
import type { Dimension, Kind, SearchHit, SnippetPart } from "../../api/types";
import { SHORTCUTS, ariaKeyShortcuts, useSingleKeyShortcuts } from "../../app/shortcuts";
import { normalizeQuery, run, sameQuery, searchStore, type SearchQueryState } from "./searchStore";
import "./search.css";

export const DEBOUNCE_MS = 220;
const LIST_ID = "search-results";
const DIMENSIONS: readonly Dimension[] = ["past", "present", "future"];
const ALL_KINDS: readonly Kind[] = DIMENSIONS.flatMap((d) => KINDS_BY_DIMENSION[d]);

const DIMENSION_OPTIONS = [
  { value: "all", label: "全部" },
  { value: "past", label: "过去" },
  { value: "present", label: "现在" },
  { value: "future", label: "未来" },
] as const;

/** The query of an address: "d" only when a dimension, "k" only valid kinds of that dimension. */
export function queryOfParams(params: URLSearchParams): SearchQueryState {
  const d = params.get("d");
  const dimension = d === "past" || d === "present" || d === "future" ? d : null;
  const allowed = dimension ? KINDS_BY_DIMENSION[dimension] : ALL_KINDS;
  const kinds = (params.get("k") ?? "").split(",").filter((k): k is Kind => isKind(k) && allowed.includes(k));
  return { text: params.get("q") ?? "", dimension, kinds };
}

interface HitView {
  hit: SearchHit;
  titleParts: SnippetPart[] | null;
  match: SnippetPart[] | null;
  summary: string;
  sealed: boolean;
}

/** What of a hit may be shown: letters whose content is hidden keep only title hits that hold every term. */
function viewOf(hit: SearchHit, text: string, now: number, hidden: ReadonlySet<string>): HitView | null {
  const entry = letterForView(hit.entry, now, hidden);
  const sealed = entry.kind === "letter" && entry.unlockAt != null && (entry.sealed === true || isLetterLocked(entry, now));
  if (!canShowLetterContent(entry, now)) {
    if (hit.field !== "title") return null;
    const title = (hit.entry.title ?? "").toLowerCase();
    const terms = text.toLowerCase().split(/\s+/).filter(Boolean);
    if (!terms.every((t) => title.includes(t))) return null;
    return { hit, titleParts: searchHitParts(hit, now), match: null, summary: "", sealed };
  }
  if (hit.field === "title") return { hit, titleParts: searchHitParts(hit, now), match: null, summary: entrySummaryText(entry, now), sealed };
  return { hit, titleParts: null, match: searchHitParts(hit, now), summary: "", sealed };
}

function HitOption({ view, index, active, now, onOpen }: { view: HitView; index: number; active: boolean; now: number; onOpen: () => void }) {
  const entry = view.hit.entry;
  const meta = dimensionMeta[entry.dimension];
  const ref = useRef<HTMLLIElement>(null);
  useEffect(() => {
    const option = ref.current;
    const container = option?.closest<HTMLElement>(".tw-page__scroll");
    if (!active || !option || !container) return;
    // Only the page's scroll container moves, never the shell around it.
    const box = container.getBoundingClientRect();
    const rect = option.getBoundingClientRect();
    if (rect.top < box.top) container.scrollTop -= box.top - rect.top + 8;
    else if (rect.bottom > box.bottom) container.scrollTop += rect.bottom - box.bottom + 8;
  }, [active]);
  return (
    <li ref={ref} id={`search-hit-${index}`} role="option" aria-selected={active} className="tw-search-hit"
      onMouseDown={(e) => e.preventDefault()} onClick={onOpen} data-entry-id={entry.id}>
      <span className="tw-search-hit__icon" style={{ background: meta.softColor, color: meta.textColor }}>
        <Icon icon={entryIcon(letterForView(entry, now))} size={16} />
      </span>
      <span className="tw-search-hit__body">
        <span className="tw-search-hit__title">
          {view.titleParts && view.titleParts.length > 0 ? <Highlight parts={view.titleParts} /> : entryDisplayTitle(letterForView(entry, now), now)}
        </span>
        {view.sealed && entry.unlockAt != null ? (
          <span className="tw-search-hit__sealed"><Icon icon={Lock} size={12} />封存中 · {unlockCountdown(entry.unlockAt, now)}</span>
        ) : view.match && view.match.length > 0 ? (
          <span className="tw-search-hit__match"><Highlight parts={view.match} /></span>
        ) : view.summary ? (
          <span className="tw-search-hit__match">{view.summary}</span>
        ) : null}
        <span className="tw-search-hit__meta">
          <span style={{ color: meta.textColor }}>{meta.label}</span>
          <span aria-hidden="true">·</span>
          <span>{kindLabel(entry.kind)}</span>
          <span aria-hidden="true">·</span>
          <span>{formatEntryDate(entry)}</span>
          {view.hit.field === "extra" && <><span aria-hidden="true">·</span><span>命中标签或补充信息</span></>}
        </span>
      </span>
    </li>
  );
}

export default function SearchPage() {
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const address = useMemo(() => queryOfParams(params), [params]);
  const q = address.text;
  const kKey = address.kinds.join(",");
  const store = useStore(searchStore, (s) => s);
  const singleKeys = useSingleKeyShortcuts();
  const now = useNow(30000);
  const [text, setText] = useState(q);
  const [composing, setComposing] = useState(false);
  const [active, setActive] = useState(0);
  const ownWrite = useRef<string | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useLetterVisibilityRefresh(false);

  /** Writes the address parameters, replacing the current history entry; empty values drop theirs. */
  const writeParams = useCallback((patch: { q?: string; d?: Dimension | null; k?: Kind[] }) => {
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

  // "q" changed from outside (history, shortcut): the input follows, unless the page wrote it.
  useEffect(() => {
    if (ownWrite.current !== null && ownWrite.current === q) {
      ownWrite.current = null;
      return;
    }
    ownWrite.current = null;
    setText(q);
  }, [q]);

  // The typed text reaches the address 220 ms after the last keystroke, never during a composition.
  useEffect(() => {
    if (composing) return;
    const trimmed = text.trim();
    if (trimmed === q) return;
    const timer = setTimeout(() => writeQ(trimmed), DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [text, composing, q, writeQ]);

  // Every change of the address runs the query from the first hit.
  useEffect(() => {
    setActive(0);
    void run({ text: q, dimension: address.dimension, kinds: address.kinds }).catch(() => undefined);
  }, [q, address.dimension, kKey]); // eslint-disable-line react-hooks/exhaustive-deps

  // Letter visibility is refreshed at once when a query appears.
  const hadQuery = useRef(false);
  useEffect(() => {
    const has = q.trim() !== "";
    if (has && !hadQuery.current) void refreshLetterVisibility().catch(() => undefined);
    hadQuery.current = has;
  }, [q]);

  const addressQuery = normalizeQuery(address);
  const current = !composing && text.trim() === addressQuery.text && sameQuery(store.query, addressQuery);
  const hidden = useLetterGuard(useMemo(() => store.hits.map((h) => h.entry), [store.hits]));
  const views = useMemo(
    () => (current && store.status === "done"
      ? store.hits.map((hit) => viewOf(hit, store.query.text, now, hidden)).filter((v): v is HitView => v !== null)
      : []),
    [current, store.status, store.hits, store.query.text, now, hidden],
  );
  const activeIndex = views.length ? Math.min(active, views.length - 1) : -1;

  const open = (view: HitView | undefined) => {
    if (view) navigate(entryPath(view.hit.entry));
  };
  const clear = () => {
    setText("");
    if (q) writeQ("");
    box.current?.querySelector("input")?.focus();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (isComposingKey(event) || composing) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      if (!current || views.length === 0) return;
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      setActive((activeIndex + step + views.length) % views.length);
    } else if (event.key === "Enter") {
      event.preventDefault();
      if (text.trim() === q) {
        if (current) open(views[activeIndex]);
      } else {
        writeQ(text.trim());
      }
    } else if (event.key === "Escape") {
      if (!text) return;
      event.preventDefault();
      clear();
    }
  };

  const searchShortcut = SHORTCUTS.find((s) => s.action === "navigate" && s.focus === "search");
  const trimmed = text.trim();
  const filtersSet = address.dimension !== null || address.kinds.length > 0;
  const chipKinds = address.dimension ? KINDS_BY_DIMENSION[address.dimension] : ALL_KINDS;

  let body;
  if (!trimmed) {
    body = (
      <EmptyState icon={SearchIcon} title="想找点什么？"
        description={singleKeys
          ? "输入一个词就能开始，一两个字也可以，比如「海」或「旅行」。按 Ctrl+K 或 / 回到搜索框。"
          : "输入一个词就能开始，一两个字也可以，比如「海」或「旅行」。按 Ctrl+K 回到搜索框。"} />
    );
  } else if (current && store.status === "error") {
    body = (
      <EmptyState tone="error" title="搜索暂时出了点问题" description="你的记录都还在，稍后再试一次就好。"
        action={<Button onClick={() => void run(address).catch(() => undefined)}>重试</Button>} />
    );
  } else if (store.status === "loading" || !current) {
    body = (
      <div className="tw-search-skeleton" aria-busy="true" aria-label="正在搜索">
        {[0, 1, 2].map((i) => <Card key={i}><Skeleton lines={2} /></Card>)}
      </div>
    );
  } else if (views.length === 0) {
    body = (
      <EmptyState icon={SearchIcon} title={`没有找到「${store.query.text}」`}
        description={filtersSet ? "换个说法试试，或者放宽上面的筛选。" : "换个说法试试，也许它藏在另一个词里。"}
        action={filtersSet ? <Button onClick={() => writeParams({ d: null, k: [] })}>清除筛选</Button> : undefined} />
    );
  } else {
    body = (
      <>
        <p className="tw-search-count">{views.length} 条记录</p>
        <ul id={LIST_ID} role="listbox" aria-label="搜索结果" className="tw-search-list">
          {views.map((view, i) => (
            <HitOption key={`${view.hit.entry.id}-${view.hit.field}`} view={view} index={i} active={i === activeIndex} now={now}
              onOpen={() => open(view)} />
          ))}
        </ul>
      </>
    );
  }
  const showList = current && store.status === "done" && views.length > 0;

  return (
    <PageFrame title="搜索">
      <div className="tw-search" ref={box}>
        <TextInput
          size="lg"
          leadingIcon={SearchIcon}
          aria-label="搜索所有记录"
          placeholder="搜索回忆、日记、梦想……"
          hint="↑ ↓ 选择，Enter 打开，Esc 清空"
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          enterKeyHint="search"
          aria-keyshortcuts={searchShortcut ? ariaKeyShortcuts(searchShortcut.bindings, singleKeys) : undefined}
          data-shortcut-focus="search"
          role="combobox"
          aria-autocomplete="list"
          aria-expanded={showList}
          aria-controls={LIST_ID}
          aria-activedescendant={showList && activeIndex >= 0 ? `search-hit-${activeIndex}` : undefined}
          value={text}
          onChange={(e) => setText(e.currentTarget.value)}
          onCompositionStart={() => setComposing(true)}
          onCompositionEnd={(e) => {
            setComposing(false);
            setText(e.currentTarget.value);
          }}
          onKeyDown={onKeyDown}
          trailing={text ? <Button variant="plain" icon={X} aria-label="清空搜索" onClick={clear} /> : undefined}
        />
        <div className="tw-search-filters">
          <SegmentedControl<"all" | Dimension> aria-label="按维度筛选" value={address.dimension ?? "all"} options={DIMENSION_OPTIONS}
            onChange={(v) => {
              const d = v === "all" ? null : v;
              const allowed = d ? KINDS_BY_DIMENSION[d] : ALL_KINDS;
              writeParams({ d, k: address.kinds.filter((k) => allowed.includes(k)) });
            }} />
          <div role="group" aria-label="按种类筛选" className="tw-search-kinds">
            {chipKinds.map((kind) => {
              const selected = address.kinds.includes(kind);
              return (
                <TagChip key={kind} tone={selected ? "accent" : "neutral"} selected={selected}
                  onToggle={() => writeParams({ k: selected ? address.kinds.filter((k) => k !== kind) : [...address.kinds, kind] })}>
                  {kindLabel(kind)}
                </TagChip>
              );
            })}
          </div>
        </div>
        {body}
        <p className="tw-search-sr" role="status">
          {current && store.status === "done" ? (views.length ? `找到 ${views.length} 条记录` : "没有找到记录") : ""}
        </p>
      </div>
    </PageFrame>
  );
}
