// Figures of the Styles view and the Training view, each beside a bare page in
// the same browser and run:
// 1. Styles filtering: 300 installed styles (small valid files imported through
//    the adapters test build) and 500 community trainings (answered at the
//    page's bridge: the signed index needs the adapters issue's TLS server);
//    from a keystroke in "Search styles" to the next paint with every section
//    updated, median of 20, beside a bare page filtering the same 800 names
//    with one loop into plain rows. Target: at most 2x.
// 2. Training progress: the trainer stand-in with long stages and the job poll
//    at 50 ms, so `training:progress` comes about 20 times a second; from a
//    frame's arrival at the page's socket to its percent in the stage's bar
//    and the next paint, p95, beside a bare writer in the same page and run
//    (a listener on the same socket, ahead of the page's own, writing the
//    percent into a plain element). Target: at most the bare p95 + 16.7 ms.
// Usage: node styles_bench.js <adapters test build> <training test build> <built page folder> <trainer stand-in>
'use strict';
const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const h = require('../../testing/page/harness');

const [adaptersBuild, trainingBuild, pageDir, trainer] = process.argv.slice(2);
const STYLES = Number(process.env.BENCH_STYLES || 300);
const TRAININGS = 500;
const KEYS = 20;
const WORDS = ['dusk', 'tide', 'ember', 'glass', 'moss'];
const { median, p95 } = require('./stats');

function safetensors(file, tag) {
  const data = crypto.createHash('sha256').update(tag).digest();
  const header = Buffer.from(JSON.stringify({ w: { dtype: 'U8', shape: [data.length], data_offsets: [0, data.length] } }));
  const len = Buffer.alloc(8);
  len.writeBigUInt64LE(BigInt(header.length));
  fs.writeFileSync(file, Buffer.concat([len, header, data]));
}

const styleName = (i) => `Style ${i} ${WORDS[i % WORDS.length]}`;
const trainingEntry = (i) => ({
  id: `tr-${String(i).padStart(16, '0')}`, name: `training-${i}-${WORDS[(i + 2) % WORDS.length]}`,
  categories: i % 3 === 0 ? ['texture'] : i % 3 === 1 ? ['groove'] : [], tags: [`tag${i % 7}`], bytes: 1048576 + i,
  downloadCount: i, updatedAt: `2026-01-${String(1 + (i % 28)).padStart(2, '0')}T00:00:00Z`, yours: i % 10 === 0,
});
const QUERIES = Array.from({ length: KEYS }, (_, k) => ['1', '12', '', 'ember', 'em', '', 'tag3', '2', '29', ''][k % 10]);

