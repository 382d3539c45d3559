import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  // The native side serves the files of the build as they are: nothing is inlined as a data
  // URL, and the style sheet is one file. A view imported on demand is a script of its own.
  build: {
    outDir: "dist",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // The machine is shared: a view test that drives several menus can take seconds under load.
    testTimeout: 20000,
  },
});
