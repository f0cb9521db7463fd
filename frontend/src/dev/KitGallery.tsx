// A development-only page of the browser build that shows every part of the
// component kit, so its keyboard and focus rules can be tried by hand and by
// the Chromium tests. The program's embedded assets never contain it.
import { useState } from "react";
import { BookOpen, Clock3, Compass, Hourglass, Plus, Search, Settings, Star, Sunrise, Trash2 } from "lucide-react";
import { Button } from "../components/Button";
import { Card } from "../components/Card";
import { DimensionBadge } from "../components/DimensionBadge";
import { EmotionPicker } from "../components/Emotion";
import { EmptyState } from "../components/EmptyState";
import { TextArea, TextInput } from "../components/Field";
import { Highlight } from "../components/Highlight";
import { Meter } from "../components/Meter";
import { MoodIcon, MoodPicker } from "../components/Mood";
import { PageFrame } from "../components/PageFrame";
import { SegmentedControl } from "../components/SegmentedControl";
import { Sheet } from "../components/Sheet";
import { Sidebar, SidebarItem, SidebarSection } from "../components/Sidebar";
import { Skeleton } from "../components/Skeleton";
import { TagChip } from "../components/TagChip";
import { JumpNav, TimelineGroup, TimelineItem, TimelineMarker } from "../components/Timeline";
import { ToastProvider, useToast } from "../components/Toast";
import { RichTextEditor } from "../components/editor/RichTextEditor";
import type { CompositionResult } from "../components/editor/types";
import "../components/kit.css";

/** A stored body with a node and a mark the editor does not know. */
export const UNKNOWN_BODY = JSON.stringify({
  type: "doc",
  content: [
    { type: "callout", attrs: { tone: "warm" }, content: [{ type: "paragraph", content: [{ type: "text", text: "来自新版本的提示块" }] }] },
    { type: "paragraph", content: [{ type: "text", text: "带链接的文字", marks: [{ type: "link", attrs: { href: "https://example.invalid" } }] }] },
  ],
});

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <Card as="section" className="tw-gallery__section" aria-label={title}>
      <h2 className="tw-section-title">{title}</h2>
      <div className="tw-gallery__row">{children}</div>
    </Card>
  );
}

function Toasts() {
  const toast = useToast();
  let n = 0;
  return (
    <>
      <Button onClick={() => toast.show({ title: `提示 ${++n}`, description: "一分钟后消失。", duration: 60000 })}>信息提示</Button>
      <Button onClick={() => toast.show({ tone: "success", title: "已保存", action: { label: "撤销", onClick: () => undefined } })}>成功提示</Button>
      <Button tone="danger" onClick={() => toast.show({ tone: "error", title: "没能保存", description: "内容还在，再试一次就好。" })}>错误提示</Button>
    </>
  );
}

