// Figures of Create, the queue panel and the player, each beside its
// reference in the same run:
// 1. waveform geometry: buildWaveformGeometry for envelopes of 4,096 and
//    65,536 buckets into 1,200 columns, beside a bare min/max pass over the
//    same arrays in the same node process. Target: at most 3x the bare pass.
// 2. Generate to listed: with the ACE-Step stand-in installed and the queue
//    paused, from the click on the main button to the new take in "Pending
//    generations", median of 20, beside a bare fetch of queue:enqueue from
//    the same page to the arrival of its queue:snapshot frame. Target: at most
//    the bare time plus one display frame (16.7 ms).
// Usage: node create_bench.js <vorel program> <built page folder> [--geometry-only]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const h = require('../../testing/page/harness');
const st = require('../../testing/page/standins');

const [vorel, pageDir] = process.argv.slice(2);
const RUNS = 20;
const { median } = require('./stats');

/** The page's waveform module bundled as plain JavaScript, imported here. */
async function loadWaveform() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-wave-'));
  const { build } = await import(path.join(h.RENDERER, 'node_modules/vite/dist/node/index.js'));
  await build({
    configFile: false, logLevel: 'warn',
    build: { outDir: dir, emptyOutDir: true, minify: false, lib: { entry: path.join(h.RENDERER, 'src/player/waveform.ts'), formats: ['es'], fileName: 'waveform' } },
  });
  const file = fs.readdirSync(dir).find((f) => f.startsWith('waveform'));
  const mod = await import(path.join(dir, file));
  fs.rmSync(dir, { recursive: true, force: true });
  return mod;
}

function envelope(n) {
  const min = new Float64Array(n);
  const max = new Float64Array(n);
  let x = 1;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) % 2147483648;
    const a = x / 2147483648;
    max[i] = a;
    min[i] = -a * 0.9;
  }
  return { min, max };
}

// The reference: the same column split and extremes, nothing else.
function barePass(env, columns) {
  const n = env.min.length;
  let sum = 0;
  for (let c = 0; c < columns; c++) {
    const from = Math.floor((c * n) / columns);
    const to = Math.floor(((c + 1) * n) / columns);
    let lo = 1;
    let hi = -1;
    for (let b = from; b < to; b++) {
      if (env.min[b] < lo) lo = env.min[b];
      if (env.max[b] > hi) hi = env.max[b];
    }
    sum += hi - lo;
  }
  return sum;
}

function timePerCall(fn, minMs = 300) {
  for (let i = 0; i < 20; i++) fn();
  let n = 0;
  const t0 = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < minMs) {
    for (let i = 0; i < 20; i++) fn();
    n += 20;
    elapsed = Number(process.hrtime.bigint() - t0) / 1e6;
  }
  return elapsed / n;
}

async function geometry() {
  const { buildWaveformGeometry } = await loadWaveform();
  for (const buckets of [4096, 65536]) {
    const env = envelope(buckets);
    let sink = 0;
    // Alternate the two nine times and keep the best of each against a shared machine's noise.
    const g = [];
    const b = [];
    for (let round = 0; round < 9; round++) {
      g.push(timePerCall(() => (sink += buildWaveformGeometry(env, 1200, 48).path.length)));
      b.push(timePerCall(() => (sink += barePass(env, 1200))));
    }
    const gm = Math.min(...g);
    const bm = Math.min(...b);
    console.log(`waveform geometry, ${buckets} buckets -> 1200 columns: ${(gm * 1000).toFixed(1)} us vs bare min/max pass ${(bm * 1000).toFixed(1)} us = ${(gm / bm).toFixed(2)}x (target <= 3x)${sink < 0 ? '' : ''}`);
  }
}

async function generateToListed() {
  const plugins = h.tmpDir('plugins');
  const state = h.tmpDir('ace-state');
  const tracks = h.tmpDir('tracks');
  st.installAce(plugins, state);
  const core = await h.startCore(vorel, { VOREL_PLUGINS_DIR: plugins, VOREL_TRACKS_DIR: tracks });
  const server = await h.startPageServer(pageDir, () => core);
  const browser = await h.launchBrowser(server.port);
  try {
    h.curlVerb(core, 'queue:pause');
    const ctx = await h.openPage(browser, server, { core });
    const page = ctx.page;
    await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Create' }).click({ timeout: 60000 });
    const view = page.getByRole('region', { name: 'Create' });
    const prompt = view.getByRole('textbox', { name: 'Prompt', exact: true });
    await prompt.waitFor();
    await page.waitForFunction(() => !document.querySelector('#create-prompt').disabled, null, { timeout: 60000 });
    await page.getByText('Paused', { exact: true }).waitFor();
    const clear = async () => {
      const snap = h.curlVerb(core, 'queue:snapshot');
      for (const e of snap.data.entries) h.curlVerb(core, 'queue:remove', [e.id]);
      await page.waitForFunction(() => !document.querySelector('[aria-label="Pending generations"]'), null, { timeout: 30000 });
    };
    const page_ = [];
    const bare = [];
    for (let i = 0; i < RUNS; i++) {
      const text = `bench take ${i}`;
      await prompt.fill(text);
      page_.push(await page.evaluate((t) => new Promise((resolve) => {
        const found = () => [...document.querySelectorAll('[aria-label="Pending generations"] > li p')].some((p) => p.textContent === t);
        const button = [...document.querySelectorAll('section[aria-label="Create"] button')].find((b) => /^(Generate|Add to queue)$/.test(b.textContent.trim()));
        const obs = new MutationObserver(() => {
          if (found()) {
            obs.disconnect();
            resolve(performance.now() - t0);
          }
        });
        obs.observe(document.body, { childList: true, subtree: true, characterData: true });
        const t0 = performance.now();
        button.click();
      }), text));
      await clear();
      bare.push(await page.evaluate((t) => new Promise((resolve) => {
        const core = window.__VOREL_CORE__;
        let off = null;
        const t0 = performance.now();
        off = window.vorel.queue.onSnapshot((s) => {
          if (s.entries.some((e) => e.request.prompt === t)) {
            off();
            resolve(performance.now() - t0);
          }
        });
        fetch(`${core.url}/v1/ipc/queue%3Aenqueue`, {
          method: 'POST', headers: { authorization: `Bearer ${core.token}`, 'content-type': 'application/json' },
          body: JSON.stringify([{ prompt: t, durationSec: 30, preset: 'turbo-validated' }]),
        });
      }), text + ' bare'));
      await clear();
    }
    const pm = median(page_);
    const bm = median(bare);
    console.log(`generate to listed (median of ${RUNS}): page ${pm.toFixed(1)} ms vs bare fetch to its queue:snapshot frame ${bm.toFixed(1)} ms; `
      + `difference ${(pm - bm).toFixed(1)} ms (target <= 16.7 ms)`);
    await ctx.context.close();
  } finally {
    await browser.close();
    server.server.close();
    core.stop();
    for (const d of [plugins, state, tracks]) fs.rmSync(d, { recursive: true, force: true });
  }
}

(async () => {
  await geometry();
  if (process.argv[4] !== '--geometry-only') await generateToListed();
})().catch((e) => {
  console.error(e.stack);
  process.exit(1);
});
