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

const testsDir = fileURLToPath(new URL('../tests/ui', import.meta.url));

export default defineConfig({
  base: '/',
  plugins: [woff2Only(), react()],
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
