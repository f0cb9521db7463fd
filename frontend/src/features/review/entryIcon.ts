// The icon a pick shows: a mood's own icon, else its kind's.
import {
  BookHeart, Camera, FileText, Flag, Footprints, Heart, Lightbulb, Mail, NotebookPen, RotateCcw, Signpost, Sparkles,
  Target, type LucideIcon,
} from "lucide-react";
import { moodOf } from "../../api/libraryApi";

const KIND_ICONS: Record<string, LucideIcon> = {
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

export function entryIcon(entry: { kind: string; mood?: number | null }): LucideIcon {
  const mood = entry.kind === "mood" ? moodOf(entry.mood) : undefined;
  return mood ? mood.icon : KIND_ICONS[entry.kind] ?? FileText;
}
