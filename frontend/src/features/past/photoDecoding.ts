/**
 * Large photos are decoded one after another, each before it is shown: an image shown before it is decoded is
 * decoded while the page paints, on the page's own thread, and ten photos of twenty megabytes held that thread
 * for seconds. `decode()` decodes off that thread; taking them in turn keeps the decoded pictures of one page from
 * all competing for memory and cores at once, and lets the first photos appear while the others wait.
 */
let turn: Promise<unknown> = Promise.resolve();

/** Resolves once `image` is decoded (or failed to), after every photo queued before it. */
export function decodeInTurn(image: HTMLImageElement): Promise<void> {
  const next = turn.then(() => image.decode().catch(() => undefined));
  turn = next;
  return next;
}
