// Object addresses of attachment images. An address is made once per attachment and reused; while any
// handed-out image belongs to a sealed letter, a check every second revokes the addresses of images whose
// letter became locked or that are gone.
import { bytesOfDataUrl } from "./attachments";
import { isLocked } from "./records";
import type { MockStore } from "./state";

export const blankImage = (id: string) => `blob:about:blank/${id}`;

export class ImageAddresses {
  private urls = new Map<string, string>();
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly store: MockStore) {}

  private owner(id: string) {
    const attachment = this.store.state.attachments.find((a) => a.id === id);
    const entry = attachment && this.store.state.entries.find((e) => e.id === attachment.entryId);
    return attachment && entry ? { attachment, entry } : null;
  }

  src(id: string): string {
    const found = this.owner(id);
    if (!found || isLocked(found.entry, this.store.now())) return blankImage(id);
    let url = this.urls.get(id);
    if (!url) {
      const bytes = bytesOfDataUrl(found.attachment.data);
      url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: found.attachment.mime }));
      this.urls.set(id, url);
    }
    this.watch();
    return url;
  }

  /** Revokes the addresses of images that are gone or whose letter is locked now. */
  refresh(): void {
    const now = this.store.now();
    for (const [id, url] of this.urls) {
      const found = this.owner(id);
      if (!found || isLocked(found.entry, now)) {
        URL.revokeObjectURL(url);
        this.urls.delete(id);
      }
    }
  }

  clear(): void {
    for (const url of this.urls.values()) URL.revokeObjectURL(url);
    this.urls.clear();
    this.stop();
  }

  private sealedHandedOut(): boolean {
    return [...this.urls.keys()].some((id) => this.owner(id)?.entry.status === "sealed");
  }

  /** Starts the check when a handed-out image belongs to a sealed letter (also one sealed after hand-out). */
  watch(): void {
    if (this.timer !== null || this.store.clockFixed || !this.sealedHandedOut()) return;
    this.timer = setInterval(() => {
      this.refresh();
      if (this.store.clockFixed || !this.sealedHandedOut()) this.stop();
    }, 1000);
  }

  private stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }
}
