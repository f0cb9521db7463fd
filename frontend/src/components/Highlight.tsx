export interface HighlightProps {
  parts: ReadonlyArray<{ text: string; hit: boolean }>;
}

/** Search snippet parts in order, hits marked. */
export function Highlight({ parts }: HighlightProps) {
  return (
    <span className="tw-highlight">
      {parts.map((part, i) => (part.hit ? <mark key={i}>{part.text}</mark> : <span key={i}>{part.text}</span>))}
    </span>
  );
}
