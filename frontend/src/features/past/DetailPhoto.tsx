import { useLayoutEffect, useRef } from "react";
import type { Attachment } from "../../api/types";
import { attachmentThumbnailUrlOf, attachmentUrlOf } from "./kit";
import { useFullPicture } from "./useFullPicture";

/**
 * A photo of an opened entry. Its thumbnail paints with the page; the picture itself takes its place once it is
 * decoded, so a page of large photos never waits for them. The decoded element is shown as it is: loading its
 * address again would fetch and decode the whole photo a second time (the program's pictures are never cached).
 */
export function DetailPhoto({ attachment }: { attachment: Attachment }) {
  const alt = attachment.caption || attachment.originalName;
  const picture = useFullPicture(attachmentUrlOf(attachment), alt);
  const slot = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    if (picture && slot.current) slot.current.replaceChildren(picture);
  }, [picture]);
  return (
    <figure>
      {picture ? (
        <span ref={slot} className="tw-past-photo" />
      ) : (
        <img src={attachmentThumbnailUrlOf(attachment)} crossOrigin="anonymous" alt={alt} decoding="async" />
      )}
      <figcaption>{alt}</figcaption>
    </figure>
  );
}