function Gallery() {
  const [zoom, setZoom] = useState<"year" | "month" | "day">("month");
  const [mood, setMood] = useState<number | null>(null);
  const [emotions, setEmotions] = useState<string[]>(["calm"]);
  const [starred, setStarred] = useState(false);
  const [tags, setTags] = useState(["旅行", "家人"]);
  const [title, setTitle] = useState("");
  const [note, setNote] = useState("");
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  const [body, setBody] = useState("");
  const [compositions, setCompositions] = useState<string[]>([]);
  const [storedBody, setStoredBody] = useState(UNKNOWN_BODY);
  const [unknownOpen, setUnknownOpen] = useState(false);
  const [active, setActive] = useState("2026");

  return (
    <div className="tw-gallery">
      <Sidebar header={<strong>Tarnwick</strong>} footer={<SidebarItem icon={Settings} label="设置" href="#/dev/kit" />}>
        <SidebarSection title="人生维度">
          <SidebarItem icon={Hourglass} label="过去" href="#/dev/kit" dimension="past" />
          <SidebarItem icon={Sunrise} label="现在" href="#/dev/kit" dimension="present" active />
          <SidebarItem icon={Compass} label="未来" href="#/dev/kit" dimension="future" badge={3} />
        </SidebarSection>
        <SidebarSection title="工具">
          <SidebarItem icon={Search} label="搜索" href="#/dev/kit" />
        </SidebarSection>
      </Sidebar>
      <div className="tw-gallery__main">
        <PageFrame
          title="组件库"
          subtitle="开发用页面"
          leading={<DimensionBadge dimension="present" showEnglish />}
          actions={
            <Button variant="primary" icon={Plus} onClick={() => setOuter(true)}>
              打开弹窗
            </Button>
          }
          width="wide"
        >
          <div className="tw-gallery__grid">
            <Section title="按钮">
              <Button variant="primary">主要</Button>
              <Button>次要</Button>
              <Button variant="plain">朴素</Button>
              <Button tone="danger" icon={Trash2}>
                删除
              </Button>
              <Button loading>保存中</Button>
              <Button icon={Star} aria-label="星标" />
              <Button size="lg" variant="primary" icon={BookOpen}>
                大按钮
              </Button>
            </Section>
            <Section title="分段与标签">
              <SegmentedControl
                aria-label="缩放"
                value={zoom}
                onChange={setZoom}
                options={[
                  { value: "year", label: "年" },
                  { value: "month", label: "月" },
                  { value: "day", label: "日" },
                ]}
              />
              <TagChip tone="past" pill>
                过去
              </TagChip>
              <TagChip icon={Star} onToggle={() => setStarred((s) => !s)} selected={starred}>
                仅看星标
              </TagChip>
              {tags.map((t) => (
                <TagChip key={t} onRemove={() => setTags((all) => all.filter((x) => x !== t))}>
                  {t}
                </TagChip>
              ))}
              <DimensionBadge dimension="past" />
              <DimensionBadge dimension="future" showEnglish />
            </Section>
            <Section title="心情与情绪">
              <MoodPicker value={mood} onChange={setMood} />
              <MoodPicker value={mood} onChange={setMood} showLabels={false} aria-label="紧凑心情" />
              <EmotionPicker value={emotions} onChange={setEmotions} max={3} />
              {[1, 2, 3, 4, 5].map((m) => (
                <MoodIcon key={m} mood={m} />
              ))}
            </Section>
            <Section title="表单">
              <TextInput label="标题" hint="最多 80 个字" value={title} onChange={(e) => setTitle(e.target.value)} leadingIcon={Search} />
              <TextInput label="年份" error="请填写有效的年份" defaultValue="18" />
              <TextArea label="想法" showCount maxLength={280} value={note} onChange={(e) => setNote(e.target.value)} />
            </Section>
            <Section title="状态">
              <EmptyState dimension="past" title="还没有珍藏的回忆" description="那些画面，都值得被温柔保存。" action={<Button>写下第一条回忆</Button>} />
              <EmptyState tone="error" title="没能读出来" description="稍后再试一次。" />
              <Skeleton lines={3} />
              <Meter label="过去" ariaLabel="过去的记录" value={12} max={20} color="var(--tw-past)" />
              <Meter label="未来" ariaLabel="未来的记录" value={5} max={20} color="var(--tw-future)" />
              <p>
                <Highlight parts={[{ text: "在", hit: false }, { text: "海边", hit: true }, { text: "的那个夏天", hit: false }]} />
              </p>
            </Section>
            <Section title="时间线">
              <JumpNav aria-label="按年份跳转" items={[{ key: "2026", label: "2026" }, { key: "2025", label: "2025", tone: "past" }]} active={active} onJump={setActive} />
              <TimelineGroup label="3月" caption="2026年" id="timeline-2026-03" tone="present">
                <TimelineItem dimension="past" date="2日" dateCaption="周一">
                  第一次看海
                </TimelineItem>
                <TimelineMarker label="今天" date="10日" id="timeline-now" />
                <TimelineItem dimension="future" planned date="20日" dateCaption="计划中">
                  去三个新国家
                </TimelineItem>
              </TimelineGroup>
            </Section>
            <Section title="提示">
              <Toasts />
            </Section>
            <Section title="富文本">
              <div className="tw-gallery__wide">
                <RichTextEditor
                  value={body}
                  onChange={(json) => setBody(json)}
                  ariaLabel="今日日记正文"
                  shortcutFocus="journal"
                  placeholder="今天过得怎么样？从一件小事写起。"
                  onCompositionEnd={(r: CompositionResult | null) => setCompositions((all) => [...all, r ? "changed" : "unchanged"])}
                />
                <pre className="tw-gallery__json" data-testid="editor-json">
                  {body}
                </pre>
                <p data-testid="composition-log">{compositions.join(",")}</p>
                <Button icon={Clock3} onClick={() => setUnknownOpen(true)}>
                  打开未知格式
                </Button>
                <pre className="tw-gallery__json" data-testid="stored-body">
                  {storedBody}
                </pre>
              </div>
            </Section>
          </div>
        </PageFrame>
      </div>

      <Sheet
        open={outer}
        onClose={() => setOuter(false)}
        title="写下一个梦想"
        description="梦想可以很大，目标会帮它一步步落地。"
        footer={
          <>
            <Button onClick={() => setOuter(false)}>取消</Button>
            <Button variant="primary" onClick={() => setInner(true)}>
              再打开一层
            </Button>
          </>
        }
      >
        <TextInput label="梦想" placeholder="比如：环游世界" data-autofocus="" />
        <TextArea label="为什么想要它（可选）" rows={3} />
      </Sheet>
      <Sheet
        open={inner}
        onClose={() => setInner(false)}
        title="确认移除标签"
        width={420}
        footer={
          <>
            <Button data-autofocus="" onClick={() => setInner(false)}>
              取消
            </Button>
            <Button variant="primary" tone="danger" onClick={() => setInner(false)}>
              确认移除
            </Button>
          </>
        }
      >
        <p>此操作无法一键撤销。</p>
      </Sheet>
      <Sheet open={unknownOpen} onClose={() => setUnknownOpen(false)} title="未知格式的正文">
        <RichTextEditor value={storedBody} onChange={(json) => setStoredBody(json)} ariaLabel="记录正文" />
      </Sheet>
    </div>
  );
}

export default function KitGallery() {
  return (
    <ToastProvider>
      <Gallery />
    </ToastProvider>
  );
}
