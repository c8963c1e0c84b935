// Build settings of the page (see vite.config.ts).
declare const __PALVEX_PREVIEW_PASSWORD__: string;
declare const __PALVEX_DEFAULT_PALVEX_BASE_URL__: string;
declare const __PALVEX_DEFAULT_CLOUD_API_URL__: string;

interface Window {
  // Installed by the desk before the page loads; absent in a plain browser.
  palvexInvoke?: (name: string, args: unknown) => Promise<unknown>;
}
