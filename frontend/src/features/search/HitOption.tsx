// One hit of the search list: an option of the list box with its icon, title, snippet and where it belongs.
import { memo, useEffect, useRef } from "react";
import { Lock } from "lucide-react";
import { Highlight, Icon } from "../../components";
import { entryIcon } from "../../components/kindIcon";
import { dimensionMeta, entryDisplayTitle, formatEntryDate, kindLabel, letterForView, unlockCountdown } from "../../api/libraryApi";
import type { HitView } from "./hitViews";

function HitOptionView({ view, index, active, now, onOpen }: { view: HitView; index: number; active: boolean; now: number; onOpen: (view: HitView) => void }) {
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
      onMouseDown={(e) => e.preventDefault()} onClick={() => onOpen(view)} data-entry-id={entry.id}>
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

// Typing re-renders the page at each key; the hits stay as they were drawn.
export const HitOption = memo(HitOptionView);
