// The page's figures, each beside its reference, in one run:
// 1. cold boot to interactive: navigation start to the Home headline and the
//    seven rail entries, each load in a fresh browser context against the real
//    headless Core, median of 20; beside a bare Vite + Svelte "hello" page
//    built with the same toolchain and served by the same server (to its
//    heading). Target: at most 4x the bare page's median.
// 2. size: each built asset raw and Brotli-compressed (node's zlib, quality
//    11, window 22), against the budget for the whole page (1,119,246 bytes
//    served, 184,246 stored).
// Usage: node page_bench.js <vorel program> <built page folder>
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const h = require('../../testing/page/harness');

const [vorel, pageDir] = process.argv.slice(2);
const RUNS = 20;

async function buildHello() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-hello-'));
  for (const f of fs.readdirSync(path.join(__dirname, 'hello'))) fs.copyFileSync(path.join(__dirname, 'hello', f), path.join(dir, f));
  fs.symlinkSync(path.join(h.RENDERER, 'node_modules'), path.join(dir, 'node_modules'));
  const { build } = await import(path.join(h.RENDERER, 'node_modules/vite/dist/node/index.js'));
  const { svelte } = await import(path.join(h.RENDERER, 'node_modules/@sveltejs/vite-plugin-svelte/src/index.js'));
  const out = path.join(dir, 'dist');
  await build({ root: dir, configFile: false, logLevel: 'warn', base: './', plugins: [svelte()], build: { outDir: out, sourcemap: false } });
  return { dir, out };
}

// Records performance.now() the first time the page is interactive.
const WATCH = (kind) => {
  const ready = () =>
    kind === 'page'
      ? document.querySelectorAll('nav[aria-label="Views"] button').length === 7 &&
        [...document.querySelectorAll('h1')].some((e) => e.textContent === 'The shell is awake.')
      : [...document.querySelectorAll('h1')].some((e) => e.textContent === 'Hello world');
  new MutationObserver((_m, obs) => {
    if (window.__interactiveAt === undefined && ready()) {
      window.__interactiveAt = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
};

async function load(browser, url, kind, core, media) {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.addInitScript(({ value }) => (window.__VOREL_CORE__ = value), { value: { url: core.url, token: core.token, error: '', media } });
  await page.addInitScript(WATCH, kind);
  await page.goto(url);
  await page.waitForFunction(() => window.__interactiveAt !== undefined, null, { timeout: 30000 });
  const t = await page.evaluate(() => window.__interactiveAt);
  await context.close();
  return t;
}

const { median } = require('./stats');

function sizes(dir) {
  const rows = [];
  const walk = (d, rel) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(d, e.name), rel + e.name + '/');
      else {
        const raw = fs.readFileSync(path.join(d, e.name));
        const br = zlib.brotliCompressSync(raw, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11, [zlib.constants.BROTLI_PARAM_LGWIN]: 22 } });
        rows.push({ file: rel + e.name, raw: raw.length, brotli: br.length });
      }
    }
  };
  walk(dir, '');
  return rows.sort((a, b) => a.file.localeCompare(b.file));
}

(async () => {
  console.log('CPU: ' + (os.cpus()[0]?.model || 'unknown'));
  const hello = await buildHello();
  const core = await h.startCore(vorel);
  const server = await h.startPageServer(pageDir, () => core, { 'hello.localhost': hello.out });
  const browser = await h.launchBrowser(server.port, ['hello.localhost']);
  try {
    // One warm-up load each (the browser's own first start), then alternate.
    await load(browser, h.PAGE_ORIGIN + '/', 'page', core, server.media);
    await load(browser, 'http://hello.localhost/', 'hello', core, server.media);
    const page = [];
    const bare = [];
    for (let i = 0; i < RUNS; i++) {
      page.push(await load(browser, h.PAGE_ORIGIN + '/', 'page', core, server.media));
      bare.push(await load(browser, 'http://hello.localhost/', 'hello', core, server.media));
    }
    const mp = median(page);
    const mb = median(bare);
    console.log(`cold boot to interactive, median of ${RUNS}: page ${mp.toFixed(1)} ms, bare Vite + Svelte page ${mb.toFixed(1)} ms, ratio ${(mp / mb).toFixed(2)}x (target <= 4x)`);
    console.log(`  page runs (ms): ${page.map((x) => x.toFixed(0)).join(' ')}`);
    console.log(`  bare runs (ms): ${bare.map((x) => x.toFixed(0)).join(' ')}`);
  } finally {
    await browser.close();
    server.server.close();
    core.stop();
  }
  const rows = sizes(pageDir);
  let raw = 0;
  let br = 0;
  for (const r of rows) {
    console.log(`size ${r.file}: ${r.raw} bytes, brotli ${r.brotli} bytes`);
    raw += r.raw;
    br += r.brotli;
  }
  console.log(`size total: ${raw} bytes served, ${br} stored; budget for the whole page 1119246 served, 184246 stored; this issue's share ${(100 * raw / 1119246).toFixed(1)}% served, ${(100 * br / 184246).toFixed(1)}% stored`);
  const helloRows = sizes(hello.out);
  console.log(`bare page: ${helloRows.reduce((n, r) => n + r.raw, 0)} bytes served, ${helloRows.reduce((n, r) => n + r.brotli, 0)} stored`);
  fs.rmSync(hello.dir, { recursive: true, force: true });
  process.exit(0);
})().catch((e) => {
  console.log('FAIL ' + e.stack);
  process.exit(1);
});
