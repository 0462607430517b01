/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import { resolvePageLinks } from "./tools/build-settings";
import { checkOutput } from "./tools/dist-check";

function pageOutputCheck(): Plugin {
  return {
    name: "velquin-page-output-check",
    apply: "build",
    generateBundle(_options, bundle) {
      const files: Record<string, string> = {};
      for (const [name, item] of Object.entries(bundle)) {
        if (item.type === "chunk") files[name] = item.code;
        else if (typeof item.source === "string") files[name] = item.source;
      }
      const problems = checkOutput(files);
      if (problems.length > 0) this.error(`output breaks the content security policy:\n${problems.join("\n")}`);
    },
  };
}

export default defineConfig({
  plugins: [pageOutputCheck()],
  // The page needs no fast refresh, so esbuild's own JSX transform serves without a React plugin.
  esbuild: { jsx: "automatic" },
  define: {
    __VELQUIN_LINKS__: JSON.stringify(resolvePageLinks()),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Fonts stay files of their own; the policy would allow data: fonts, but files keep the
    // stylesheet small.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1500,
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    globals: true,
    include: ["src/**/*.test.{ts,tsx}", "tools/**/*.test.ts"],
    // The time is the toolkit's first render on a busy machine: the tests' own clocks are fake.
    testTimeout: 30_000,
  },
});
