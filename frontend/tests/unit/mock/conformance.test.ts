// The browser imitation against the command table that the desktop commands answer too (the desktop side
// runs the same table through tw-invoke). A deliberate difference is printed with its reason, never skipped.
import { beforeEach, describe, expect, it } from "vitest";
import scenarios from "../../../../tests/conformance/cases.mjs";
import { type Driver, runScenario, uncoveredCommands } from "../../../../tests/conformance/engine.mjs";
import { mock } from "../../../src/api/mock";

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

  for (const scenario of scenarios) {
    const elsewhere = scenario.only !== undefined && scenario.only !== "mock";
    it(elsewhere ? `${scenario.name} (desktop only: ${scenario.reason})` : scenario.name, async () => {
      const result = await runScenario(scenario, "mock", driver);
      for (const reason of new Set(result.reasons)) console.info(`${scenario.name}: deliberate difference: ${reason}`);
      expect(result.problems).toEqual([]);
    });
  }
});
