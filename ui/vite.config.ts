/// <reference types="vitest" />
import { defineConfig, loadEnv } from "vite";
import react from "@vitejs/plugin-react";

// Build settings of the page come from the environment (or ui/.env.local):
// PALVEX_PREVIEW_PASSWORD enables sign-in in preview mode (left empty, every
// preview sign-in is refused); the two default service addresses mirror the
// desk's own build settings.
export default defineConfig(({ mode }) => {
  const env = { ...loadEnv(mode, process.cwd(), "PALVEX_"), ...pick(process.env) };
  return {
    plugins: [react()],
    base: "/",
    define: {
      __PALVEX_PREVIEW_PASSWORD__: JSON.stringify(env.PALVEX_PREVIEW_PASSWORD ?? ""),
      __PALVEX_DEFAULT_PALVEX_BASE_URL__: JSON.stringify(env.PALVEX_DEFAULT_PALVEX_BASE_URL || "https://api.palvex.com/"),
      __PALVEX_DEFAULT_CLOUD_API_URL__: JSON.stringify(env.PALVEX_DEFAULT_CLOUD_API_URL || "https://attendance.palvex.com/"),
    },
    build: {
      outDir: "dist",
      emptyOutDir: true,
      // Every asset stays a file of its own: the desk serves them by path.
      assetsInlineLimit: 0,
      sourcemap: false,
    },
    server: { port: 1420, strictPort: true, host: "127.0.0.1" },
    test: {
      environment: "jsdom",
      globals: true,
      setupFiles: ["./src/test/setup.ts"],
      include: ["src/**/*.test.{ts,tsx}"],
      css: false,
    },
  };
});

function pick(source: NodeJS.ProcessEnv): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(source)) {
    if (key.startsWith("PALVEX_") && value !== undefined) out[key] = value;
  }
  return out;
}