async function stylesFiltering(browser, server, core, work) {
  for (let i = 0; i < STYLES; i++) {
    const f = path.join(work, `s${i}.safetensors`);
    safetensors(f, `style ${i}`);
    const r = h.curlVerb(core, 'test:adapters-import', [f, { displayName: styleName(i), sourceUrl: '', claimedLicense: '', terms: '', claimedBaseModel: '' }, true]);
    if (!r.ok) throw new Error('import failed: ' + JSON.stringify(r));
  }
  const entries = Array.from({ length: TRAININGS }, (_, i) => trainingEntry(i));
  const ctx = await h.openPage(browser, server, { core });
  const page = ctx.page;
  await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Styles' }).waitFor();
  await page.evaluate((list) => {
    window.vorel.styles.index = async () => ({ ok: true, data: { entries: list, fetchedAt: 'now', fromCache: false } });
  }, entries);
  await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Styles' }).click();
  await page.waitForFunction(({ s, t }) =>
    document.querySelectorAll('[aria-label="Installed styles"]:not([hidden]) > [role="listitem"]:not([hidden])').length === s &&
    document.querySelectorAll('[aria-label="Community trainings"]:not([hidden]) > [role="listitem"]:not([hidden])').length === t, { s: STYLES, t: TRAININGS }, { timeout: 60000 });
  const expected = (q) => {
    const t = q.trim().toLowerCase();
    const has = (x) => x.toLowerCase().includes(t);
    return {
      styles: Array.from({ length: STYLES }, (_, i) => styleName(i)).filter((n) => t === '' || has(n)).length,
      trainings: entries.filter((e) => t === '' || has(e.name) || e.tags.some(has) || e.categories.some(has)).length,
    };
  };
  const pageTimes = [];
  for (const q of QUERIES) {
    pageTimes.push(await page.evaluate(async ({ q, want }) => {
      const input = document.querySelector('input[aria-label="Search styles"]');
      const counts = () => ({
        styles: document.querySelectorAll('[aria-label="Installed styles"]:not([hidden]) > [role="listitem"]:not([hidden])').length,
        trainings: document.querySelectorAll('[aria-label="Community trainings"]:not([hidden]) > [role="listitem"]:not([hidden])').length,
      });
      const t0 = performance.now();
      input.value = q;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((res) => {
        const poll = () => {
          const c = counts();
          return c.styles === want.styles && c.trainings === want.trainings ? res() : requestAnimationFrame(poll);
        };
        poll();
      });
      await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
      return performance.now() - t0;
    }, { q, want: expected(q) }));
  }
  await ctx.context.close();

  // The bare page: the same 800 names, one loop into plain rows.
  const bare = await browser.newPage();
  const names = [...Array.from({ length: STYLES }, (_, i) => styleName(i)), ...entries.map((e) => e.name)];
  await bare.setContent('<input id="q"><ul id="rows"></ul>');
  const bareTimes = [];
  for (const q of QUERIES) {
    bareTimes.push(await bare.evaluate(async ({ q, names }) => {
      const t0 = performance.now();
      const ul = document.getElementById('rows');
      ul.textContent = '';
      const t = q.trim().toLowerCase();
      for (const n of names) {
        if (t !== '' && !n.toLowerCase().includes(t)) continue;
        const li = document.createElement('li');
        li.textContent = n;
        ul.appendChild(li);
      }
      await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
      return performance.now() - t0;
    }, { q, names }));
  }
  await bare.close();
  const m = median(pageTimes);
  const b = median(bareTimes);
  console.log(`Styles filtering (${STYLES} installed + ${TRAININGS} trainings), keystroke to paint, median of ${KEYS}: page ${m.toFixed(1)} ms vs bare ${b.toFixed(1)} ms = ${(m / b).toFixed(2)}x (target <= 2x)`);
}

// Timestamps each training:progress frame as it reaches a page's socket.
const TAP = () => {
  window.__frames = [];
  const Native = window.WebSocket;
  window.WebSocket = function (url, protocols) {
    const ws = new Native(url, protocols);
    ws.addEventListener('message', (ev) => {
      const at = performance.now();
      try {
        const f = JSON.parse(ev.data);
        if (f.channel === 'training:progress') {
          window.__frames.push({ at, percent: f.payload.percent, stage: f.payload.stage });
          window.__bareWrite?.(f.payload.percent);
        }
      } catch (e) { /* not a frame */ }
    });
    return ws;
  };
  window.WebSocket.prototype = Native.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
};

