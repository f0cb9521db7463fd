import type { Attachment } from "../../api/types";
import { attachmentThumbnailUrlOf, attachmentUrlOf } from "./kit";
import { useAfterPaint } from "./useAfterPaint";

/**
 * A photo of an opened entry. Its thumbnail paints with the page; the picture itself starts loading once the page
 * is painted and lies over the thumbnail, covering it as soon as it is decoded, so a page of large photos never
 * waits for them and never shows an empty frame.
 */
export function DetailPhoto({ attachment }: { attachment: Attachment }) {
  const alt = attachment.caption || attachment.originalName;
  const painted = useAfterPaint();
  return (
    <figure>
      <span className="tw-past-photo">
        <img className="tw-past-photo__thumb" src={attachmentThumbnailUrlOf(attachment)} crossOrigin="anonymous" alt="" aria-hidden="true" decoding="async" />
        {painted && <img className="tw-past-photo__full" src={attachmentUrlOf(attachment)} crossOrigin="anonymous" alt={alt} decoding="async" />}
      </span>
      <figcaption>{alt}</figcaption>
    </figure>
  );
}
