// The kit plus the attachment address, in one import for this page.
export * from "../../components";
import { attachmentThumbnailUrl, attachmentUrl } from "../../api/contract";
import type { Attachment } from "../../api/types";
export const attachmentUrlOf = (a: Pick<Attachment, "id">) => attachmentUrl(a);
export const attachmentThumbnailUrlOf = (a: Pick<Attachment, "id">) => attachmentThumbnailUrl(a);
