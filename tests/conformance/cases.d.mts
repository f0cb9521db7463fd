import type { Scenario } from "./engine.mjs";
declare const scenarios: Scenario[];
export default scenarios;
