import { useState } from "react";
import type { Attachment } from "../../api/types";
import { attachmentThumbnailUrlOf, attachmentUrlOf } from "./kit";
import { decodeInTurn } from "./photoDecoding";
import { useAfterPaint } from "../../components";

/**
 * A photo of an opened entry. Its thumbnail paints with the page; the picture itself starts loading once the page
 * is painted, lies hidden over the thumbnail until it is decoded (in turn with the entry's other photos, off the
 * page's thread), and then covers it, so a page of large photos never waits for them, never shows an empty frame
 * and never stops to decode one while it paints.
 */
export function DetailPhoto({ attachment }: { attachment: Attachment }) {
  const alt = attachment.caption || attachment.originalName;
  const painted = useAfterPaint();
  const [decoded, setDecoded] = useState(false);
  return (
    <figure>
      <span className="tw-past-photo">
        <img className="tw-past-photo__thumb" src={attachmentThumbnailUrlOf(attachment)} crossOrigin="anonymous" alt="" aria-hidden="true" decoding="async" />
        {painted && (
          <img
            className={decoded ? "tw-past-photo__full" : "tw-past-photo__full tw-past-photo__full--decoding"}
            src={attachmentUrlOf(attachment)}
            crossOrigin="anonymous"
            alt={alt}
            decoding="async"
            onLoad={(e) => void decodeInTurn(e.currentTarget).then(() => setDecoded(true))}
          />
        )}
      </span>
      <figcaption>{alt}</figcaption>
    </figure>
  );
}
