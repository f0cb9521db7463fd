// Vitest set-up: React's act environment, and no animations on happy-dom
// (its animation objects reject when a transition is cut short).
import { MotionGlobalConfig } from "motion/react";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
MotionGlobalConfig.skipAnimations = true;
