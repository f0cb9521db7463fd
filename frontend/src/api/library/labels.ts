// Vocabulary shared by every page: dimensions, kinds, the mood scale and emotions.
import {
  CloudRain, Compass, Frown, Heart, Hourglass, Laugh, Lightbulb, Meh, Smile,
  SmilePlus, Sprout, Sunrise, Target, Annoyed, UserRound, Wind, BatteryLow, Angry,
  type LucideIcon,
} from "lucide-react";

export type Dimension = "past" | "present" | "future";

export interface DimensionMeta {
  label: string;
  english: string;
  /** CSS custom properties of the dimension's colours. */
  color: string;
  textColor: string;
  softColor: string;
  icon: LucideIcon;
}

export const dimensionMeta: Record<Dimension, DimensionMeta> = {
  past: { label: "过去", english: "Past", color: "var(--tw-past)", textColor: "var(--tw-past-text)", softColor: "var(--tw-past-soft)", icon: Hourglass },
  present: { label: "现在", english: "Present", color: "var(--tw-present)", textColor: "var(--tw-present-text)", softColor: "var(--tw-present-soft)", icon: Sunrise },
  future: { label: "未来", english: "Future", color: "var(--tw-future)", textColor: "var(--tw-future-text)", softColor: "var(--tw-future-soft)", icon: Compass },
};

export const kindMeta: Record<string, { label: string }> = {
  experience: { label: "经历" },
  memory: { label: "回忆" },
  decision: { label: "重要决定" },
  reflection: { label: "反思" },
  review: { label: "回顾" },
  journal: { label: "日记" },
  mood: { label: "心情" },
  thought: { label: "想法" },
  moment: { label: "瞬间" },
  dream: { label: "梦想" },
  goal: { label: "目标" },
  letter: { label: "写给未来的信" },
};

/** The label of a kind; "记录" for an unknown one. */
export function kindLabel(kind: string): string {
  return kindMeta[kind]?.label ?? "记录";
}

export interface MoodMeta {
  value: 1 | 2 | 3 | 4 | 5;
  label: string;
  color: string;
  icon: LucideIcon;
}

export const moodScale: readonly MoodMeta[] = [
  { value: 1, label: "很差", color: "var(--tw-mood-1)", icon: Frown },
  { value: 2, label: "低落", color: "var(--tw-mood-2)", icon: CloudRain },
  { value: 3, label: "平静", color: "var(--tw-mood-3)", icon: Meh },
  { value: 4, label: "不错", color: "var(--tw-mood-4)", icon: Smile },
  { value: 5, label: "很好", color: "var(--tw-mood-5)", icon: Laugh },
];

/** The row of a mood value 1..5, or undefined. */
export function moodOf(value: number | null | undefined): MoodMeta | undefined {
  return value == null ? undefined : moodScale[value - 1];
}

export interface EmotionMeta {
  key: string;
  label: string;
  icon: LucideIcon;
}

export const emotions: readonly EmotionMeta[] = [
  { key: "focused", label: "专注", icon: Target },
  { key: "calm", label: "平静", icon: Wind },
  { key: "inspired", label: "灵感", icon: Lightbulb },
  { key: "hopeful", label: "希望", icon: Sprout },
  { key: "happy", label: "开心", icon: SmilePlus },
  { key: "grateful", label: "感激", icon: Heart },
  { key: "tired", label: "疲惫", icon: BatteryLow },
  { key: "sad", label: "难过", icon: CloudRain },
  { key: "anxious", label: "焦虑", icon: Annoyed },
  { key: "angry", label: "生气", icon: Angry },
  { key: "lonely", label: "孤独", icon: UserRound },
];

export const emotionKeys: readonly string[] = emotions.map((e) => e.key);

export function emotionOf(key: string): EmotionMeta | undefined {
  return emotions.find((e) => e.key === key);
}
