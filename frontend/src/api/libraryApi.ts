// The data layer between pages and the command contract. Pages import from
// here: guarded reads and writes, the library state, draft registries, letter
// guards, vocabulary tables and date helpers.
export * from "./library/state";
export * from "./library/registry";
export * from "./library/errors";
export * from "./library/store";
export * from "./library/ids";
export {
  isLetterLocked,
  sealedLetterView,
  guardLetter,
  guardSearchHit,
  beginLetterCheck,
  endLetterCheck,
  confirmLetterCheck,
  confirmLetterDraft,
  canShowLetterContent,
  letterBodyText,
  letterRichBody,
  entrySummaryText,
  letterReplyIds,
  searchHitParts,
  plainBody,
  letterFingerprint,
  type LetterCheck,
} from "./library/letters";
export * from "./library/operations";
export * from "./library/labels";
export * from "./library/dates";
export { useLetterGuard, useLetterChecks, letterForView, useLetterVisibilityRefresh } from "./sealGuard";
export { useRouteDraft, lastRouteDraftKey, useClearOnSaved, ROUTE_DRAFT_LIMIT } from "./routeDrafts";
export type { RouteDraftHandle, DraftOwnership } from "./routeDrafts";
export { useLibraryFormDraft } from "./useLibraryFormDraft";
