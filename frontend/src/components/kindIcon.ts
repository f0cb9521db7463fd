// The icon of an entry as lists draw it: a mood shows its mood's icon, every other entry its kind's.
import {
  BookHeart, Camera, Flag, Footprints, Hourglass, Lightbulb, Mail, NotebookPen, RotateCcw, Signpost, Sparkles,
  Target, FileText, type LucideIcon,
} from "lucide-react";
import { moodOf } from "../api/library/labels";

const KIND_ICONS: Record<string, LucideIcon> = {
  experience: Footprints,
  memory: BookHeart,
  decision: Signpost,
  reflection: Lightbulb,
  review: RotateCcw,
  journal: NotebookPen,
  thought: Sparkles,
  moment: Camera,
  dream: Flag,
  goal: Target,
  letter: Mail,
  mood: Hourglass,
};

export function kindIcon(kind: string): LucideIcon {
  return KIND_ICONS[kind] ?? FileText;
}

/** The icon of an entry: its mood's for a mood with a value, else its kind's. */
export function entryIcon(entry: { kind: string; mood?: number | null }): LucideIcon {
  const mood = entry.kind === "mood" ? moodOf(entry.mood) : undefined;
  return mood ? mood.icon : kindIcon(entry.kind);
}
