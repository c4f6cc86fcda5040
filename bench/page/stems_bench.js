// Stems start in the track details: a six-stem set of 3-minute stems (the
// separator stand-in with six roles over a sox-made 3-minute WAV).
// 1. From the click on "Play stems" to every stem element's `playing` event,
//    median of 20, beside a bare page part that loads six audio elements on
//    the same media addresses to `canplaythrough` and plays them together.
//    Target: at most the bare median plus one display frame (16.7 ms).
// 2. The largest drift of any stem from the first over 30 s of playback.
// 3. The frame callbacks' script time per frame while the stems play (p95).
// Usage: node stems_bench.js <vorel program> <built page folder>
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const h = require('../../testing/page/harness');

const [vorel, pageDir] = process.argv.slice(2);
const RUNS = 20;
const { median, p95 } = require('./stats');

(async () => {
  const plugins = h.tmpDir('bench-plugins');
  const tracks = h.tmpDir('bench-tracks');
  const dir = path.join(plugins, 'tq.bench.stems', '1.0.0');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(h.TOP, 'testing/standins/stem_separator_standin.py'), path.join(dir, 'stem_separator_standin.py'));
  fs.chmodSync(path.join(dir, 'stem_separator_standin.py'), 0o755);
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({
    id: 'tq.bench.stems', name: 'Bench Separator', version: '1.0.0', kind: 'processor', hostMinVersion: '0.0.1',
    capabilities: ['stem-split'], assets: [], license: 'MIT', author: { name: 't' },
    executable: { bin: 'stem_separator_standin.py', args: ['--model', 'htdemucs_6s', '--stems', 'vocals,drums,bass,other,guitar,piano'] },
  }));
  fs.writeFileSync(path.join(plugins, 'tq.bench.stems', 'current.txt'), '1.0.0\n');
  execFileSync('sox', ['-q', '-n', '-r', '44100', '-c', '2', '-b', '16', path.join(tracks, 'longsong.wav'), 'synth', '180',
    'sine', '110', 'sine', '440', 'sine', '1000', 'sine', '2500', 'sine', '6000', 'gain', '-12']);
  const core = await h.startCore(vorel, { VOREL_PLUGINS_DIR: plugins, VOREL_TRACKS_DIR: tracks });
  const wait = async (what, fn, ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      try { if (fn()) return; } catch (e) { /* not yet */ }
      await new Promise((r) => setTimeout(r, 250));
    }
    throw new Error('timed out: ' + what);
  };
  const server = await h.startPageServer(pageDir, () => core);
  const browser = await h.launchBrowser(server.port);
  try {
    await wait('the import', () => (h.curlVerb(core, 'library:list').data || []).length === 1, 60000);
    await wait('the separator', () => h.curlVerb(core, 'stems:snapshot').data.providers[0].ready, 60000);
    const track = h.curlVerb(core, 'library:list').data[0];
    h.curlVerb(core, 'stems:split', [track.id]);
    await wait('the split', () => h.curlVerb(core, 'stems:track', [track.id]).data.sets.length === 1, 600000);
    const set = h.curlVerb(core, 'stems:track', [track.id]).data.sets[0];
    if (set.stems.length !== 6) throw new Error('expected six stems');

    const ctx = await h.openPage(browser, server, { core });
    const page = ctx.page;
    await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Library' }).click();
    await page.getByRole('button', { name: `Show details for ${track.name}` }).click();
    const play = page.getByRole('button', { name: 'Play stems' });
    await play.waitFor({ timeout: 60000 });
    await page.waitForFunction(() => !document.querySelector('button[aria-label="Play stems"]').disabled, null, { timeout: 120000 });

    const starts = [];
    for (let i = 0; i < RUNS; i++) {
      starts.push(await page.evaluate(() => new Promise((resolve) => {
        const els = [...document.querySelectorAll('audio.stem-audio')];
        let n = 0;
        let t0 = 0;
        els.forEach((e) => e.addEventListener('playing', () => { if (++n === els.length) resolve(performance.now() - t0); }, { once: true }));
        t0 = performance.now();
        document.querySelector('button[aria-label="Play stems"]').click();
      })));
      await page.evaluate(() => document.querySelector('button[aria-label="Pause stems"]').click());
      await page.waitForFunction(() => [...document.querySelectorAll('audio.stem-audio')].every((a) => a.paused));
    }

    // Drift and the frame callbacks' time over 30 s of playback.
    const run30 = await page.evaluate(() => new Promise((resolve) => {
      const native = window.requestAnimationFrame.bind(window);
      const times = [];
      window.requestAnimationFrame = (cb) => native((t) => {
        const a = performance.now();
        cb(t);
        times.push(performance.now() - a);
      });
      const els = [...document.querySelectorAll('audio.stem-audio')];
      let drift = 0;
      const start = performance.now();
      const sample = () => {
        const t = els[0].currentTime;
        for (const e of els.slice(1)) drift = Math.max(drift, Math.abs(e.currentTime - t));
        if (performance.now() - start < 30000) native(sample);
        else {
          window.requestAnimationFrame = native;
          document.querySelector('button[aria-label="Pause stems"]').click();
          resolve({ drift, times });
        }
      };
      document.querySelector('button[aria-label="Play stems"]').click();
      native(sample);
    }));

    // The bare part: six elements on the same addresses, loaded, played together.
    const urls = await page.evaluate(() => [...document.querySelectorAll('audio.stem-audio')].map((a) => a.currentSrc));
    await page.getByRole('button', { name: 'Close track details' }).last().click();
    const bare = [];
    for (let i = 0; i < RUNS; i++) {
      bare.push(await page.evaluate((list) => new Promise((resolve) => {
        const els = list.map((u) => Object.assign(document.createElement('audio'), { preload: 'auto', src: u }));
        let ready = 0;
        els.forEach((e) => e.addEventListener('canplaythrough', () => {
          if (++ready !== els.length) return;
          let n = 0;
          let t0 = 0;
          els.forEach((x) => x.addEventListener('playing', () => {
            if (++n === els.length) {
              const d = performance.now() - t0;
              els.forEach((y) => { y.pause(); y.removeAttribute('src'); y.load(); });
              resolve(d);
            }
          }, { once: true }));
          t0 = performance.now();
          els.forEach((x) => x.play());
        }, { once: true }));
      }), urls));
    }
    const s = median(starts);
    const b = median(bare);
    console.log(`stems start: click to every stem playing, median of ${RUNS}: ${s.toFixed(1)} ms; bare six elements: ${b.toFixed(1)} ms; target <= ${(b + 16.7).toFixed(1)} ms: ${s <= b + 16.7 ? 'met' : 'missed'}`);
    console.log(`largest drift from the first stem over 30 s: ${(run30.drift * 1000).toFixed(1)} ms`);
    console.log(`frame callbacks' script time per frame while playing, p95: ${p95(run30.times).toFixed(3)} ms (${run30.times.length} frames)`);
  } finally {
    await browser.close();
    core.stop();
    server.server.close();
    for (const d of [plugins, tracks]) fs.rmSync(d, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
