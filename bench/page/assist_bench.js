// Figures of the Cloud providers registry and the Create assist dialog, each
// beside its reference in the same browser and run:
// 1. registry search: 600 models cached from the assist provider stand-in
//    (--models-file, refreshed); from a keystroke in "Search models" to the
//    next paint of the filtered list, median of 20, beside a bare page that
//    filters the same 600 objects with one loop into plain rows. Target: at
//    most 2x.
// 2. assist ready: the local model configured on the stand-in; from the
//    click on "Song idea" to "Review" enabled (and painted), median of 20,
//    beside a bare fetch of text-assist:options from the same page. Target:
//    at most the bare median plus two display frames (33 ms).
// Run under testing/storage/with_keyring.sh (the OpenRouter key is stored).
// Usage: node assist_bench.js <vorel program> <built page folder>
'use strict';
const fs = require('fs');
const path = require('path');
const h = require('../../testing/page/harness');
const st = require('../../testing/page/standins');
const ap = require('../../testing/page/assist_peers');

const [vorel, pageDir] = process.argv.slice(2);
const RUNS = 20;
const N = 600;
const KEY = 'sk-or-BENCH-0001';
const { median } = require('./stats');

// 500 OpenRouter text models (the most one refresh keeps) and 100 ImageRouter ones.
function models(file) {
  const openrouter = Array.from({ length: 500 }, (_, i) => ({
    id: `vendor${i % 12}/model-${i}`, name: `Model ${i} ${['chat', 'instruct', 'vision', 'mini'][i % 4]}`,
    context_length: 4096 * (1 + (i % 8)),
    architecture: { input_modalities: ['text'], output_modalities: ['text'] },
    pricing: { prompt: String((i % 7) / 1e6), completion: String((i % 5) / 1e6) },
    top_provider: { max_completion_tokens: 2048 }, supported_parameters: ['max_tokens', 'temperature'],
  }));
  const imagerouter = Array.from({ length: N - 500 }, (_, i) => ({
    id: `painter${i % 5}/model-${500 + i}`, architecture: { input_modalities: ['text'], output_modalities: ['image'] },
    pricing: { min: 0.01, average: 0.02 + i / 1000, max: 0.05 }, parameters: { size: ['1024x1024'] },
  }));
  fs.writeFileSync(file, JSON.stringify({ openrouter, imagerouter, local: [{ id: 'llama3' }, { id: 'qwen2' }] }));
}

// One keystroke: the query set, the input event sent, until the shown count
// changes (seen by a mutation observer), then the next frame.
const KEYSTROKE = ({ selector, rows, q }) => new Promise((resolve) => {
  const input = document.querySelector(selector);
  const count = () => document.querySelectorAll(rows).length;
  const before = count();
  let t0 = 0;
  let finished = false;
  const check = () => {
    if (finished || count() === before) return;
    finished = true;
    seen.disconnect();
    requestAnimationFrame(() => resolve(performance.now() - t0));
  };
  const seen = new MutationObserver(check);
  seen.observe(document.body, { subtree: true, childList: true });
  t0 = performance.now();
  input.value = q;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  check();
});

