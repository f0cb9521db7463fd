// A form with unsaved input says so while `on`: its label shows among the
// pending drafts that an export or a restore asks about.
import { useEffect, useId } from "react";
import { setPendingDraft } from "./library/registry";

export function useLibraryFormDraft(label: string, on: boolean): void {
  const key = useId();
  useEffect(() => {
    setPendingDraft(key, label, on);
    return () => setPendingDraft(key, label, false);
  }, [key, label, on]);
}
