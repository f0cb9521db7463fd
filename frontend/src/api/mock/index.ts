// Placeholder of the browser imitation of the command set: every command is refused until it is written.
import type { MockModule, Unsubscribe } from "../transport";

const refusal = (command: string) => ({ code: "NOT_IMPLEMENTED", message: `${command} is not imitated yet` });

export const call: MockModule["call"] = (command) => Promise.reject(refusal(command));
export const listen: MockModule["listen"] = (): Unsubscribe => () => undefined;
export const fileSrc: MockModule["fileSrc"] = (id) => `blob:about:blank/${id}`;
