// The Plugins view and the Audio analysis settings on the release program:
// a fresh profile, the catalog at a closed port, the four built-in providers
// and two processor stand-ins installed as plugins (one whose jobs fail),
// sox-made WAVs in the library. The provider cards, filters, the private
// evaluation disclosure read back through processors:settings, the details
// dialog, a provider removed behind the card, the Active defaults, and a
// provider comparison against processors:benchmarks; axe, screenshots and
// the layout facts.
// Then, on the plugin install test build with a signed catalog on nginx over
// TLS: installs ("Preparing download…" while a gate holds the first answer),
// the queue (a cancelled queued install busy until its queue event, held
// back from a second page), the downloads manager, update, roll back, remove
// and the sidecar dot, read back through plugins:list and
// plugins:install-queue.
// Last, on the test build with the gesture driver, a benchmark's export.
// Usage: node plugins_test.js <vorel program> <built page folder> [<install test build> [<vorel_test_host>]]
'use strict';
const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const h = require('./harness');
const g = require('./gestures');
const { startCatalog } = require('./catalog_fixture');
const { skipWithoutNginx } = require('./tls_nginx');
const { check, until } = h;

const [vorel, pageDir, installHost, testHost] = process.argv.slice(2);
// The install phase's catalog is served by nginx.
if (installHost) skipWithoutNginx();
const cleanups = [];
const done = h.finish(cleanups);
const watchdog = setTimeout(() => {
  console.log('FAIL the test ran out of time');
  done(1);
}, 420000 * h.TIME_SCALE);

const OK = 'tq.test.proc.ok';
const BAD = 'tq.test.proc.bad';
const ESSENTIA = 'tq.vorel.builtin.essentia';
const DSP = 'tq.vorel.builtin.dsp';

function installProcessor(plugins, id, name, args) {
  const dir = path.join(plugins, id, '1.0.0');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(h.TOP, 'testing/standins/processor_standin.py'), path.join(dir, 'processor_standin.py'));
  fs.chmodSync(path.join(dir, 'processor_standin.py'), 0o755);
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({
    id, name, version: '1.0.0', kind: 'processor', hostMinVersion: '0.0.1', capabilities: ['bpm-detect', 'key-detect'],
    assets: [], license: 'MIT', author: { name: 'Tests', url: 'https://example.test' },
    evaluation: { status: 'evaluation-only', distribution: 'private-lab', codeLicense: 'MIT', dependencyLicenses: [],
      termsUrl: 'https://example.test/terms', noticePath: 'NOTICE', upstreamRevision: 'r1', acknowledgement: 'For evaluation only.' },
    executable: { bin: 'processor_standin.py', args },
  }));
  fs.writeFileSync(path.join(plugins, id, 'current.txt'), '1.0.0\n');
}

