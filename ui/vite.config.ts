import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';

// The font style sheets list a WOFF fallback beside every WOFF2 file; WebKitGTK reads
// WOFF2, so only those are embedded. The family is renamed to the name the styles use.
function woff2Only(): Plugin {
  return {
    name: 'vorpane-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      const file = id.split('?')[0];
      if (!file.endsWith('.css') || !/pretendard-jp|plus-jakarta-sans/.test(file)) return null;
      return code
        .replace(/,\s*url\([^)]*\.woff\)\s*format\(['"]woff['"]\)/g, '')
        .replace(/font-family:\s*'Pretendard JP'/g, "font-family: 'PretendardJP'");
    },
  };
}

// Both views' chunks (and what they import) are fetched and compiled beside the main script, not
// only once it has run and asked for them: which view shows is known only from the first answers.
const FIRST_VIEWS = ['/src/editor/MainWindow.tsx', '/src/pairing/PairingScreen.tsx'];
function preloadFirstViews(): Plugin {
  return {
    name: 'vorpane-preload-first-views',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return [];
        const files = new Set<string>();
        const add = (file: string) => {
          const chunk = bundle[file];
          if (!chunk || chunk.type !== 'chunk' || files.has(file)) return;
          files.add(file);
          chunk.imports.forEach(add);
        };
        for (const chunk of Object.values(bundle))
          if (chunk.type === 'chunk' && FIRST_VIEWS.some((v) => chunk.facadeModuleId?.endsWith(v))) add(chunk.fileName);
        const main = Object.values(bundle).find((c) => c.type === 'chunk' && c.isEntry);
        // The main script and what it imports load already.
        if (main?.type === 'chunk') [main.fileName, ...main.imports].forEach((f) => files.delete(f));
        return [...files].map((f) => ({
          tag: 'link',
          attrs: { rel: 'modulepreload', crossorigin: true, href: `/${f}` },
          injectTo: 'head' as const,
        }));
      },
    },
  };
}

const testsDir = fileURLToPath(new URL('../tests/ui', import.meta.url));

export default defineConfig({
  base: '/',
  plugins: [woff2Only(), react(), preloadFirstViews()],
  build: {
    outDir: process.env.VORPANE_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2000,
  },
  server: { fs: { allow: ['..'] } },
  test: {
    root: fileURLToPath(new URL('.', import.meta.url)),
    dir: testsDir,
    include: [`${testsDir}/**/*.test.{ts,tsx}`],
    environment: 'happy-dom',
    setupFiles: [`${testsDir}/webSocketSetup.ts`],
    globals: true,
    // No time-out of vitest's own for a test or a hook (0 is none): a loaded machine makes tests
    // slow, not wrong, and a hang is left to ctest's time-out.
    testTimeout: 0,
    hookTimeout: 0,
  },
});
