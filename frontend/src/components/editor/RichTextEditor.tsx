// The rich-text editor of every rich body. The editor module loads on first
// use; a three-line skeleton shows until it is ready.
import { lazy, Suspense } from "react";
import { Skeleton } from "../Skeleton";
import type { RichTextEditorProps } from "./types";

const EditorCore = lazy(() => import("./EditorCore"));

export type { RichTextEditorProps, CompositionResult, EditorSlot } from "./types";

export function RichTextEditor(props: RichTextEditorProps) {
  return (
    <Suspense fallback={<Skeleton lines={3} />}>
      <EditorCore key={props.docKey ?? "doc"} {...props} />
    </Suspense>
  );
}
