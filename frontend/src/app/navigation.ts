// The navigation items of the sidebar, in display order.
import { BookOpen, CalendarRange, Compass, Search, Settings, Sparkles, Sun, type LucideIcon } from "lucide-react";
import type { Dimension } from "../api/library/labels";

export interface NavItem {
  path: string;
  label: string;
  icon: LucideIcon;
  dimension?: Dimension;
  hint: string;
}

export const MAIN_NAV_ITEMS: readonly NavItem[] = [
  { path: "/past", label: "过去", icon: BookOpen, dimension: "past", hint: "回忆、经历与旧日的决定，会在这里慢慢沉淀。" },
  { path: "/present", label: "现在", icon: Sun, dimension: "present", hint: "写下今天的日记、此刻的心情和一闪而过的念头。" },
  { path: "/future", label: "未来", icon: Sparkles, dimension: "future", hint: "梦想、目标，和写给未来自己的信。" },
  { path: "/timeline", label: "人生时间线", icon: Compass, hint: "把过去、现在和未来串成一条线。" },
];

export const TOOL_NAV_ITEMS: readonly NavItem[] = [
  { path: "/search", label: "搜索", icon: Search, hint: "在所有记录里查找一句话、一个人或一个地方。" },
  { path: "/review", label: "定期回顾", icon: CalendarRange, hint: "每周、每月、每年，回头看看走过的路。" },
];

export const SETTINGS_NAV_ITEM: NavItem = { path: "/settings", label: "设置", icon: Settings, hint: "外观、数据与备份。" };

export const ALL_NAV_ITEMS: readonly NavItem[] = [...MAIN_NAV_ITEMS, ...TOOL_NAV_ITEMS, SETTINGS_NAV_ITEM];

/** The key under which a route's transition and state live: "/review/…" share "/review". */
export function routeKeyOf(path: string): string {
  if (path === "/review" || path.startsWith("/review/")) return "/review";
  return path;
}

/** Whether the item is active at `path` (equal, or below it). */
export function isActivePath(itemPath: string, path: string): boolean {
  return path === itemPath || path.startsWith(`${itemPath}/`);
}
