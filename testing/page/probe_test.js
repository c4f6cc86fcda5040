// The creation-actions probe in the page, with the ACE-Step stand-in
// installed as an engine pack: "Run probe" passes the duration check, both
// probe players load their audio through the media address, and a second run
// replaces the players.
// Usage: node probe_test.js <vorel program> <built page folder> <ace stand-in>
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const h = require('./harness');
const { check, until } = h;

const [vorel, pageDir, standin] = process.argv.slice(2);
const PLUGIN = 'tq.vorel.engine.acestep';
const cleanups = [];
const done = h.finish(cleanups);
const watchdog = setTimeout(() => {
  console.log('FAIL the test ran out of time');
  done(1);
}, 300000 * h.TIME_SCALE);

function installStandin() {
  const plugins = h.tmpDir('plugins');
  const state = h.tmpDir('ace-state');
  const folder = path.join(plugins, PLUGIN, '1.0.0');
  fs.mkdirSync(folder, { recursive: true });
  fs.copyFileSync(standin, path.join(folder, 'ace_standin.py'));
  fs.chmodSync(path.join(folder, 'ace_standin.py'), 0o755);
  const manifest = {
    id: PLUGIN, name: 'ACE-Step', version: '1.0.0', kind: 'engine', hostMinVersion: '0.0.1', capabilities: [],
    assets: [], license: 'MIT', author: { name: 'tests' },
    executable: { bin: 'ace_standin.py', args: ['--control-token', 'control-' + crypto.randomBytes(8).toString('hex'), '--state-dir', state] },
  };
  fs.writeFileSync(path.join(folder, 'manifest.json'), JSON.stringify(manifest));
  fs.writeFileSync(path.join(plugins, PLUGIN, 'current.txt'), '1.0.0\n');
  cleanups.push(() => {
    fs.rmSync(plugins, { recursive: true, force: true });
    fs.rmSync(state, { recursive: true, force: true });
  });
  return plugins;
}

(async () => {
  try {
    const core = await h.startCore(vorel, { VOREL_PLUGINS_DIR: installStandin() });
    cleanups.push(() => core.stop());
    const server = await h.startPageServer(pageDir, () => core);
    cleanups.push(() => new Promise((r) => server.server.close(r)));
    const browser = await h.launchBrowser(server.port);
    cleanups.push(() => browser.close());
    const media = [];
    const ctx = await h.openPage(browser, server, {
      core,
      onPage: (p) => p.on('request', (r) => {
        if (r.url().startsWith(server.media + '/vorel-probe/')) media.push(r.url());
      }),
    });
    const page = ctx.page;
    await until('Create is enabled with an engine installed', async () =>
      !(await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Create' }).isDisabled()), 30000);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /^Engine/ }).click();
    await page.getByRole('button', { name: 'Run probe' }).click();
    await until('the probe passes its duration check', () => page.getByText('Duration check passed').isVisible(), 90000);
    const players = ['Original probe source', 'Returned extended result'];
    const clock = (name) => page.locator('div', { has: page.getByRole('heading', { name, exact: true }) }).last().getByText(/^\d+\.\ds \/ \d+\.\ds$/);
    for (const name of players) {
      await until(`${name}: its clock shows a duration`, async () => !(await clock(name).innerText()).endsWith('/ 0.0s'), 20000);
    }
    check('both players load through the media address',
      media.some((u) => u.includes('/vorel-probe/source?run=')) && media.some((u) => u.includes('/vorel-probe/result?run=')), media);
    const firstSources = await page.locator('main audio').evaluateAll((els) => els.map((e) => e.getAttribute('src')));
    check('the boundary button names the source length', await page.getByRole('button', { name: /^Play around \d+(\.\d+)?s boundary$/ }).isVisible());
    await h.screenshot(page, 'settings-engine-probe-1280');
    const f = await h.axeFindings(page);
    check('probe panel: no serious or critical axe findings', f.serious.length === 0, f.serious);
    await page.getByRole('button', { name: 'Run probe again' }).click();
    await until('a second run replaces the players', async () => {
      const now = await page.locator('main audio').evaluateAll((els) => els.map((e) => e.getAttribute('src')));
      return now.length === 2 && now.every((s, i) => s !== firstSources[i]) && !(await page.getByText('Probing the engine…').count());
    }, 90000);
    for (const name of players) {
      await until(`${name}: the new audio loads`, async () => !(await clock(name).innerText()).endsWith('/ 0.0s'), 20000);
    }
    check('probe page: no page errors, console errors or failed assets', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();
  } catch (e) {
    check('the test ran to its end', false, e.stack);
  }
  clearTimeout(watchdog);
  await done();
})();
