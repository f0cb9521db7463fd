import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { cjkSlicesFolder } from "./scripts/fontSlices";

const root = path.dirname(fileURLToPath(import.meta.url));
const mockDir = path.join(root, "src", "api", "mock") + path.sep;
const devDir = path.join(root, "src", "dev") + path.sep;

// The program's embedded assets must never carry the browser imitation: the build
// fails if any module of it slips into a desktop bundle.
function forbidMock(): Plugin {
  return {
    name: "tw-forbid-mock",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== "chunk") continue;
        const leaked = Object.keys(chunk.modules).filter((id) => id.startsWith(mockDir) || id.startsWith(devDir));
        if (leaked.length > 0) {
          this.error(`the desktop build must not contain the browser imitation or the dev pages: ${leaked.join(", ")}`);
        }
      }
    },
  };
}

export default defineConfig(({ mode }) => {
  const browser = mode !== "desktop";
  return {
    base: "/",
    plugins: [react(), ...(browser ? [] : [forbidMock()])],
    define: {
      // Replaced at build time so the desktop variant drops the imitation's import.
      __TW_BROWSER__: JSON.stringify(browser),
    },
    resolve: {
      alias: {
        "@fonts/inter": path.join(root, "node_modules", "@fontsource-variable", "inter", "files"),
        "@fonts/cjk-slices": cjkSlicesFolder(root),
      },
    },
    server: { port: 1420, strictPort: true },
    build: {
      outDir: path.join(root, "dist", browser ? "browser" : "desktop"),
      emptyOutDir: true,
      target: "es2022",
      // Every file is its own asset (fonts included): the program's asset table and its
      // policy know no inlined data.
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      sourcemap: false,
      rollupOptions: {
        output: {
          entryFileNames: "assets/[name]-[hash].js",
          chunkFileNames: "assets/[name]-[hash].js",
          assetFileNames: "assets/[name]-[hash][extname]",
          hashCharacters: "base64",
        },
      },
    },
  };
});