(async () => {
  try {
    const plugins = h.tmpDir('plugins');
    const tracksDir = h.tmpDir('tracks');
    cleanups.push(() => [plugins, tracksDir].forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
    installProcessor(plugins, OK, 'Stand-in ok', []);
    installProcessor(plugins, BAD, 'Stand-in bad', ['--fault', 'error-state']);
    for (const [name, hz] of [['first', 220], ['second', 330]]) {
      execFileSync('sox', ['-q', '-n', '-r', '44100', '-c', '2', '-b', '16', path.join(tracksDir, `${name}.wav`), 'synth', '8', 'sine', String(hz), 'gain', '-10']);
    }
    const core = await h.startCore(vorel, { VOREL_PLUGINS_DIR: plugins, VOREL_TRACKS_DIR: tracksDir });
    cleanups.push(() => core.stop());
    const settings = () => h.curlVerb(core, 'processors:settings').data;
    const list = () => h.curlData(core, 'library:list');
    await until('both WAVs are imported and both stand-ins are listed as providers', () =>
      list().length === 2 && [OK, BAD].every((id) => settings().providers.some((p) => p.id === id)), 30000);
    // The failing stand-in is acknowledged up front; the comparison needs it.
    await until('the failing stand-in is acknowledged once the processor host is up', () => h.curlVerb(core, 'processors:acknowledge', [BAD]).ok, 30000);

    let current = core;
    const server = await h.startPageServer(pageDir, () => current);
    cleanups.push(() => new Promise((r) => server.server.close(r)));
    const browser = await h.launchBrowser(server.port);
    cleanups.push(() => browser.close());
    const sentLog = [];
    let mp3Only = false;
    const ctx = await h.openPage(browser, server, {
      core,
      onPage: (p) => {
        p.on('request', (r) => r.url().startsWith(core.url + '/v1/ipc/') && sentLog.push({ at: Date.now(), channel: decodeURIComponent(r.url().slice(r.url().lastIndexOf('/') + 1)) }));
        // A library of MP3 tracks only, when asked (the start-up import takes WAVs only).
        return h.editAnswers(p, `${core.url}/v1/ipc/library%3Alist`, (body) => {
          if (mp3Only && body.ok) body.data = body.data.map((t) => ({ ...t, format: 'mp3' }));
        });
      },
    });
    const page = ctx.page;
    const nav = page.getByRole('navigation', { name: 'Views' });

    // The Plugins view: the catalog's error, the provider cards still shown.
    await nav.getByRole('button', { name: 'Plugins' }).click();
    const view = page.getByRole('region', { name: 'Plugins' });
    await until('the catalog error in plain words, with "Report this"', async () =>
      (await view.getByRole('alert').innerText().catch(() => '')).includes('The plugin catalog could not be reached.') && (await view.getByRole('alert').getByRole('button', { name: 'Report this' }).count()) === 1, 20000);
    const card = (name) => view.locator('article').filter({ has: page.getByRole('heading', { level: 2, name, exact: true }) });
    const cardText = (name) => card(name).evaluate((el) => el.textContent.replace(/\s+/g, ' '));
    for (const [name, line, status] of [
      ['Vorel DSP', '1.0.0 · Built into Vorel · No download', 'Commercial candidate'],
      ['MusicTempo', '1.0.3 · Built into Vorel · No download', 'Commercial candidate'],
      ['Essentia (WASM)', '0.1.3 · Built into Vorel · No download', 'Evaluation only'],
      ['aubio (WASM)', '0.2.1 · Built into Vorel · No download', 'Evaluation only'],
      ['Stand-in ok', '1.0.0 · Local native sidecar · Installed on demand', 'Evaluation only'],
    ]) {
      const t = await cardText(name);
      check(`provider card "${name}": its line and "${status}"`, t.includes(line) && t.includes(status), t);
    }
    check('Vorel DSP is the BPM and the key default', (await card('Vorel DSP').getByRole('button', { name: 'BPM default' }).count()) === 1
      && (await card('Vorel DSP').getByRole('button', { name: 'Key default' }).count()) === 1);
    check('capability chips "BPM" and "Key"', /BPM.*Key/.test(await cardText('Essentia (WASM)')));
    check('the acknowledged stand-in carries "Acknowledged"', (await cardText('Stand-in bad')).includes('Acknowledged'));
    check('no remove/update/roll back without a catalog row', (await card('Stand-in ok').getByRole('button', { name: 'Remove' }).count()) === 0);
    const filters = view.getByRole('group', { name: 'Filter plugins' });
    check('"All plugins" is pressed', (await filters.getByRole('button', { name: 'All plugins' }).getAttribute('aria-pressed')) === 'true');
    await filters.getByRole('button', { name: 'Audio analysis' }).click();
    check('"Audio analysis" pressed, the provider cards stay', (await filters.getByRole('button', { name: 'Audio analysis' }).getAttribute('aria-pressed')) === 'true'
      && (await view.locator('article').count()) === 6);

    // The disclosure: Escape selects nothing; confirming acknowledges and selects.
    const essentia = card('Essentia (WASM)');
    await essentia.getByRole('button', { name: 'Select for BPM' }).focus();
    await page.keyboard.press('Enter');
    let dialog = page.getByRole('dialog', { name: 'Essentia (WASM)' });
    await until('"Private evaluation disclosure" opens and takes the focus', async () =>
      (await dialog.count()) === 1 && (await dialog.textContent()).includes('Private evaluation disclosure') && (await dialog.evaluate((d) => d === document.activeElement)));
    check('"Enable for private evaluation" waits for the toggle', !(await dialog.getByRole('button', { name: 'Enable for private evaluation' }).isEnabled()));
    check('axe: no serious finding on the provider dialog', (await h.axeFindings(page)).serious.length === 0, (await h.axeFindings(page)).serious);
    await page.setViewportSize({ width: 480, height: 800 });
    check('the dialog\'s padding is 16 px at 480 px', (await dialog.evaluate((d) => getComputedStyle(d).paddingLeft)) === '16px');
    await page.setViewportSize({ width: 1280, height: 800 });
    await h.screenshot(page, 'plugins-disclosure-1280');
    await page.keyboard.press('Escape');
    await until('Escape closes it', async () => (await dialog.count()) === 0);
    await until('and gives the focus back to "Select for BPM"', () =>
      essentia.getByRole('button', { name: 'Select for BPM' }).evaluate((b) => b === document.activeElement));
    check('closing selected nothing', settings().defaults['bpm-detect'] === DSP && !settings().acknowledgements[ESSENTIA]);
    await essentia.getByRole('button', { name: 'Select for BPM' }).click();
    await until('the disclosure again', () => dialog.count().then((n) => n === 1));
    await dialog.getByRole('switch', { name: /I understand this provider is restricted to private evaluation/ }).click();
    await dialog.getByRole('button', { name: 'Enable for private evaluation' }).click();
    await until('processors:settings holds the acknowledgement and the BPM default', () => {
      const s = settings();
      return s.defaults['bpm-detect'] === ESSENTIA && !!s.acknowledgements[ESSENTIA] && s.defaults['key-detect'] === DSP;
    });
    await until('the card reads "BPM default" and "Acknowledged"', async () =>
      (await essentia.getByRole('button', { name: 'BPM default' }).count()) === 1 && (await cardText('Essentia (WASM)')).includes('Acknowledged'));

    // Details: the facts of the detail answer.
    await essentia.getByRole('button', { name: 'Details' }).focus();
    await page.keyboard.press('Enter');
    dialog = page.getByRole('dialog', { name: 'Essentia (WASM)' });
    await until('"Audio provider details"', async () => (await dialog.count()) === 1 && (await dialog.textContent()).includes('Audio provider details'));
    const detail = h.curlVerb(core, 'processors:detail', [ESSENTIA]).data;
    const fact = (label) => dialog.locator('dt', { hasText: new RegExp(`^${label}$`) }).locator('xpath=following-sibling::dd[1]').innerText();
    check('Version, Runtime, Capabilities, Author, Code terms', (await fact('Version')) === detail.version
      && (await fact('Runtime')) === 'Built into Vorel (worker thread)' && (await fact('Capabilities')) === 'BPM, Key'
      && (await fact('Author')) === detail.author && (await fact('Code terms')) === detail.evaluation.codeLicense);
    check('Dependencies, Upstream revision, Promotion blocker', (await fact('Dependencies')) === detail.evaluation.dependencyLicenses.join(', ')
      && (await fact('Upstream revision')) === detail.evaluation.upstreamRevision && (await fact('Promotion blocker')) === detail.evaluation.releaseBlocker);
    const terms = dialog.getByRole('link', { name: 'Open provider terms' });
    check('"Open provider terms" opens outside, no referrer', (await terms.getAttribute('href')) === detail.evaluation.termsUrl
      && (await terms.getAttribute('target')) === '_blank' && (await terms.getAttribute('rel')).includes('noreferrer'));
    check('no disclosure toggle in plain mode', (await dialog.getByRole('switch').count()) === 0);
    await dialog.getByRole('button', { name: 'Close provider details' }).click();
    await until('the close button closes it', async () => (await dialog.count()) === 0);
    await until('and gives the focus back to "Details"', () =>
      essentia.getByRole('button', { name: 'Details' }).evaluate((b) => b === document.activeElement));

    // A provider removed behind its open card.
    check('the ok stand-in is removed through the Core', h.curlVerb(core, 'plugins:remove', [OK]).ok);
    await card('Stand-in ok').getByRole('button', { name: 'Details' }).click();
    await until('"This processor is no longer installed." on its card', () => card('Stand-in ok').getByText('This processor is no longer installed.').count().then((n) => n === 1));

    check('axe: no serious finding on the Plugins view', (await h.axeFindings(page)).serious.length === 0, (await h.axeFindings(page)).serious);
    await h.screenshot(page, 'plugins-1280');
    await page.setViewportSize({ width: 880, height: 800 });
    check('no horizontal overflow at 880 px', await page.evaluate(() => document.documentElement.scrollWidth <= 880
      && [...document.querySelectorAll('main, main *')].every((e) => e.scrollWidth <= e.clientWidth + 1 || getComputedStyle(e).overflowX !== 'visible' || e.clientWidth === 0)));
    await h.screenshot(page, 'plugins-880');
    await page.setViewportSize({ width: 1280, height: 800 });

    // Settings, Audio analysis: Active defaults and "Turn off".
    await nav.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /^Audio analysis/ }).click();
    const panel = page.getByRole('region', { name: 'Settings' });
    const defaults = panel.getByRole('region', { name: 'Active analysis defaults' });
    await until('Active defaults: BPM by Essentia, key by Vorel DSP', async () => {
      const t = await defaults.innerText().catch(() => '');
      return t.includes('Essentia (WASM) 0.1.3') && t.includes('Vorel DSP 1.0.0') && t.includes(`Using ${ESSENTIA}. Results stay labeled with its version.`);
    });
    await defaults.getByRole('button', { name: 'Turn off BPM detection' }).click();
    await until('"Turn off": no BPM provider, the state sentence, and the Core agrees', async () =>
      (await defaults.innerText()).includes('No provider selected')
      && (await defaults.innerText()).includes('Detection is off. Select an installed BPM provider to enable it.')
      && !settings().defaults['bpm-detect'] && settings().defaults['key-detect'] === DSP);
    check('installed providers as cards (heading level 3)', (await panel.getByRole('heading', { level: 3, name: 'MusicTempo' }).count()) === 1);

    // The comparison: track picker, two providers, the queued notice and the table.
    const picker = panel.getByRole('button', { name: /Immutable WAV track/ });
    await until('the track picker shows the first WAV', async () => (await picker.count()) === 1 && /Imported (first|second)/.test(await picker.innerText()));
    await picker.focus();
    await page.keyboard.press('Enter');
    const listbox = panel.getByRole('listbox');
    await until('Enter opens the list with one option per WAV', () => listbox.getByRole('option').count().then((n) => n === 2));
    check('the picker exposes its expanded state; the list sits above the panel (z-index 5)',
      (await picker.getAttribute('aria-expanded')) === 'true' && (await listbox.evaluate((l) => getComputedStyle(l).zIndex)) === '5');
    check('the chosen track is marked "Selected"', (await listbox.getByRole('option', { selected: true }).innerText()).includes('Selected'));
    await page.keyboard.press('Escape');
    await until('Escape closes the list', async () => (await listbox.count()) === 0 && (await picker.getAttribute('aria-expanded')) === 'false');
    await picker.click();
    await listbox.getByRole('option', { name: /Imported second/ }).click();
    const second = list().find((t) => t.name === 'Imported second');
    check('choosing an option closes the list and shows the track', (await listbox.count()) === 0 && (await picker.innerText()).includes('Imported second'));
    const providers = panel.getByRole('group', { name: 'Installed providers' });
    await providers.getByRole('button', { name: /^Vorel DSP 1\.0\.0/ }).click();
    await providers.getByRole('button', { name: /^Stand-in bad 1\.0\.0/ }).click();
    check('the toggles are pressed with their sublines', (await providers.getByRole('button', { name: /^Vorel DSP/ }).getAttribute('aria-pressed')) === 'true'
      && (await providers.getByRole('button', { name: /^Vorel DSP/ }).innerText()).includes('Commercial candidate · Selected for comparison'));
    await panel.getByRole('button', { name: 'Benchmark 2 providers' }).click();
    await until('the queued notice', () => panel.getByText('Benchmark queued. It uses the selected providers only and does not change defaults.').count().then((n) => n === 1), 40000);
    const table = panel.getByRole('table', { name: 'Provider comparison' });
    await until('"Provider comparison": Vorel DSP "Complete", the failing stand-in\'s message as its status', async () => {
      const rows = await table.locator('tbody tr').allInnerTexts().catch(() => []);
      return rows.length === 2 && rows[0].includes('Complete') && rows[1].includes('the model crashed');
    }, 60000);
    const bench = h.curlVerb(core, 'processors:benchmarks').data.find((b) => b.trackId === second.id);
    const dspRow = await table.locator('tbody tr').first().innerText();
    const bpm = bench.results.find((r) => r.pluginId === DSP && r.capability === 'bpm-detect');
    const key = bench.results.find((r) => r.pluginId === DSP && r.capability === 'key-detect');
    const ms = Math.max(...bench.results.filter((r) => r.pluginId === DSP).map((r) => r.computeMs));
    check('the row holds the Core\'s values, confidences and elapsed time',
      dspRow.includes(`${bpm.value.bpm.toFixed(1)} BPM (${Math.round(bpm.value.confidence * 100)}%)`)
      && dspRow.includes(`${key.value.pitchClass} ${key.value.mode} (${Math.round(key.value.confidence * 100)}%)`)
      && dspRow.includes(`${Math.round(ms)} ms`) && dspRow.includes('Not reported by protocol v1'), dspRow);
    check('the block names the track and its source digest', (await panel.innerText()).includes(`Track ${second.id}`) && (await panel.innerText()).includes(`Source SHA-256 ${bench.sourceSha256}`));
    check('axe: no serious finding on the Audio analysis panel with results', (await h.axeFindings(page)).serious.length === 0, (await h.axeFindings(page)).serious);
    await h.screenshot(page, 'analysis-1280');
    await page.setViewportSize({ width: 880, height: 800 });
    check('no page overflow at 880 px with the table', await page.evaluate(() => document.documentElement.scrollWidth <= 880));
    await h.screenshot(page, 'analysis-880');
    await page.setViewportSize({ width: 1280, height: 800 });
    await panel.getByRole('button', { name: 'Export JSON' }).first().click();
    await until('the export in a plain browser: the bridge\'s refusal as the panel\'s error', () =>
      panel.getByText('processors:export-benchmark needs the native app and is not available in this client').count().then((n) => n === 1));

    // Closing the section ends the refresh.
    await panel.getByRole('button', { name: 'All settings' }).click();
    const closedAt = Date.now();
    const benchmarkCalls = () => sentLog.filter((l) => l.channel === 'processors:benchmarks' && l.at > closedAt).length;
    await new Promise((r) => setTimeout(r, 2000));
    const settled = benchmarkCalls();
    await new Promise((r) => setTimeout(r, 2000));
    check('no processors:benchmarks request after the section closes', benchmarkCalls() === settled && settled <= 1, { settled, later: benchmarkCalls() });

    // A library of MP3 tracks only.
    mp3Only = true;
    await page.getByRole('button', { name: /^Audio analysis/ }).click();
    await until('"Add a WAV track to the Library before starting a comparison."', () =>
      panel.getByText('Add a WAV track to the Library before starting a comparison.').count().then((n) => n === 1), 20000);

    check('no page problem', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();
    core.stop();
    if (testHost) await exportPhase(browser, server, (c) => (current = c), plugins, tracksDir);
    if (installHost) await installPhase(browser, server, (c) => (current = c));
    clearTimeout(watchdog);
    await done();
  } catch (e) {
    console.log('FAIL ' + (e.stack || e));
    clearTimeout(watchdog);
    await done(1);
  }
})();