// Records each change of a watched element (a stage bar's value, the bare
// element's text) and the paint after it.
const WATCH = (selectors) => {
  window.__shown = { page: [], bare: [] };
  new MutationObserver((records) => {
    const at = performance.now();
    const changed = [];
    for (const r of records) {
      const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      for (const [which, selector] of Object.entries(selectors)) {
        if (el && el.matches(selector)) {
          changed.push({ which, label: el.getAttribute('aria-label') || '', value: Number(el.getAttribute('aria-valuenow') ?? el.textContent) });
        }
      }
    }
    if (changed.length) {
      requestAnimationFrame(() => {
        const painted = performance.now();
        for (const c of changed) window.__shown[c.which].push({ ...c, at, painted });
      });
    }
  }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-valuenow'], characterData: true });
};

const STAGE_TEXT = { scan: 'Reading songs', stems: 'Extracting stems', tag: 'Tagging structure and BPM', dataset: 'Building datasets',
  'train-texture': 'Training Texture', 'train-groove': 'Training Groove', export: 'Exporting the style' };

// For each frame, the first shown change of its percent (and stage, for the page's bars) after it arrived.
function latencies(frames, shown, byStage) {
  const out = [];
  for (const f of frames) {
    const s = shown.find((x) => x.value === Math.round(f.percent) && x.at >= f.at && (!byStage || x.label === STAGE_TEXT[f.stage]));
    if (s) out.push(s.painted - f.at);
  }
  return out;
}

async function trainingProgress(browser, server, work) {
  const PACK = 'tq.vorel.training.acestep';
  const plugins = path.join(work, 'plugins');
  const dir = path.join(plugins, PACK, '1.0.0');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(trainer, path.join(dir, 'trainer_standin.py'));
  fs.chmodSync(path.join(dir, 'trainer_standin.py'), 0o755);
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({
    id: PACK, name: 'Bench Trainer', version: '1.0.0', kind: 'training', hostMinVersion: '0.0.1', capabilities: [], assets: [],
    license: 'MIT', author: { name: 't' }, executable: { bin: 'trainer_standin.py', args: ['--stage-ms', '6000'] },
  }));
  fs.writeFileSync(path.join(plugins, PACK, 'current.txt'), '1.0.0\n');
  const songs = path.join(work, 'songs');
  fs.mkdirSync(songs);
  execFileSync('sox', ['-q', '-n', '-r', '44100', '-c', '2', '-b', '16', path.join(songs, 'one.wav'), 'synth', '1', 'sine', '220']);
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'nvidia-smi'), '#!/bin/sh\ncase "$*" in\n  *memory.total,memory.used*) echo "12288, 1200" ;;\n  *) echo "Bench GPU, 12288" ;;\nesac\n');
  fs.chmodSync(path.join(bin, 'nvidia-smi'), 0o755);
  const core = await h.startCore(trainingBuild, {
    PATH: `${bin}:${process.env.PATH}`, VOREL_PLUGINS_DIR: plugins, VOREL_TEST_TRAINING_POLL_MS: '50',
  });
  server.setCore(core);
  try {
    const ctx = await h.openPage(browser, server, { core, scripted: TAP });
    const page = ctx.page;
    await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Training' }).click({ timeout: 30000 });
    await page.evaluate(WATCH, { page: 'progress[aria-valuenow]', bare: '#bare-pct' });
    // The bare reference in the same page and run: a plain element written
    // straight from the same socket's frames, ahead of the page's own handler.
    await page.evaluate(() => {
      const p = document.createElement('p');
      p.id = 'bare-pct';
      p.style.cssText = 'position:fixed;bottom:0;right:0;margin:0';
      document.body.appendChild(p);
      window.__bareWrite = (percent) => (p.textContent = String(Math.round(percent)));
    });
    const reserved = h.curlVerb(core, 'training:reserveName', ['bench-style', ['texture']]).data;
    const scanned = h.curlVerb(core, 'test:training-scan', [songs]).data;
    const started = h.curlVerb(core, 'training:start', [{
      folderToken: scanned.folderToken, name: 'bench-style', trainingId: reserved.trainingId, version: 1, categories: ['texture'],
      publicUploadAcknowledged: false, rightsAttested: true,
    }]);
    if (!started.ok) throw new Error('start failed: ' + JSON.stringify(started));
    await page.waitForTimeout(12000);
    h.curlVerb(core, 'training:cancel', [started.data.id]);
    const a = await page.evaluate(() => ({ frames: window.__frames, shown: window.__shown }));
    // Only frames that change what is shown count: a repeated percent paints nothing new.
    const changing = a.frames.filter((f, i) => i === 0 || Math.round(f.percent) !== Math.round(a.frames[i - 1].percent) || f.stage !== a.frames[i - 1].stage);
    const pageLat = latencies(changing, a.shown.page, true);
    const bareLat = latencies(changing, a.shown.bare, false);
    const seconds = a.frames.length ? (a.frames[a.frames.length - 1].at - a.frames[0].at) / 1000 : 0;
    console.log(`training:progress frames: ${a.frames.length} in ${seconds.toFixed(1)} s (${(a.frames.length / Math.max(seconds, 0.001)).toFixed(1)}/s); ${changing.length} change the shown percent; matched page ${pageLat.length}, bare ${bareLat.length}`);
    const pp = p95(pageLat);
    const bp = p95(bareLat);
    console.log(`Training progress, frame to painted percent, p95: page ${pp.toFixed(1)} ms vs bare ${bp.toFixed(1)} ms; page - bare = ${(pp - bp).toFixed(1)} ms (target <= 16.7 ms)`);
    await ctx.context.close();
  } finally {
    core.stop();
  }
}

(async () => {
  const work = h.tmpDir('styles-bench');
  const tracks = path.join(work, 'tracks');
  fs.mkdirSync(tracks);
  let current = null;
  const server = await h.startPageServer(pageDir, () => current);
  server.setCore = (c) => (current = c);
  const browser = await h.launchBrowser(server.port);
  try {
    const core = await h.startCore(adaptersBuild, { VOREL_TRACKS_DIR: tracks });
    current = core;
    try {
      await stylesFiltering(browser, server, core, work);
    } finally {
      core.stop();
    }
    await trainingProgress(browser, server, work);
  } finally {
    await browser.close();
    server.server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
