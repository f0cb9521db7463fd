import type { ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { Compass } from "lucide-react";
import { Card } from "./Card";
import { DimensionBadge } from "./DimensionBadge";
import { EmptyState } from "./EmptyState";
import { PageFrame } from "./PageFrame";
import type { Dimension } from "../api/library/labels";

export interface NavItemLike {
  path: string;
  label: string;
  icon: LucideIcon;
  dimension?: Dimension;
  hint: string;
}

export interface PlaceholderPageProps {
  item: NavItemLike;
  /** For "/settings": the appearance controls shown in the card "外观" (the shell passes them). */
  appearanceControls?: ReactNode;
}

/** The page of a navigation item whose page module does not exist yet. */
export function PlaceholderPage({ item, appearanceControls }: PlaceholderPageProps) {
  return (
    <PageFrame title={item.label} leading={item.dimension ? <DimensionBadge dimension={item.dimension} /> : undefined}>
      {item.path === "/settings" && appearanceControls && (
        <Card className="tw-placeholder__appearance">
          <h2 className="tw-section-title">外观</h2>
          {appearanceControls}
        </Card>
      )}
      <EmptyState icon={item.icon} dimension={item.dimension} title={`${item.label}页面即将到来`} description={item.hint} />
    </PageFrame>
  );
}

export function NotFoundPage() {
  return (
    <PageFrame title="找不到页面">
      <EmptyState icon={Compass} title="这里什么也没有" description="这个地址不存在，从左侧导航回到你的记录吧。" />
    </PageFrame>
  );
}
