// The command contract as the data-layer tests see it: its error and vocabulary tables as they are, every command
// a mock that each test answers (`vi.mock(contract, () => fakeContract())`, then the mocks from the module).
import { vi } from "vitest";

const COMMANDS = [
  "getEntry", "createEntry", "updateEntry", "deleteEntry", "restoreEntry", "purgeEntry", "openLetter", "listEntries",
  "listTags", "deleteTag", "search", "countTrash", "getSettings", "setSetting", "getAppInfo", "getTimelineBuckets",
  "getOrCreateJournal", "addPlanStep", "updatePlanStep", "deletePlanStep", "addAttachment", "deleteAttachment",
] as const;

export type FakeCommands = Record<(typeof COMMANDS)[number], ReturnType<typeof vi.fn>>;

export async function fakeContract(): Promise<Record<string, unknown>> {
  const errors = await import("../../src/api/errors");
  const vocabulary = await import("../../src/api/vocabulary");
  return { ...errors, ...vocabulary, attachmentThumbnailUrl: () => "", ...Object.fromEntries(COMMANDS.map((name) => [name, vi.fn()])) };
}
