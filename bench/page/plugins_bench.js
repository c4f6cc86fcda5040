// The Plugins view shown, on the plugin install test build: a signed catalog
// of 100 plugins on nginx over TLS, 10 of them laid out as installed in the
// plugins folder, and the four built-in providers. From the click on Plugins
// in the rail to the last card in the page painted, median of 20 fresh
// contexts, beside a bare part in the same page and run that calls the same
// six verbs together and writes one plain row per catalog entry and provider.
// Target: at most 1.5x the bare median.
// Usage: node plugins_bench.js <plugin install test build> <built page folder>
'use strict';
const fs = require('fs');
const path = require('path');
const h = require('../../testing/page/harness');
const { startCatalog } = require('../../testing/page/catalog_fixture');

const [installHost, pageDir] = process.argv.slice(2);
const RUNS = 20;
const PLUGINS = 100;
const INSTALLED = 10;
const PROVIDERS = 4;
const { median } = require('./stats');
const id = (i) => `tq.bench.skin${String(i).padStart(3, '0')}`;
const name = (i) => `Bench skin ${String(i).padStart(3, '0')}`;
const skinBytes = (i) => Buffer.from(JSON.stringify({ id: id(i), name: name(i), version: '1.0.0', theme: 'dark', tokens: { 'wave.fg': '#00f' } }));

