// The frame around every page: skip link, sidebar, the route outlet with its entrance, page titles and the
// focus rule, the keyboard shortcuts, the help and onboarding dialogs, and the guards that freeze the interface
// while a restore runs.
import { memo, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useBlocker, useLocation, useNavigate, useOutlet } from "react-router";
import { motion } from "motion/react";
import { Keyboard } from "lucide-react";
import { Button, Sheet, Sidebar, SidebarItem, SidebarSection, usePrefersReducedMotion } from "../components";
import { getLibraryState, getOpenDialogCount, useLibraryState, useOpenDialogCount } from "../api/libraryApi";
import { MAIN_NAV_ITEMS, SETTINGS_NAV_ITEM, TOOL_NAV_ITEMS, isActivePath, routeKeyOf, type NavItem } from "./navigation";
import { OnboardingDialog } from "./OnboardingDialog";
import { ShortcutList } from "./ShortcutList";
import { ariaKeyShortcuts, getSingleKeyShortcuts, matchShortcut, navigationShortcut, requestFocus, useSingleKeyShortcuts } from "./shortcuts";
import { usePageFocus } from "./pageFocus";

/** The path part of the address fragment, before any "?" or "#". */
export function currentHashPath(): string {
  const hash = location.hash.replace(/^#/, "");
  const path = hash.split(/[?#]/)[0] ?? "";
  return path === "" ? "/" : path;
}

function isInsideOpenLayer(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const layer = target.closest('[role="dialog"], [role="alertdialog"], [role="menu"]');
  return layer instanceof HTMLElement && layer.offsetParent !== null;
}

function NavLink({ item, path }: { item: NavItem; path: string }) {
  const navigate = useNavigate();
  const singleKeys = useSingleKeyShortcuts();
  const shortcut = navigationShortcut(item.path);
  return (
    <SidebarItem
      icon={item.icon}
      label={item.label}
      href={`#${item.path}`}
      active={isActivePath(item.path, path)}
      dimension={item.dimension}
      onSelect={() => navigate(item.path)}
      aria-keyshortcuts={shortcut ? ariaKeyShortcuts(shortcut.bindings, singleKeys) || undefined : undefined}
    />
  );
}

/**
 * Freezes navigation, reload and typing while the library is being restored. Router navigations are blocked
 * here; other history changes are put back by the history guard (`historyGuard.ts`), which must listen before
 * the router does.
 */
function useRestoreGuards(restoring: boolean): void {
  const blocker = useBlocker(restoring);
  useEffect(() => {
    if (blocker.state === "blocked") blocker.reset();
  }, [blocker]);

  useEffect(() => {
    if (!restoring) return;
    const onUnload = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = "";
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Tab" || event.key === "Escape") return;
      event.stopImmediatePropagation();
      event.preventDefault();
    };
    window.addEventListener("beforeunload", onUnload);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("keypress", onKey, true);
    window.addEventListener("beforeinput", onKey as unknown as EventListener, true);
    return () => {
      window.removeEventListener("beforeunload", onUnload);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keypress", onKey, true);
      window.removeEventListener("beforeinput", onKey as unknown as EventListener, true);
    };
  }, [restoring]);
}

/**
 * The sidebar, drawn again only when the page changes: the search page writes its query into the address at
 * every pause in typing, and the whole navigation need not follow.
 */
const ShellSidebar = memo(function ShellSidebar({ path, onHelp }: { path: string; onHelp: () => void }) {
  const singleKeys = useSingleKeyShortcuts();
  return (
    <Sidebar
      header={
        <div className="tw-shell__brand">
          <span className="tw-shell__brand-name">Tarnwick</span>
          <span className="tw-shell__brand-slogan">Remember · Live · Hope</span>
        </div>
      }
      footer={
        <>
          <ul className="tw-shell__footer-list">
            <NavLink item={SETTINGS_NAV_ITEM} path={path} />
          </ul>
          <Button variant="plain" icon={Keyboard} onClick={onHelp} aria-keyshortcuts={singleKeys ? "Control+/ ?" : "Control+/"} className="tw-shell__help">
            键盘快捷键
          </Button>
        </>
      }
    >
      <SidebarSection title="人生维度">
        {MAIN_NAV_ITEMS.map((item) => (
          <NavLink key={item.path} item={item} path={path} />
        ))}
      </SidebarSection>
      <SidebarSection title="工具">
        {TOOL_NAV_ITEMS.map((item) => (
          <NavLink key={item.path} item={item} path={path} />
        ))}
      </SidebarSection>
    </Sidebar>
  );
});

/**
 * The route's content, entering from below when the route key changes, or only fading in under reduced motion.
 * The entrance is a style-sheet animation of this one element's transform and opacity, which the engine's
 * compositor runs without the page's thread; while it runs the cards inside keep no backdrop blur and cast no
 * shadow (see shell.css), so no frame of it blurs every card again and the first frame of the page does not wait
 * for the drawing of its cards' shadows.
 */
function RouteStage({ reduce, children }: { reduce: boolean; children: ReactNode }) {
  const stage = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    // The entrance is over when its longest animation ends: the rise, or the fade alone under reduced motion.
    const last = reduce ? "tw-route-fade" : "tw-route-rise";
    const settle = (event: AnimationEvent) => {
      if (event.target === el && event.animationName === last) el.removeAttribute("data-entering");
    };
    el.addEventListener("animationend", settle);
    el.addEventListener("animationcancel", settle);
    return () => {
      el.removeEventListener("animationend", settle);
      el.removeEventListener("animationcancel", settle);
    };
  }, [reduce]);
  return (
    <div ref={stage} className="tw-shell__route" data-entering="">
      {children}
    </div>
  );
}

