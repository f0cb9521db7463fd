import { defineConfig } from "vitest/config";

export default defineConfig({
  define: { __TW_BROWSER__: "true" },
  test: {
    environment: "happy-dom",
    setupFiles: ["tests/unit/setup.ts"],
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    // CTest runs these beside the C++ and browser suites; on a busy machine setting up a
    // happy-dom page with the editor can take far longer than Vitest's defaults allow.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
