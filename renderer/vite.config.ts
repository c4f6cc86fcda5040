import { svelte } from '@sveltejs/vite-plugin-svelte';
import { resolve } from 'node:path';
import { defineConfig, type Plugin } from 'vite';

// The build writes exactly the page's six files: index.html, the style sheet,
// the main script, the boot module (a dynamic import), the preferences
// module the two share and the views after Home (a dynamic import the main
// script makes once Home is up). Relative addresses, content-hashed names, no
// maps.
// The document asks for the boot module beside the main script, so it is
// fetched and compiled while the main script still loads rather than after it
// has run.
const preloadBoot: Plugin = {
  name: 'vorel-preload-boot',
  transformIndexHtml: {
    order: 'post',
    handler(_html, ctx) {
      const boot = Object.values(ctx.bundle ?? {}).find((c) => c.type === 'chunk' && c.name === 'boot');
      if (!boot) return [];
      return [{ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `./${boot.fileName}` }, injectTo: 'head' }];
    },
  },
};

export default defineConfig({
  base: './',
  plugins: [svelte(), preloadBoot],
  build: {
    outDir: process.env.VOREL_RENDERER_OUT ?? resolve(import.meta.dirname, '../build/renderer'),
    emptyOutDir: true,
    sourcemap: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    // Token values stay as written (a minifier shortens #ffffff to #fff,
    // which the token editor's colour picker cannot show).
    cssMinify: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    target: 'es2022',
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
        // The preferences module is shared by the main script and the boot
        // module, and stays a file of its own.
        codeSplitting: { groups: [{ name: 'renderer-prefs', test: /src[\\/]core[\\/]renderer-prefs\.ts$/ }] },
      },
    },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    // A test's first import of a component compiles it; on a loaded two-core
    // machine that alone has taken more than the default five seconds.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
