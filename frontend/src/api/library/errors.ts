// How failures reach pages: a local error of the back end becomes its user
// text; anything unexpected becomes the IO text. Reads answered for an older
// library are refused as stale.
import { isLocalError, USER_ERROR_TEXTS } from "../contract";
import { getLibraryState, LibraryReplacedError, runLibraryWrite } from "./state";

export type UserErrorCode = keyof typeof USER_ERROR_TEXTS;

/** A failure as pages show it: a local code and the text the user reads. */
export class UserError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = "UserError";
    this.code = code;
  }
}

function userText(code: UserErrorCode): string {
  return USER_ERROR_TEXTS[code];
}

/** Maps any failure of `call` to a UserError (a local code's text, else the IO text). */
export async function toUserError<T>(call: () => Promise<T> | T): Promise<T> {
  try {
    return await call();
  } catch (error) {
    throw asUserError(error);
  }
}

export function asUserError(error: unknown): UserError {
  if (error instanceof UserError) return error;
  if (error instanceof LibraryReplacedError) return new UserError("CONFLICT", userText("CONFLICT"));
  if (isLocalError(error)) {
    const code = (error as { code: UserErrorCode }).code;
    return new UserError(code, userText(code));
  }
  return new UserError("IO", userText("IO"));
}

/** The refusal of an answer that belongs to an older library or seal epoch. */
export function staleReadError(): UserError {
  return new UserError("CONFLICT", userText("CONFLICT"));
}

/**
 * A write command: tracked as a library write, its answer accepted only while
 * the library of its start is still current, every failure as a UserError.
 */
export function libraryCommand<A extends unknown[], R>(call: (...args: A) => Promise<R>) {
  return (...args: A): Promise<R> =>
    toUserError(() =>
      runLibraryWrite(async (commit) => {
        const result = await call(...args);
        return commit(() => result);
      }),
    );
}

/**
 * A read whose answer is refused (staleReadError) when the library generation
 * moved meanwhile, or the seal epoch when `checkSeal` (or checkSeal(args)) holds.
 */
export function guardedRead<A extends unknown[], R, M = R>(
  read: (...args: A) => Promise<R>,
  map?: (result: R, ...args: A) => M,
  checkSeal: boolean | ((...args: A) => boolean) = true,
) {
  return async (...args: A): Promise<M> => {
    const before = getLibraryState();
    const result = await toUserError(() => read(...args));
    const after = getLibraryState();
    if (after.generation !== before.generation) throw staleReadError();
    const sealMatters = typeof checkSeal === "function" ? checkSeal(...args) : checkSeal;
    if (sealMatters && after.sealEpoch !== before.sealEpoch) throw staleReadError();
    return map ? map(result, ...args) : (result as unknown as M);
  };
}
