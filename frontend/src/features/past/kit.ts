// The kit plus the attachment address, in one import for this page.
export * from "../../components";
import { attachmentUrl } from "../../api/contract";
import type { Attachment } from "../../api/types";
export const attachmentUrlOf = (a: Pick<Attachment, "id">) => attachmentUrl(a);
