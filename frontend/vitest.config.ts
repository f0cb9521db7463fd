import { defineConfig } from "vitest/config";

export default defineConfig({
  define: { __TW_BROWSER__: "true" },
  test: {
    environment: "happy-dom",
    setupFiles: ["tests/unit/setup.ts"],
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
  },
});
