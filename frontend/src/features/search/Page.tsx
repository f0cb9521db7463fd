// The search page: words across the whole journal, narrowed by dimension and kinds. The query lives in the
// address ("q", "d", "k"), so history and the shell's search shortcut come back to the same search.
import { memo, useCallback, useMemo, useRef } from "react";
import { useNavigate } from "react-router";
import { Search as SearchIcon, X } from "lucide-react";
import { Button, Card, EmptyState, PageFrame, SegmentedControl, Skeleton, TagChip, TextInput, entryPath } from "../../components";
import { kindLabel, useLetterGuard, useNow, useStore } from "../../api/libraryApi";
import { KINDS_BY_DIMENSION } from "../../api/vocabulary";
import type { Dimension, Kind } from "../../api/types";
import { SHORTCUTS, ariaKeyShortcuts, useSingleKeyShortcuts } from "../../app/shortcuts";
import { normalizeQuery, run, sameQuery, searchStore } from "./searchStore";
import { viewOf, type HitView } from "./hitViews";
import { HitOption } from "./HitOption";
import { useFirstScreen } from "./useFirstScreen";
import { ALL_KINDS, useSearchQuery, type ParamsPatch } from "./useSearchQuery";
import "./search.css";

const LIST_ID = "search-results";

const DIMENSION_OPTIONS = [
  { value: "all", label: "全部" },
  { value: "past", label: "过去" },
  { value: "present", label: "现在" },
  { value: "future", label: "未来" },
] as const;

export default function SearchPage() {
  const navigate = useNavigate();
  const store = useStore(searchStore, (s) => s);
  const singleKeys = useSingleKeyShortcuts();
  const now = useNow(30000);
  const box = useRef<HTMLDivElement>(null);
  const { address, text, setText, composing, setComposing, active, writeParams, clear, keyDown } = useSearchQuery();

  const addressQuery = normalizeQuery(address);
  const current = !composing && text.trim() === addressQuery.text && sameQuery(store.query, addressQuery);
  const hidden = useLetterGuard(useMemo(() => store.hits.map((h) => h.entry), [store.hits]));
  // The hits of the last answer, kept on screen (dimmed) while the next query is typed or runs.
  const answerShown = store.status !== "error";
  const views = useMemo(
    () => (answerShown
      ? store.hits.map((hit) => viewOf(hit, store.answered.text, now, hidden)).filter((v): v is HitView => v !== null)
      : []),
    [answerShown, store.hits, store.answered.text, now, hidden],
  );
  const drawn = useFirstScreen(store.hits, views.length);
  const activeIndex = views.length ? Math.min(active, views.length - 1) : -1;
  const open = useCallback((view: HitView | undefined) => {
    if (view) navigate(entryPath(view.hit.entry));
  }, [navigate]);

  const searchShortcut = SHORTCUTS.find((s) => s.action === "navigate" && s.focus === "search");
  const trimmed = text.trim();
  const filtersSet = address.dimension !== null || address.kinds.length > 0;
  const stale = !current || store.status !== "done";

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
  } else if (stale && views.length === 0) {
    body = (
      <div className="tw-search-skeleton" aria-busy="true" aria-label="正在搜索">
        {[0, 1, 2].map((i) => <Card key={i}><Skeleton lines={2} /></Card>)}
      </div>
    );
  } else if (views.length === 0) {
    body = (
      <EmptyState icon={SearchIcon} title={`没有找到「${store.answered.text}」`}
        description={filtersSet ? "换个说法试试，或者放宽上面的筛选。" : "换个说法试试，也许它藏在另一个词里。"}
        action={filtersSet ? <Button onClick={() => writeParams({ d: null, k: [] })}>清除筛选</Button> : undefined} />
    );
  } else {
    body = (
      <div className="tw-search-results" aria-busy={stale || undefined}>
        <p className="tw-search-count">
          {store.full ? `前 ${views.length} 条记录` : `${views.length} 条记录`}
        </p>
        <ul id={LIST_ID} role="listbox" aria-label="搜索结果" className="tw-search-list">
          {views.slice(0, drawn).map((view, i) => (
            <HitOption key={`${view.hit.entry.id}-${view.hit.field}`} view={view} index={i} active={!stale && i === activeIndex} now={now} onOpen={open} />
          ))}
        </ul>
      </div>
    );
  }
  const showList = !stale && views.length > 0;
  const spoken = store.full ? `找到前 ${views.length} 条记录` : `找到 ${views.length} 条记录`;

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
          onKeyDown={(e) => keyDown(e, current && store.status === "done", views.length, (i) => open(views[i]))}
          trailing={text ? <Button variant="plain" icon={X} aria-label="清空搜索" onClick={() => clear(box.current?.querySelector("input"))} /> : undefined}
        />
        <SearchFilters dimension={address.dimension} kinds={address.kinds} writeParams={writeParams} />
        {body}
        <p className="tw-search-sr" role="status">
          {current && store.status === "done" ? (views.length ? spoken : "没有找到记录") : ""}
        </p>
      </div>
    </PageFrame>
  );
}

/**
 * The dimension and kind filters. Typing does not touch them: drawn again at every key, the control's sliding
 * thumb would make the engine measure the whole page's layout twice per key.
 */
const SearchFilters = memo(function SearchFilters({ dimension, kinds, writeParams }: {
  dimension: Dimension | null;
  kinds: readonly Kind[];
  writeParams: (patch: ParamsPatch) => void;
}) {
  const chipKinds = dimension ? KINDS_BY_DIMENSION[dimension] : ALL_KINDS;
  return (
    <div className="tw-search-filters">
      <SegmentedControl<"all" | Dimension> aria-label="按维度筛选" value={dimension ?? "all"} options={DIMENSION_OPTIONS}
        onChange={(v) => {
          const d = v === "all" ? null : v;
          const allowed = d ? KINDS_BY_DIMENSION[d] : ALL_KINDS;
          writeParams({ d, k: kinds.filter((k) => allowed.includes(k)) });
        }} />
      <div role="group" aria-label="按种类筛选" className="tw-search-kinds">
        {chipKinds.map((kind) => {
          const selected = kinds.includes(kind);
          return (
            <TagChip key={kind} tone={selected ? "accent" : "neutral"} selected={selected}
              onToggle={() => writeParams({ k: selected ? kinds.filter((k) => k !== kind) : [...kinds, kind] })}>
              {kindLabel(kind)}
            </TagChip>
          );
        })}
      </div>
    </div>
  );
});