const MB = 1024 * 1024;
const SKIN = (id, name, version) => Buffer.from(JSON.stringify({ id, name, version, theme: 'dark', tokens: { 'wave.fg': '#00f' } }));

/**
 * A gate behind nginx's /gate/ location: it holds every request until
 * released, then hands it to nginx's own file under the same path with the
 * /gate prefix dropped (X-Accel-Redirect), so the bytes keep that location's rate.
 */
async function startGate() {
  let open = false;
  const waiting = [];
  const server = http.createServer((req, res) => {
    const go = () => {
      res.writeHead(200, { 'X-Accel-Redirect': req.url.slice('/gate'.length) });
      res.end();
    };
    if (open) go();
    else waiting.push(go);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    held: () => waiting.length,
    release() {
      open = true;
      waiting.splice(0).forEach((go) => go());
    },
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

async function installPhase(browser, server, setCore) {
  const work = h.tmpDir('install');
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
  // The update's first answer waits at the gate until the page's queue steps
  // are done; then 256 KB/s make its two 2 MB assets take 16 s.
  const gate = await startGate();
  cleanups.push(() => gate.close());
  const cat = await startCatalog(path.join(work, 'nginx'), '256k',
    `location /gate/ { proxy_pass http://127.0.0.1:${gate.port}; proxy_read_timeout 600s; }`);
  cleanups.push(() => cat.stop());
  const gated = (asset) => ({ ...asset, sources: [{ kind: 'vendor', url: cat.url('gate' + new URL(asset.sources[0].url).pathname) }] });
  const skin = (id, name, version, assets, extra = {}) => cat.add({
    name, id, version, kind: 'skin', hostMinVersion: '0.0.1', capabilities: [], license: 'MIT', author: { name: 't' }, assets, ...extra,
  });
  const big = (n) => crypto.randomBytes(n);
  skin('tq.skin.blue', 'Blue', '1.0.0', [cat.asset('1.0.0', 'skin.json', SKIN('tq.skin.blue', 'Blue', '1.0.0'))]);
  // The update: two assets of 2 MB on the slow location, so the caption shows each; the first behind the gate.
  skin('tq.skin.blue', 'Blue', '1.1.0', [
    gated(cat.asset('1.1.0', 'skin.json', Buffer.concat([SKIN('tq.skin.blue', 'Blue', '1.1.0'), Buffer.from(' '.repeat(2 * MB))]), { slow: true })),
    cat.asset('1.1.0', 'preview.bin', big(2 * MB), { slow: true }),
  ]);
  skin('tq.skin.green', 'Green', '1.0.0', [
    cat.asset('g1.0.0', 'skin.json', SKIN('tq.skin.green', 'Green', '1.0.0')),
    cat.asset('g1.0.0', 'preview.bin', big(MB), { slow: true }),
  ], { modelLicenses: [{ spdx: 'X-Model-1.0', model: 'tone-model', summary: 'Research use.', termsUrl: 'https://t.invalid/', revision: 'r1' }] });
  skin('tq.skin.red', 'Red', '1.0.0', [cat.asset('r1.0.0', 'skin.json', SKIN('tq.skin.red', 'Red', '1.0.0'), { digest: '0'.repeat(64) })]);
  // A separator installed by hand: a row absent from the catalog with a running sidecar.
  const plugins = path.join(work, 'plugins');
  const sep = path.join(plugins, 'tq.test.stems', '1.0.0');
  fs.mkdirSync(sep, { recursive: true });
  fs.copyFileSync(path.join(h.TOP, 'testing/standins/stem_separator_standin.py'), path.join(sep, 'stem_separator_standin.py'));
  fs.chmodSync(path.join(sep, 'stem_separator_standin.py'), 0o755);
  fs.writeFileSync(path.join(sep, 'manifest.json'), JSON.stringify({ id: 'tq.test.stems', name: 'Test Separator', version: '1.0.0',
    kind: 'processor', hostMinVersion: '0.0.1', capabilities: ['stem-split'], assets: [], license: 'MIT', author: { name: 't' },
    executable: { bin: 'stem_separator_standin.py', args: [] } }));
  fs.writeFileSync(path.join(plugins, 'tq.test.stems', 'current.txt'), '1.0.0\n');

  // A long stall limit: the gate holds the update's first answer while the page works.
  const core = await h.startCore(installHost, { ...cat.env, VOREL_PLUGINS_DIR: plugins, VOREL_CATALOG_CACHE_DIR: path.join(work, 'cache'),
    VOREL_TEST_DOWNLOAD_STALL_MS: '300000', VOREL_TEST_DOWNLOAD_RETRY_MS: '150' });
  cleanups.push(() => core.stop());
  setCore(core);
  const installed = () => h.curlData(core, 'plugins:list');
  const queue = () => h.curlVerb(core, 'plugins:install-queue').data;
  check('Blue 1.0.0 installs through the Core', h.curlVerb(core, 'plugins:install', ['tq.skin.blue', '1.0.0']).ok);
  await until('the separator\'s sidecar runs', () => h.curlVerb(core, 'plugins:health').data?.['tq.test.stems']?.running === true, 60000);

  const ctx = await h.openPage(browser, server, { core });
  const page = ctx.page;
  await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Plugins' }).click();
  const view = page.getByRole('region', { name: 'Plugins' });
  const card = (name) => view.locator('article').filter({ has: page.getByRole('heading', { name, exact: true }) });
  const text = (name) => card(name).evaluate((el) => el.textContent.replace(/\s+/g, ' ')).catch(() => '');
  await until('the catalog rows: Blue installed with an update, Green and Red available', async () =>
    (await text('Blue')).includes('Active 1.0.0') && (await text('Blue')).includes('update 1.1.0')
    && (await text('Green')).includes('Available 1.0.0') && (await text('Red')).includes('Available 1.0.0'), 20000);
  const port = h.curlVerb(core, 'plugins:health').data['tq.test.stems'].port;
  check('the sidecar dot: "Running on port <port>"', (await card('tq.test.stems').locator('.dot.up').getAttribute('title')) === `Running on port ${port}`);
  check('a plugin absent from the catalog keeps a row named by its id', (await text('tq.test.stems')).includes('plugin') && (await text('tq.test.stems')).includes('Active 1.0.0'));

  // The update with its two assets.
  const captions = new Set();
  const watch = setInterval(async () => {
    const t = await card('Blue').locator('.caption, .transfer').allTextContents().catch(() => []);
    t.forEach((c) => captions.add(c.trim()));
  }, 50);
  await card('Blue').getByRole('button', { name: 'Update' }).click();
  await until('Blue: "Preparing download…" while its first answer waits at the gate', async () =>
    gate.held() >= 1 && (await text('Blue')).includes('Preparing download…'), 20000);
  check('no bar before the first bytes', (await card('Blue').getByRole('progressbar').count()) === 0);

  // Green asks for its licence: declining shows nothing; then it queues behind Blue.
  await card('Green').getByRole('button', { name: 'Install' }).click();
  const licence = page.getByRole('dialog', { name: /Read before downloading Green/ });
  await until('the licence question', () => licence.count().then((n) => n === 1));
  await licence.getByRole('button', { name: 'Cancel' }).click();
  await until('declining: no dialog, no error, Green not installed', async () =>
    (await licence.count()) === 0 && (await view.getByRole('alert').count()) === 0 && !installed().some((p) => p.id === 'tq.skin.green'));
  await card('Green').getByRole('button', { name: 'Install' }).click();
  await licence.getByRole('switch', { name: /I have read these terms/ }).click();
  await licence.getByRole('button', { name: 'Acknowledge and download' }).click();
  await until('Green: "Queued for download · 1 ahead" (Blue transfers)', async () => (await text('Green')).includes('Queued for download · 1 ahead'), 20000);
  await card('Red').getByRole('button', { name: 'Install' }).click();
  await until('Red: "Queued for download · 2 ahead"', async () => (await text('Red')).includes('Queued for download · 2 ahead'), 20000);
  const downloads = view.getByRole('region', { name: 'Downloads' });
  check('"Recent downloads" starts collapsed', (await downloads.locator('details').getAttribute('open')) === null);
  await downloads.getByText('Recent downloads').click();
  if (!(await until('"Downloads" with "3 active"', async () => (await downloads.innerText()).includes('3 active'), 10000))) {
    console.log('view: ' + (await view.innerText()) + '\nqueue: ' + JSON.stringify(queue()));
  }
  // A cancelled queued install stays busy until the queue event removes it: a
  // second page, whose queue events the test holds back, cancels Red; its
  // card stays busy while the Core has dropped Red, until the event arrives.
  let holdQueue = false;
  let socket = null;
  const heldFrames = [];
  const other = await h.openPage(browser, server, {
    core,
    onPage: (p) => p.routeWebSocket(/\/v1\/events/, (ws) => {
      socket = ws;
      const upstream = ws.connectToServer();
      upstream.onMessage((m) => {
        let channel = null;
        try { channel = JSON.parse(m).channel; } catch (e) { /* not ours */ }
        if (holdQueue && channel === 'plugins:install-queue') heldFrames.push(m);
        else ws.send(m);
      });
      ws.onMessage((m) => upstream.send(m));
    }),
  });
  await other.page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Plugins' }).click();
  const otherRed = other.page.getByRole('region', { name: 'Plugins' }).locator('article').filter({ has: other.page.getByRole('heading', { name: 'Red', exact: true }) });
  const otherText = () => otherRed.evaluate((el) => el.textContent.replace(/\s+/g, ' ')).catch(() => '');
  await until('the second page: Red "Queued for download · 2 ahead"', async () => (await otherText()).includes('Queued for download · 2 ahead'), 20000);
  holdQueue = true;
  await other.page.getByRole('region', { name: 'Downloads' }).getByRole('button', { name: 'Cancel Red' }).click();
  const withoutRed = (f) => !JSON.parse(f).payload.entries.some((e) => e.id === 'tq.skin.red');
  await until('the Core drops Red and a queue event without Red is held', () =>
    !queue().entries.some((e) => e.id === 'tq.skin.red') && heldFrames.some(withoutRed), 20000);
  check('Red stays busy there: still "Queued for download", Cancel and no Install',
    (await otherText()).includes('Queued for download') && (await otherRed.getByRole('button', { name: 'Cancel' }).count()) === 1
    && (await otherRed.getByRole('button', { name: 'Install' }).count()) === 0, await otherText());
  holdQueue = false;
  heldFrames.splice(0).forEach((f) => socket.send(f));
  await until('with the queue event: Red\'s Install there again', () => otherRed.getByRole('button', { name: 'Install' }).isEnabled().catch(() => false), 20000);
  check('no page problem on the second page', other.problems.length === 0, other.problems);
  await other.context.close();
  await until('Red leaves the queue; the history says "Cancelled"', async () =>
    !queue().entries.some((e) => e.id === 'tq.skin.red') && (await downloads.innerText()).includes('Cancelled')
    && (await card('Red').getByRole('button', { name: 'Install' }).isEnabled()), 20000);
  gate.release();
  await until('the bar and a caption ending " · 1/2"', async () => [...captions].some((c) => / · 1\/2$/.test(c)) && (await card('Blue').getByRole('progressbar').count()) === 1, 30000);
  await until('the caption ended " · 2/2"', () => [...captions].some((c) => / · 2\/2$/.test(c)), 30000);
  await until('Blue and Green complete: plugins:list agrees, the history says "Completed"', async () => {
    const list = installed();
    return list.find((p) => p.id === 'tq.skin.blue')?.activeVersion === '1.1.0' && list.find((p) => p.id === 'tq.skin.green')?.activeVersion === '1.0.0'
      && queue().entries.length === 0 && (await downloads.innerText()).includes('Completed');
  }, 120000);
  clearInterval(watch);

  // A failing install: its error in the error line, "Failed" in the history.
  await card('Red').getByRole('button', { name: 'Install' }).click();
  await until('Red fails: the error line and "Failed"', async () =>
    (await view.getByRole('alert').first().count()) === 1 && (await downloads.innerText()).includes('Failed')
    && queue().history.some((e) => e.id === 'tq.skin.red' && e.outcome !== 'completed' && e.outcome !== 'cancelled'), 30000);
  const recent = await downloads.innerText();
  check('the history holds Completed, Cancelled and Failed', ['Completed', 'Cancelled', 'Failed'].every((w) => recent.includes(w)), recent);
  check('axe: no serious finding on the Plugins view with the downloads', (await h.axeFindings(page)).serious.length === 0, (await h.axeFindings(page)).serious);
  await h.screenshot(page, 'plugins-downloads-1280');

  // Roll back and remove, read back through plugins:list.
  await card('Blue').getByRole('button', { name: 'Roll back' }).click();
  await until('Roll back: Blue active at 1.0.0', () => installed().find((p) => p.id === 'tq.skin.blue')?.activeVersion === '1.0.0', 20000);
  await until('the card shows "Active 1.0.0"', async () => (await text('Blue')).includes('Active 1.0.0'));
  await card('Green').getByRole('button', { name: 'Remove' }).click();
  await until('Remove: Green gone from plugins:list, its card "Available"', async () =>
    !installed().some((p) => p.id === 'tq.skin.green') && (await text('Green')).includes('Available 1.0.0'), 20000);
  check('no page problem on the install build', ctx.problems.length === 0, ctx.problems);
  await ctx.context.close();
}

async function exportPhase(browser, server, setCore, plugins, tracksDir) {
  const secret = g.makeSecret();
  const core = await h.startCore(testHost, { VOREL_PLUGINS_DIR: plugins, VOREL_TRACKS_DIR: tracksDir, VOREL_TEST_SHELL_SECRET: secret });
  cleanups.push(() => core.stop());
  setCore(core);
  const track = await (async () => {
    let t = null;
    await until('the test build lists the WAVs', () => (t = (h.curlVerb(core, 'library:list').data || []).find((x) => x.name === 'Imported first')), 30000);
    return t;
  })();
  let bench = null;
  await until('a comparison of the two built-in commercial providers is queued', () =>
    (bench = h.curlVerb(core, 'processors:benchmark', [track.id, [DSP, 'tq.vorel.builtin.musictempo']])).ok, 30000);
  await until('the comparison\'s jobs end', () => {
    const b = (h.curlVerb(core, 'processors:benchmarks').data || []).find((x) => x.id === bench.data.id);
    return b && b.jobs.every((j) => j.status !== 'queued' && j.status !== 'running');
  }, 60000);
  const driver = await g.startDriver(core, secret);
  const ctx = await h.openPage(browser, server, { core, shell: driver.shell() });
  const page = ctx.page;
  await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: /^Audio analysis/ }).click();
  const panel = page.getByRole('region', { name: 'Settings' });
  await until('the benchmark is listed', () => panel.getByRole('button', { name: 'Export JSON' }).count().then((n) => n === 1), 20000);
  const out = path.join(h.tmpDir('bench-export'), 'comparison.json');
  cleanups.push(() => fs.rmSync(path.dirname(out), { recursive: true, force: true }));
  driver.once('save-file', { paths: [out] });
  await panel.getByRole('button', { name: 'Export JSON' }).click();
  await until('"Benchmark export saved." and the file written', async () =>
    (await panel.getByText('Benchmark export saved.').count()) === 1 && fs.existsSync(out), 20000);
  const parsed = JSON.parse(execFileSync('/usr/bin/python3', ['-c', 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))))', out], { encoding: 'utf8' }));
  const stored = h.curlVerb(core, 'processors:benchmarks').data.find((x) => x.id === bench.data.id);
  check('the export parses with Python\'s json and holds the benchmark of its id', parsed.benchmark?.id === stored.id
    && parsed.benchmark.sourceSha256 === stored.sourceSha256 && JSON.stringify(parsed.benchmark.results) === JSON.stringify(stored.results), parsed);
  const text = fs.readFileSync(out, 'utf8');
  check('the export holds no path of the profile or the tracks folder', !text.includes(core.profile) && !text.includes(tracksDir) && !text.includes('/tmp/'));
  driver.once('save-file', { outcome: 'cancelled' });
  await panel.getByRole('button', { name: 'Export JSON' }).click();
  await until('a cancelled save shows nothing', async () => driver.of('processors:export-benchmark').length === 2
    && (await panel.getByText('Benchmark export saved.').count()) === 0 && (await panel.getByRole('alert').count()) === 0);
  check('no page problem on the test build', ctx.problems.length === 0, ctx.problems);
  await ctx.context.close();
  core.stop();
}