export function AppShell() {
  const location = useLocation();
  const navigate = useNavigate();
  const outlet = useOutlet();
  const path = location.pathname;
  const routeKey = routeKeyOf(path);
  const { restoring } = useLibraryState();
  const dialogs = useOpenDialogCount();
  const reduce = usePrefersReducedMotion();
  const singleKeys = useSingleKeyShortcuts();
  const [helpOpen, setHelpOpen] = useState(false);
  const openHelp = useCallback(() => setHelpOpen(true), []);
  const helpOpenRef = useRef(helpOpen);
  helpOpenRef.current = helpOpen;
  const container = useRef<HTMLDivElement>(null);

  useRestoreGuards(restoring);
  usePageFocus(container, path, routeKey);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (getLibraryState().restoring || getOpenDialogCount() > 0 || helpOpenRef.current) return;
      if (isInsideOpenLayer(event.target)) return;
      const shortcut = matchShortcut(event, getSingleKeyShortcuts());
      if (!shortcut || shortcut.action === "escape") return;
      event.preventDefault();
      if (shortcut.action === "help") {
        setHelpOpen(true);
        return;
      }
      const target = shortcut.path!;
      requestFocus(target, shortcut.focus ?? "heading");
      if (currentHashPath() !== target) navigate(target);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [navigate]);

  const frozen = restoring || dialogs > 0;
  const blur = frozen && dialogs > 0 && !reduce;
  return (
    <div className="tw-shell">
      <a
        className="tw-skip-link"
        href="#main-content"
        onClick={(event) => {
          event.preventDefault();
          document.getElementById("main-content")?.focus();
        }}
      >
        跳到主要内容
      </a>
      <motion.div
        className="tw-shell__frame"
        inert={frozen || undefined}
        aria-busy={restoring || undefined}
        // At rest the frame carries no filter at all: even blur(0px) makes the engine draw the whole frame through
        // a filter at every change of a caret or a letter.
        animate={blur ? { filter: "blur(6px)", scale: 0.992 } : { filter: "blur(0px)", scale: 1, transitionEnd: { filter: "none" } }}
        transition={{ duration: reduce ? 0 : blur ? 0.32 : 0.22 }}
      >
        <ShellSidebar path={path} onHelp={openHelp} />
        <div className="tw-shell__main" ref={container} data-route-path={path}>
          <RouteStage key={routeKey} reduce={reduce}>
            {outlet}
          </RouteStage>
        </div>
      </motion.div>
      <OnboardingDialog />
      <Sheet open={helpOpen} onClose={() => setHelpOpen(false)} title="键盘快捷键" width={480}>
        <ShortcutList allowCharacters={singleKeys} />
      </Sheet>
    </div>
  );
}