(async () => {
  const work = h.tmpDir('bench-assist');
  const plugins = path.join(work, 'plugins');
  st.installEngineV2(plugins, work);
  ap.installCloudPlugin(plugins, 'openrouter');
  ap.installCloudPlugin(plugins, 'imagerouter');
  models(path.join(work, 'models.json'));
  fs.mkdirSync(path.join(work, 'standin'));
  const standin = await ap.startAssistStandin(path.join(work, 'standin'), ['--key', KEY, '--models-file', path.join(work, 'models.json')]);
  const core = await h.startCore(vorel, { VOREL_PLUGINS_DIR: plugins, VOREL_TRACKS_DIR: path.join(work, 'tracks'), ...ap.coreEnv(standin) });
  const server = await h.startPageServer(pageDir, () => core);
  const browser = await h.launchBrowser(server.port);
  try {
    ap.readyOpenRouter(core, KEY);
    ap.readyLocal(core, standin);
    for (const [verb, args] of [['cloud-providers:set-enabled', ['imagerouter', true]], ['cloud-providers:acknowledge-consent', ['imagerouter']],
      ['cloud-providers:save-key', ['imagerouter', KEY]], ['cloud-providers:refresh-models', ['imagerouter']]]) {
      const r = h.curlVerb(core, verb, args);
      if (!r.ok) throw new Error(`${verb}: ${r.error}`);
    }
    const cached = h.curlVerb(core, 'cloud-providers:snapshot').data.models;
    if (cached.length !== N) throw new Error(`only ${cached.length} models cached`);

    // ---- 1. Registry search.
    const ctx = await h.openPage(browser, server, { core });
    const { page } = ctx;
    await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /^Cloud providers/ }).click();
    await page.getByRole('searchbox', { name: 'Search models' }).waitFor();
    await page.locator('li:has(code)').first().waitFor();
    const queries = (k) => (k % 2 ? '' : `model ${k}`);
    const pageTimes = [];
    for (let k = 0; k < RUNS; k++) {
      pageTimes.push(await page.evaluate(KEYSTROKE, { selector: 'input[type="search"]', rows: 'li:has(code)', q: queries(k) }));
    }
    // The bare reference in the same page: the same objects, one loop, plain rows.
    const bareTimes = await page.evaluate(async ({ list, runs, KEYSTROKE_SRC }) => {
      const keystroke = eval(KEYSTROKE_SRC);
      const box = document.createElement('div');
      box.innerHTML = '<input id="bare-search"><ul id="bare-list"></ul>';
      document.body.appendChild(box);
      const ul = box.querySelector('#bare-list');
      const input = box.querySelector('#bare-search');
      const render = () => {
        const q = input.value.trim().toLowerCase();
        const frag = document.createDocumentFragment();
        for (const m of list) {
          if (q && !`${m.name} ${m.id}`.toLowerCase().includes(q)) continue;
          const li = document.createElement('li');
          li.className = 'bare';
          li.textContent = `${m.name} ${m.id}`;
          frag.appendChild(li);
        }
        ul.replaceChildren(frag);
      };
      input.addEventListener('input', render);
      render();
      const times = [];
      for (let k = 0; k < runs; k++) times.push(await keystroke({ selector: '#bare-search', rows: 'li.bare', q: k % 2 ? '' : `model ${k}` }));
      box.remove();
      return times;
    }, { list: cached, runs: RUNS, KEYSTROKE_SRC: KEYSTROKE.toString() });
    const rp = median(pageTimes);
    const rb = median(bareTimes);
    console.log(`registry search over ${cached.length} models, keystroke to painted list, median of ${RUNS}: page ${rp.toFixed(1)} ms vs bare loop ${rb.toFixed(1)} ms = ${(rp / rb).toFixed(2)}x (target <= 2x)`);
    await ctx.context.close();

    // ---- 2. Assist ready.
    const ctx2 = await h.openPage(browser, server, { core });
    const p2 = ctx2.page;
    const create = p2.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Create' });
    const end = Date.now() + 60000;
    while (await create.isDisabled()) {
      if (Date.now() > end) throw new Error('Create stayed disabled');
      await new Promise((r) => setTimeout(r, 100));
    }
    await create.click();
    await p2.getByRole('button', { name: 'Song idea' }).waitFor();
    const ready = [];
    const bare = [];
    for (let run = 0; run < RUNS; run++) {
      bare.push(await p2.evaluate(async ({ url, token }) => {
        const t0 = performance.now();
        const r = await fetch(`${url}/v1/ipc/text-assist%3Aoptions`, { method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: '["song-ideas"]' });
        await r.json();
        return performance.now() - t0;
      }, { url: core.url, token: core.token }));
      ready.push(await p2.evaluate(() => new Promise((resolve) => {
        const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Song idea');
        const t0 = performance.now();
        button.click();
        // Seen as soon as the DOM says so, then the next frame.
        const review = () => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === 'Review');
        const seen = new MutationObserver(() => {
          const b = review();
          if (b && !b.disabled) {
            seen.disconnect();
            requestAnimationFrame(() => resolve(performance.now() - t0));
          }
        });
        seen.observe(document.body, { subtree: true, childList: true, attributes: true });
      })));
      await p2.keyboard.press('Escape');
      await p2.getByRole('dialog').waitFor({ state: 'detached' });
    }
    const am = median(ready);
    const bm = median(bare);
    console.log(`assist ready, click on "Song idea" to "Review" enabled, median of ${RUNS}: page ${am.toFixed(1)} ms vs bare text-assist:options fetch ${bm.toFixed(1)} ms; difference ${(am - bm).toFixed(1)} ms (target <= 33 ms)`);
    await ctx2.context.close();
  } finally {
    await browser.close();
    core.stop();
    standin.stop();
    server.server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
