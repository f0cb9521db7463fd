// The icon of an entry wherever a page lists entries (search, timeline, review): a mood shows its mood's icon,
// every other entry, and a mood without a value, its kind's. Pages take it from here so they never differ.
import {
  BookHeart, Camera, FileText, Flag, Footprints, Heart, Lightbulb, Mail, NotebookPen, RotateCcw, Signpost, Sparkles,
  Target, type LucideIcon,
} from "lucide-react";
import { moodOf } from "../api/library/labels";
import type { Kind } from "../api/types";

const KIND_ICONS: Readonly<Record<Kind, LucideIcon>> = {
  experience: Footprints,
  memory: BookHeart,
  decision: Signpost,
  reflection: Lightbulb,
  review: RotateCcw,
  journal: NotebookPen,
  mood: Heart,
  thought: Sparkles,
  moment: Camera,
  dream: Flag,
  goal: Target,
  letter: Mail,
};

export function kindIcon(kind: string): LucideIcon {
  return (KIND_ICONS as Readonly<Record<string, LucideIcon>>)[kind] ?? FileText;
}

/** The icon of an entry: its mood's for a mood with a value, else its kind's. */
export function entryIcon(entry: { kind: string; mood?: number | null }): LucideIcon {
  const mood = entry.kind === "mood" ? moodOf(entry.mood) : undefined;
  return mood ? mood.icon : kindIcon(entry.kind);
}
