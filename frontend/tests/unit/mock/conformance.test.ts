// The browser imitation against the command table that the desktop commands answer too (the desktop side
// runs the same table through tw-invoke). A deliberate difference is printed with its reason, never skipped.
import { beforeEach, describe, expect, it, vi } from "vitest";
import scenarios from "../../../../tests/conformance/cases.mjs";
import { type Driver, type Scenario, runScenario, uncoveredCommands } from "../../../../tests/conformance/engine.mjs";
import { mock } from "../../../src/api/mock";

// A scenario makes dozens of calls; a busy machine must not turn that into a timeout.
vi.setConfig({ testTimeout: 30_000 });

const driver: Driver = {
  vars: { scratch: "/scratch", dataDir: "/tarnwick-mock" },
  async call(cmd, args) {
    try {
      return { ok: true, value: await mock.call(cmd, args) };
    } catch (error) {
      return { ok: false, error };
    }
  },
  async setNow(ms) {
    mock.setNow(ms);
  },
};

describe("the browser imitation answers the command table", () => {
  beforeEach(() => {
    mock.memoryOnly(true);
    mock.reset();
  });

  it("has a case for each of the 42 commands", () => {
    expect(uncoveredCommands(scenarios)).toEqual([]);
  });

  it("notices an answer that differs from the table", async () => {
    const wrong: Scenario = {
      name: "wrong on purpose",
      steps: [
        { call: "create_entry", args: { input: { kind: "thought" } }, ok: { $shape: "Entry", kind: "moment" } },
        { call: "get_entry", args: { id: "x" }, ok: {} },
      ],
    };
    const result = await runScenario(wrong, "mock", driver);
    expect(result.status).toBe("fail");
    expect(result.problems).toEqual(['step 1 (create_entry): $.kind: expected "moment", got "thought"']);
    const shape = await runScenario(
      { name: "shape", steps: [{ call: "get_settings", args: {}, ok: { $shape: "TagCount" } }] },
      "mock",
      driver,
    );
    expect(shape.problems).toEqual(["step 1 (get_settings): $: TagCount lacks the member name", "step 1 (get_settings): $: TagCount lacks the member count"]);
  });

  for (const scenario of scenarios) {
    const elsewhere = scenario.only !== undefined && scenario.only !== "mock";
    it(elsewhere ? `${scenario.name} (desktop only: ${scenario.reason})` : scenario.name, async () => {
      const result = await runScenario(scenario, "mock", driver);
      for (const reason of new Set(result.reasons)) console.info(`${scenario.name}: deliberate difference: ${reason}`);
      expect(result.problems).toEqual([]);
    });
  }
});
