import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  // The native side serves exactly one page, one script, one style sheet and the logo,
  // so nothing is inlined as a data URL and nothing is split into extra chunks.
  build: {
    outDir: "dist",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // The machine is shared: a view test that drives several menus can take seconds under load.
    testTimeout: 20000,
  },
});
