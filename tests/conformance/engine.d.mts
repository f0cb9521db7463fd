// Types of engine.mjs for the TypeScript side of the suite.
export interface Step {
  call?: string;
  args?: Record<string, unknown>;
  ok?: unknown;
  error?: unknown;
  save?: Record<string, string>;
  setNow?: unknown;
  advance?: unknown;
  mock?: { reason: string; ok?: unknown; error?: unknown; oneOf?: { ok?: unknown; error?: unknown }[] };
  desktop?: { reason: string; ok?: unknown; error?: unknown; oneOf?: { ok?: unknown; error?: unknown }[] };
}
export interface Scenario {
  name: string;
  steps: Step[];
  only?: "mock" | "desktop";
  reason?: string;
}
export type Answer = { ok: true; value: unknown } | { ok: false; error: unknown };
export interface Driver {
  vars: Record<string, unknown>;
  call(cmd: string, args: Record<string, unknown>): Promise<Answer>;
  setNow(ms: number): Promise<void>;
}
export interface ScenarioResult {
  name: string;
  status: "pass" | "fail" | "other-side";
  problems: string[];
  reasons: string[];
}
export const COMMANDS: string[];
export const SHAPES: Record<string, Record<string, string>>;
export const START_MS: number;
export function expand(value: unknown, vars: Record<string, unknown>): unknown;
export function match(pattern: unknown, actual: unknown, where?: string, problems?: string[]): string[];
export function runScenario(scenario: Scenario, side: "mock" | "desktop", driver: Driver): Promise<ScenarioResult>;
export function uncoveredCommands(scenarios: Scenario[]): string[];
