// What the user wrote for each period, kept until it is saved: a draft per "<period>:<periodStart>" with the
// client request id of its save. A retry of an unchanged text sends the same id, so the journal never holds the
// same review twice; an edit after a failed save makes it a new request.
import { createStore, newRequestId, registerDraftOwner, registerLibraryStore } from "../../api/libraryApi";
import { docFromBody, docPlainText, type EditorSlot } from "../../components";

export interface DraftText {
  title: string;
  /** The editor's document as JSON text; "" before anything was typed. */
  body: string;
}

export interface ReviewDraft extends DraftText {
  /** Grows when the draft is replaced after a save, so the editor starts over. */
  version: number;
  requestId: string | null;
  /** The title and body the request id was made for. */
  requestFor: DraftText | null;
}

export interface ReviewDraftsState {
  drafts: Record<string, ReviewDraft>;
}

export const emptyDraft = (version = 0): ReviewDraft => ({ title: "", body: "", version, requestId: null, requestFor: null });

export const reviewDrafts = createStore<ReviewDraftsState>({ drafts: {} });

const sameText = (a: DraftText | null, b: DraftText) => a !== null && a.title === b.title && a.body === b.body;

export function bodyHasText(body: string): boolean {
  if (!body) return false;
  try {
    return docPlainText(docFromBody(body)).length > 0;
  } catch {
    return body.trim().length > 0;
  }
}

function put(key: string, draft: ReviewDraft): void {
  reviewDrafts.setState({ drafts: { ...reviewDrafts.getState().drafts, [key]: draft } });
}

function get(key: string): ReviewDraft {
  return reviewDrafts.getState().drafts[key] ?? emptyDraft();
}

function edit(key: string, patch: Partial<DraftText>): void {
  const draft = get(key);
  const next = { ...draft, ...patch };
  if (next.title === draft.title && next.body === draft.body) return;
  put(key, next);
}

/** Starts a save: the text as it is now and the request id for it (kept when the text is the one it was made for). */
function begin(key: string): { requestId: string; snapshot: DraftText } {
  const draft = get(key);
  const snapshot: DraftText = { title: draft.title, body: draft.body };
  if (draft.requestId && sameText(draft.requestFor, snapshot)) return { requestId: draft.requestId, snapshot };
  const requestId = newRequestId();
  put(key, { ...draft, requestId, requestFor: snapshot });
  return { requestId, snapshot };
}

/** After a save: an unchanged draft starts over empty; one edited meanwhile keeps its text and forgets the request. */
function settle(key: string, snapshot: DraftText): void {
  const draft = get(key);
  if (sameText(draft, snapshot)) put(key, emptyDraft(draft.version + 1));
  else put(key, { ...draft, requestId: null, requestFor: null });
}

/** The review editor, kept while the review page is away: showing the page again does not build it anew. */
export const reviewEditorSlot: EditorSlot = { kept: null };

function reset(): void {
  reviewDrafts.setState({ drafts: {} }, true);
  reviewEditorSlot.kept?.editor.destroy();
  reviewEditorSlot.kept = null;
}

export function hasUnsavedDraft(): boolean {
  return Object.values(reviewDrafts.getState().drafts).some((d) => d.title.trim() !== "" || bodyHasText(d.body));
}

/** The draft operations of the review page. */
export const reviewDraftOps = { get, edit, begin, settle, reset };

registerLibraryStore("review drafts", reviewDrafts, reset);
registerDraftOwner("review", () => (hasUnsavedDraft() ? ["回顾草稿"] : []));
