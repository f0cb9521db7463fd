// Small kit helpers: entry addresses and roving-focus keys.
import { describe, expect, it } from "vitest";
import { entryPath } from "../../src/components/entryRoute";
import { rovingTarget } from "../../src/components/keys";

describe("entryPath", () => {
  it.each([
    [{ kind: "review", dimension: "past", id: "a/b" }, "/review/a%2Fb"],
    [{ kind: "memory", dimension: "past", id: "m 1" }, "/past/m%201"],
    [{ kind: "mood", dimension: "present", id: "x" }, "/present"],
    [{ kind: "goal", dimension: "future", id: "g" }, "/future/goals/g"],
    [{ kind: "letter", dimension: "future", id: "l?" }, "/future/letters/l%3F"],
    [{ kind: "dream", dimension: "future", id: "d" }, "/future"],
  ] as const)("%o -> %s", (entry, path) => {
    expect(entryPath(entry)).toBe(path);
  });
});

describe("rovingTarget", () => {
  it("moves with wrap-around, Home and End", () => {
    const keys = ["ArrowRight", "ArrowDown", "ArrowLeft", "ArrowUp", "Home", "End", "Enter"];
    expect(keys.map((k) => rovingTarget(k, 0, 5))).toEqual([1, 1, 4, 4, 0, 4, null]);
    expect(keys.map((k) => rovingTarget(k, 4, 5))).toEqual([0, 0, 3, 3, 0, 4, null]);
    expect(rovingTarget("ArrowDown", 1, 5, false)).toBeNull();
  });
});