(async () => {
  const work = h.tmpDir('bench-plugins-view');
  const cat = await startCatalog(path.join(work, 'nginx'));
  const plugins = path.join(work, 'plugins');
  for (let i = 0; i < PLUGINS; i++) {
    const manifest = {
      name: name(i), id: id(i), version: '1.0.0', kind: 'skin', hostMinVersion: '0.0.1', capabilities: [], license: 'MIT',
      author: { name: 'Bench' }, assets: [cat.asset(`${i}-1.0.0`, 'skin.json', skinBytes(i))],
    };
    cat.add(manifest);
    if (i % (PLUGINS / INSTALLED) === 0) {
      // Laid out as an install leaves it: the version folder with its manifest and assets, and current.txt.
      const dir = path.join(plugins, id(i), '1.0.0');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify(manifest));
      fs.writeFileSync(path.join(dir, 'skin.json'), skinBytes(i));
      fs.writeFileSync(path.join(plugins, id(i), 'current.txt'), '1.0.0\n');
    }
  }
  const core = await h.startCore(installHost, { ...cat.env, VOREL_PLUGINS_DIR: plugins, VOREL_CATALOG_CACHE_DIR: path.join(work, 'cache') });
  const server = await h.startPageServer(pageDir, () => core);
  const browser = await h.launchBrowser(server.port);
  try {
    const verb = (channel) => h.curlVerb(core, channel);
    const entries = verb('catalog:list');
    if (!entries.ok) throw new Error('catalog:list: ' + JSON.stringify(entries));
    const installed = verb('plugins:list').data || [];
    if (installed.length !== INSTALLED) throw new Error(`plugins:list answers ${installed.length} plugins, not ${INSTALLED}`);
    const providers = (verb('processors:settings').data?.providers || []).length;
    if (providers !== PROVIDERS) throw new Error(`processors:settings lists ${providers} providers, not ${PROVIDERS}`);
    const cards = PLUGINS + PROVIDERS;

    const shown = [];
    const bare = [];
    const split = [];
    for (let run = 0; run < RUNS; run++) {
      const ctx = await h.openPage(browser, server, { core });
      const page = ctx.page;
      await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Plugins' }).waitFor();
      // Home's own calls settle first (it asks catalog:list too), so neither part shares the Core with them.
      await page.waitForLoadState('networkidle');
      // The bare part: the same six verbs together, one plain row per catalog entry and provider, then the paint.
      bare.push(await page.evaluate(async ({ url, token }) => {
        const call = (channel) => fetch(`${url}/v1/ipc/${encodeURIComponent(channel)}`, {
          method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: '[]',
        }).then((r) => r.json());
        const t0 = performance.now();
        const [, catalog, , , settings] = await Promise.all(['app:getInfo', 'catalog:list', 'plugins:list', 'plugins:health',
          'processors:settings', 'plugins:install-queue'].map(call));
        if (!catalog.ok) throw new Error("catalog:list: " + JSON.stringify(catalog));
        const doc = catalog.data;
        const list = Array.isArray(doc) ? doc : doc.plugins;
        const ul = document.createElement('ul');
        for (const n of [...list.map((e) => (e.manifest || e).name), ...settings.data.providers.map((p) => p.name)]) {
          const li = document.createElement('li');
          li.textContent = n;
          ul.appendChild(li);
        }
        // Over the view, as a bare page shows its rows: painted, not laid out below the window.
        ul.style.cssText = 'position: fixed; inset: 0; margin: 0; overflow: auto; z-index: 100; background: var(--app-bg)';
        document.body.appendChild(ul);
        await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
        const t = performance.now() - t0;
        const rows = ul.children.length;
        ul.remove();
        return { t, rows };
      }, { url: core.url, token: core.token }).then((r) => {
        if (r.rows !== cards) throw new Error(`the bare part wrote ${r.rows} rows, not ${cards}`);
        return r.t;
      }));
      // The renderer's own time counters around the page part: script, style and layout.
      const cdp = await ctx.context.newCDPSession(page);
      await cdp.send('Performance.enable');
      const counters = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
      const before = await counters();
      // The page: click Plugins in the rail, wait for the last card and its paint.
      shown.push(await page.evaluate(async (want) => {
        const button = [...document.querySelectorAll('nav button')].find((b) => b.textContent.trim() === 'Plugins');
        const t0 = performance.now();
        button.click();
        // Seen the moment the last card lands (the bare part writes its rows in one go); both then wait for the paint.
        await new Promise((res) => {
          const done = () => document.querySelectorAll('main article.card').length >= want;
          if (done()) return res();
          const watch = new MutationObserver(() => {
            if (done()) {
              watch.disconnect();
              res();
            }
          });
          watch.observe(document.querySelector('main'), { childList: true, subtree: true });
        });
        const landed = performance.now() - t0;
        await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
        const total = performance.now() - t0;
        // Where the time goes: the verbs the click sent, when the last answered, and the calls after it.
        const calls = performance.getEntriesByType('resource').filter((e) => e.name.includes('/v1/ipc/') && e.startTime >= t0);
        const firstSent = Math.min(...calls.map((e) => e.startTime)) - t0;
        const lastAnswer = Math.max(...calls.map((e) => e.responseEnd)) - t0;
        return { total, landed, firstSent, lastAnswer, channels: calls.map((e) => decodeURIComponent(e.name.slice(e.name.lastIndexOf('/') + 1))) };
      }, cards).then((r) => {
        split.push(r);
        return r.total;
      }));
      const after = await counters();
      const ms = (k) => (after[k] - before[k]) * 1000;
      split[run].script = ms('ScriptDuration');
      split[run].style = ms('RecalcStyleDuration');
      split[run].layout = ms('LayoutDuration');
      if (ctx.problems.length) throw new Error('page problems: ' + ctx.problems.join('; '));
      console.log(`run ${run + 1}: shown to the last card ${shown[run].toFixed(1)} ms (first verb sent at ${split[run].firstSent.toFixed(1)} ms, `
        + `last answer at ${split[run].lastAnswer.toFixed(1)} ms, last card in the page at ${split[run].landed.toFixed(1)} ms; script ${split[run].script.toFixed(1)}, style ${split[run].style.toFixed(1)}, layout ${split[run].layout.toFixed(1)} ms; ${split[run].channels.length} calls: ${split[run].channels.join(' ')}), bare ${bare[run].toFixed(1)} ms`);
      await ctx.context.close();
    }
    console.log(`the page's split, median of ${RUNS}: first verb sent ${median(split.map((x) => x.firstSent)).toFixed(1)} ms after the click, `
      + `last answer ${median(split.map((x) => x.lastAnswer)).toFixed(1)} ms, last card in the page ${median(split.map((x) => x.landed)).toFixed(1)} ms, painted ${median(shown).toFixed(1)} ms; `
      + `renderer time in script ${median(split.map((x) => x.script)).toFixed(1)} ms, style ${median(split.map((x) => x.style)).toFixed(1)} ms, layout ${median(split.map((x) => x.layout)).toFixed(1)} ms`);
    const s = median(shown);
    const b = median(bare);
    console.log(`Plugins view shown (${PLUGINS} catalog plugins, ${INSTALLED} installed, ${PROVIDERS} providers; ${cards} cards), median of ${RUNS}: `
      + `page ${s.toFixed(1)} ms vs bare six verbs and plain rows ${b.toFixed(1)} ms = ${(s / b).toFixed(2)}x (target <= 1.5x): ${s <= 1.5 * b ? 'met' : 'missed'}`);
  } finally {
    await browser.close();
    core.stop();
    cat.stop();
    server.server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
