// Figures of the Library view with 10,000 tracks (a library document written
// in its stored form; listing needs no audio files), each beside its
// reference in the same browser and run:
// 1. scrolling: the view body scrolled from top to bottom by script, 120 px
//    per animation frame, p95 of the intervals between frames, beside a plain
//    static list of the same 10,000 names. Target: at most 1.1x.
// 2. shown to first rows: from the click on Library to the first track row
//    painted (fresh page each run, median of 5), beside a bare fetch of
//    library:list with the same token writing the names as plain rows in the
//    same page. Target: at most 2x.
// 3. a search keystroke to the updated list (median of 10), reported alone.
// Usage: node library_bench.js <vorel program> <built page folder>
'use strict';
const fs = require('fs');
const path = require('path');
const h = require('../../testing/page/harness');
const { writeLibraryDocument, trackName } = require('../../testing/page/library_fixture');

const [vorel, pageDir] = process.argv.slice(2);
const N = 10000;
const RUNS = 5;
const { median, p95 } = require('./stats');

// Scrolls an element to its end at 120 px per frame; answers the frame intervals.
const SCROLL = (selector) => new Promise((resolve) => {
  const el = selector ? document.querySelector(selector) : document.scrollingElement;
  el.scrollTop = 0;
  const gaps = [];
  let last = null;
  const step = (t) => {
    if (last !== null) gaps.push(t - last);
    last = t;
    if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) return resolve(gaps);
    el.scrollTop += 120;
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
});

(async () => {
  const tracks = h.tmpDir('bench-tracks');
  writeLibraryDocument(tracks, N);
  const core = await h.startCore(vorel, { VOREL_TRACKS_DIR: tracks });
  const server = await h.startPageServer(pageDir, () => core);
  const browser = await h.launchBrowser(server.port);
  try {
    const answer = await fetch(`${core.url}/v1/ipc/library%3Alist`, { method: 'POST', headers: { authorization: `Bearer ${core.token}`, 'content-type': 'application/json' }, body: '[]' });
    const listed = (await answer.json()).data.length;
    if (listed !== N) throw new Error(`the Core lists ${listed} tracks, not ${N}`);

    const shown = [];
    const bare = [];
    let keystroke = [];
    let scroll = null;
    for (let run = 0; run < RUNS; run++) {
      const ctx = await h.openPage(browser, server, { core });
      const page = ctx.page;
      await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Home' }).waitFor();
      // The bare reference in this page: fetch the list, write plain rows, wait for the paint.
      bare.push(await page.evaluate(async ({ url, token }) => {
        const t0 = performance.now();
        const r = await fetch(`${url}/v1/ipc/library%3Alist`, { method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: '[]' });
        const names = (await r.json()).data.map((t) => t.name);
        const ul = document.createElement('ul');
        for (const n of names) {
          const li = document.createElement('li');
          li.textContent = n;
          ul.appendChild(li);
        }
        document.body.appendChild(ul);
        await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
        const t = performance.now() - t0;
        ul.remove();
        return t;
      }, { url: core.url, token: core.token }));
      // The page: click Library, wait for the first row and its paint.
      shown.push(await page.evaluate(async () => {
        const button = [...document.querySelectorAll('nav button')].find((b) => b.textContent.trim() === 'Library');
        const t0 = performance.now();
        button.click();
        await new Promise((res) => {
          const poll = () => (document.querySelector('ul[aria-label="Tracks"] > li') ? res() : requestAnimationFrame(poll));
          poll();
        });
        await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
        return performance.now() - t0;
      }));
      console.log(`run ${run + 1}: shown to first rows ${shown[run].toFixed(0)} ms, bare ${bare[run].toFixed(0)} ms`);
      if (run === 0) {
        // Search keystrokes: set the query, wait until the shown count changes and paints.
        for (let k = 0; k < 10; k++) {
          keystroke.push(await page.evaluate(async (q) => {
            const input = document.querySelector('input[type="search"]');
            // The rows are windowed, so the "<n> shown" count tells the updated list.
            const count = () => document.querySelector('.pane-head .count')?.textContent;
            const before = count();
            const t0 = performance.now();
            input.value = q;
            input.dispatchEvent(new Event('input', { bubbles: true }));
            await new Promise((res) => {
              const poll = () => (count() !== before ? res() : requestAnimationFrame(poll));
              poll();
            });
            await new Promise((res) => requestAnimationFrame(res));
            return performance.now() - t0;
          }, k % 2 ? '' : 'ember'));
        }
        console.log(`search keystroke to the updated list, median of ${keystroke.length}: ${median(keystroke).toFixed(0)} ms`);
        const page2 = page;
        const gapsPage = await page2.evaluate(SCROLL, 'main.body');
        const plain = await browser.newPage();
        await plain.setContent(`<ul>${Array.from({ length: N }, (_, i) => `<li>${trackName(i)}</li>`).join('')}</ul>`);
        const gapsPlain = await plain.evaluate(SCROLL, null);
        await plain.close();
        scroll = { page: p95(gapsPage), plain: p95(gapsPlain), frames: [gapsPage.length, gapsPlain.length] };
        console.log(`scrolling ${N} tracks, p95 frame interval: page ${scroll.page.toFixed(1)} ms vs plain list ${scroll.plain.toFixed(1)} ms = ${(scroll.page / scroll.plain).toFixed(2)}x (target <= 1.1x; ${scroll.frames[0]} and ${scroll.frames[1]} frames)`);
      }
      await ctx.context.close();
    }
    const s = median(shown);
    const b = median(bare);
    console.log(`Library shown to first rows, median of ${RUNS}: page ${s.toFixed(0)} ms vs bare list fetch and plain rows ${b.toFixed(0)} ms = ${(s / b).toFixed(2)}x (target <= 2x)`);
  } finally {
    await browser.close();
    core.stop();
    server.server.close();
    fs.rmSync(tracks, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
