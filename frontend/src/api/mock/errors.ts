// The failures of the imitation, shaped as the desktop program answers them: the error object of a command,
// or the plain text with which the shell's bridge refuses arguments it cannot read.

export interface MockError {
  code: string;
  message: string;
}

export const fail = (code: string, message: string): MockError => ({ code, message });
export const invalid = (message: string) => fail("INVALID_INPUT", message);
export const notFound = (message: string) => fail("NOT_FOUND", message);
export const conflict = (message: string) => fail("CONFLICT", message);
export const sealedError = (message: string) => fail("SEALED", message);
export const trashed = (id: string) => fail("TRASHED", `entry ${id} is in the trash`);
export const entryNotFound = (id: string) => notFound(`entry ${id}`);
/** A record that the JSON reader refuses. */
export const badJson = (detail: string) => invalid(`json: ${detail}`);

/** How the JSON reader names a value in its complaints. */
export function describeJson(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "sequence";
  switch (typeof value) {
    case "string":
      return `string ${JSON.stringify(value)}`;
    case "boolean":
      return `boolean \`${value}\``;
    case "number":
      return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``;
    case "object":
      return "map";
    default:
      return String(value);
  }
}

/** The bridge's refusal of an argument, before the command runs (a text, not an error object). */
export function argumentRefusal(command: string, key: string, detail: string): string {
  return `invalid args \`${key}\` for command \`${command}\`: ${detail}`;
}
