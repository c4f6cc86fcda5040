// The page against the real headless Core in Chromium: the frame, Home,
// Settings (Appearance, Engine), skins through the Core, the stand-in shell
// host, a scripted bridge for states the Core cannot produce yet, and bad
// input. One browser, a few contexts.
// Usage: node page_test.js <vorel program> <built page folder>
'use strict';
const fs = require('fs');
const h = require('./harness');
const st = require('./standins');
const { check, until } = h;

const [vorel, pageDir] = process.argv.slice(2);
const cleanups = [];
const done = h.finish(cleanups);
const watchdog = setTimeout(() => {
  console.log('FAIL the test ran out of time');
  done(1);
}, 300000 * h.TIME_SCALE);

const ACCENT = 'rgb(226, 53, 53)';
let pluginsDir = null;

async function noProblems(name, ctx) {
  check(`${name}: no page errors, console errors or failed assets`, ctx.problems.length === 0, ctx.problems);
}

async function axe(name, page) {
  const f = await h.axeFindings(page);
  check(`${name}: no serious or critical axe findings`, f.serious.length === 0, f.serious);
  for (const c of f.contrast) console.log(`axe contrast (${name}): ${c.nodes.length} node(s): ${c.nodes.slice(0, 6).join(' | ')}`);
}

async function main(browser, server, core) {
  const registered = (verb) => {
    const r = h.curlVerb(core, verb);
    return !(r.ok === false && /No handler registered/.test(r.error || ''));
  };

  // ---- Boot on a fresh profile --------------------------------------------
  const sockets = [];
  let engineCalls = 0;
  let packReads = 0;
  const a = await h.openPage(browser, server, {
    core,
    onPage: async (p) => {
      p.on('websocket', (ws) => sockets.push(ws.url()));
      p.on('request', (r) => {
        if (r.url().endsWith('/v1/ipc/engine%3Ainfo')) engineCalls++;
      });
      // The rail's read of the training pack finds it installed, so Training
      // opens; the view's own reads do not, so it shows the pack screen.
      await h.editAnswers(p, `${core.url}/v1/ipc/training%3ApackState`, (body) => {
        if (body.ok && body.data) Object.assign(body.data, { installed: packReads++ === 0, platformSupported: true });
      });
    },
  });
  const page = a.page;
  const rail = page.getByRole('navigation', { name: 'Views' });
  await until('the rail shows its seven entries', async () => (await rail.getByRole('button').count()) === 7);
  check('rail order', JSON.stringify(await rail.getByRole('button').allInnerTexts()) ===
    JSON.stringify(['Home', 'Create', 'Library', 'Styles', 'Training', 'Plugins', 'Settings']),
  await rail.getByRole('button').allInnerTexts());
  const create = rail.getByRole('button', { name: 'Create' });
  check('Create is disabled on a fresh profile', await create.isDisabled());
  check('Create says why', (await create.evaluate((b) => document.getElementById(b.getAttribute('aria-describedby'))?.textContent)) === 'Install an engine pack from Plugins first');
  check('Home is the current page', (await rail.getByRole('button', { name: 'Home' }).getAttribute('aria-current')) === 'page');
  await until('Home shows the no-engine state', async () =>
    (await page.getByRole('heading', { name: 'The shell is awake.' }).isVisible()) &&
    (await page.getByText('Install the engine pack to get started.').isVisible()));
  await until('Home polls the engine state while none is installed', async () => engineCalls >= 3, 10000);
  const version = registered('app:getInfo') ? h.curlVerb(core, 'app:getInfo').data.version : null;
  if (version !== null) {
    await until('the footer names the version from app:getInfo', () => page.getByText(`Vorel ${version}`, { exact: true }).isVisible());
  } else {
    console.log('note: app:getInfo is not registered in this Core yet; the footer stays away');
    check('no version footer without app:getInfo', (await page.getByText(/^Vorel \d/).count()) === 0);
  }
  check('the update toast stays hidden', (await page.getByText(/Update .* ready|Downloading update/).count()) === 0);
  const eventsUrl = core.url.replace('http://', 'ws://') + '/v1/events';
  await until('the event socket opens at the Core', async () => sockets.includes(eventsUrl), 10000);
  for (const name of ['Minimize', 'Maximize', 'Close']) {
    check(`title bar control ${name}`, await page.getByRole('button', { name, exact: true }).isVisible());
  }
  check('drag regions marked without a shell', (await page.locator('[data-vorel-drag-region]').count()) === 4);

  // Feedback menu: opens, Escape closes; no backup entry without a shell.
  await page.getByRole('button', { name: 'Send feedback' }).click();
  check('feedback menu lists three kinds', (await page.getByRole('menuitem').allInnerTexts()).join('|') === 'Report a bug|Request a feature|Ask a question');
  await page.keyboard.press('Escape');
  check('Escape closes the feedback menu', (await page.getByRole('menu').count()) === 0);

  await axe('Home', page);
  await h.screenshot(page, 'home-1280');

  // ---- Settings, Engine ---------------------------------------------------
  await rail.getByRole('button', { name: 'Settings' }).click();
  const cards = page.getByRole('main').getByRole('button');
  // Other sections' cards may sit among them; the order is the grid's.
  const SECTION_ORDER = ['Appearance', 'Engine', 'Audio analysis', 'Stems', 'Cloud providers', 'Local model', 'Data location', 'Diagnostics', 'Feedback', 'Updates'];
  await until('Settings shows the Appearance and Engine cards first, the rest in order', async () => {
    const titles = (await cards.allInnerTexts()).map((t) => t.split('\n')[0]);
    return titles.slice(0, 2).join('|') === 'Appearance|Engine' && titles.every((t, i) => i === 0 || SECTION_ORDER.indexOf(t) > SECTION_ORDER.indexOf(titles[i - 1]));
  });
  // Keyboard (on Settings, whose cards are buttons): title bar, then rail, then view; the ring is 2px solid accent.
  await page.evaluate(() => document.activeElement?.blur());
  const stops = [];
  // Enough presses for a full round whatever the number of Settings cards.
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    stops.push(await page.evaluate(() => {
      const el = document.activeElement;
      const area = el.closest('.titlebar') ? 'titlebar' : el.closest('nav[aria-label="Views"]') ? 'rail' : el.closest('main') ? 'view' : el.closest('footer[aria-label="Player"]') ? 'player' : 'other';
      const s = getComputedStyle(el);
      return { area, name: el.getAttribute('aria-label') || el.textContent.trim(), ring: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}` };
    }));
  }
  // One full round, from the first stop in the title bar to the page's end.
  const from = stops.findIndex((s) => s.area === 'titlebar');
  const round = stops.slice(from);
  const areas = round.slice(0, round.findIndex((s) => s.area === 'other') >>> 0).map((s) => s.area);
  const firstRail = areas.indexOf('rail');
  const firstView = areas.indexOf('view');
  check('Tab reaches the title bar, the rail and the view in order',
    areas[0] === 'titlebar' && firstRail > 0 && firstView > firstRail && areas.slice(0, firstRail).every((x) => x === 'titlebar') &&
    areas.slice(firstRail, firstView).every((x) => x === 'rail'), stops);
  const railStop = stops.find((s) => s.area === 'rail');
  check('focus ring is 2px solid accent', railStop && railStop.ring === `solid 2px ${ACCENT}`, railStop);
  check('the disabled Create entry is skipped', !stops.some((s) => s.name === 'Create'));

  await page.getByRole('button', { name: /^Engine/ }).click();
  await until('the performance panel shows the thread counts', () => page.getByText(/CPU threads\.$/).isVisible());
  await page.getByRole('button', { name: /^Safe/ }).click();
  await until('choosing Safe asks for a restart', () => page.getByText('Restart the engine to apply the new thread limit.').isVisible());
  check('Safe reached the Core (perf:info through curl)', h.curlVerb(core, 'perf:info').data.settings.profile === 'safe', h.curlVerb(core, 'perf:info'));
  check('Safe is marked pressed', (await page.getByRole('button', { name: /^Safe/ }).getAttribute('aria-pressed')) === 'true');
  check('the probe offers its first run', await page.getByRole('button', { name: 'Run probe' }).isVisible());
  await axe('Settings, Engine', page);
  await h.screenshot(page, 'settings-engine-1280');
  await rail.getByRole('button', { name: 'Library' }).click();
  check('Library shows its heading', await page.getByRole('heading', { name: 'Library' }).isVisible());
  await rail.getByRole('button', { name: 'Settings' }).click();
  check('Engine is still open after visiting Library',
    await page.getByRole('navigation', { name: 'Settings section' }).getByText('Engine').isVisible());

  // ---- Settings, Appearance: a skin and an override through the Core -----
  await page.getByRole('button', { name: 'All settings' }).click();
  await page.getByRole('button', { name: /^Appearance/ }).click();
  await page.getByRole('button', { name: /^Light Paper/ }).click();
  check('the skin applies at once', (await page.evaluate(() => document.documentElement.dataset.skin)) === 'light-paper');
  check('Export is disabled without edits', await page.getByRole('button', { name: 'Export' }).isDisabled());
  await page.getByRole('button', { name: 'Edit current skin' }).click();
  const accentField = page.getByRole('textbox', { name: 'color.accent value' });
  await accentField.fill('#123456');
  check('typing alone changes nothing', (await page.evaluate(() => document.documentElement.style.getPropertyValue('--color-accent'))) === '');
  await accentField.press('Enter');
  await accentField.blur();
  await until('a committed edit applies at once', async () =>
    (await page.evaluate(() => document.documentElement.style.getPropertyValue('--color-accent'))) === '#123456');
  check('the editor counts the edit', await page.getByText('1 edited').isVisible());
  await axe('Settings, Appearance', page);
  await h.screenshot(page, 'settings-appearance-1280');

  const downloadPromise = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Export' }).click();
  const download = await downloadPromise;
  check('export file name', download.suggestedFilename() === 'vorel-skin-light-paper-custom.vorel-skin', download.suggestedFilename());
  const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  check('the exported file parses back to the same overrides',
    exported.extends === 'light-paper' && JSON.stringify(exported.tokens) === '{"color.accent":"#123456"}', exported);

  if (registered('renderer-prefs:get')) {
    await until('the skin and the override reach renderer-prefs:get', async () => {
      const prefs = h.curlData(core, 'renderer-prefs:get');
      return prefs['vorel.skin'] === 'light-paper' &&
        JSON.parse(prefs['vorel.skin.overrides'] || '{}')['light-paper']?.['color.accent'] === '#123456';
    });
    const b = await h.openPage(browser, server, { core, storage: { 'vorel.display.v1': 'not json' } });
    await until('a page with empty storage gets the skin back from the Core', async () =>
      (await b.page.evaluate(() => document.documentElement.dataset.skin)) === 'light-paper' &&
      (await b.page.evaluate(() => document.documentElement.style.getPropertyValue('--color-accent'))) === '#123456');
    await b.page.reload();
    await until('and keeps it over a reload', async () =>
      (await b.page.evaluate(() => document.documentElement.dataset.skin)) === 'light-paper');
    await noProblems('empty-storage page', b);
    await b.context.close();
  } else {
    console.log('note: renderer-prefs:* is not registered in this Core yet; the choice stays local');
    const b = await h.openPage(browser, server, { core, storage: { 'vorel.display.v1': 'not json' } });
    await until('a page with a broken display document still mounts', () =>
      b.page.getByRole('navigation', { name: 'Views' }).isVisible());
    await noProblems('broken display document', b);
    await b.context.close();
  }

  // Imports: the parser's refusals, then a file made for an installed base.
  const input = page.locator('input[type=file]');
  const cases = [
    ['{oops', 'Not a valid .vorel-skin file (could not parse JSON).'],
    ['[1]', 'Not a valid skin descriptor.'],
    ['{"tokens":{"made.up":"1"}}', 'No recognised skin tokens in this file.'],
  ];
  for (const [text, message] of cases) {
    await input.setInputFiles({ name: 'x.vorel-skin', mimeType: 'application/json', buffer: Buffer.from(text) });
    await until(`import refuses ${text}`, () => page.getByRole('status').getByText(message).isVisible());
  }
  await input.setInputFiles({
    name: 'neon.vorel-skin', mimeType: 'application/json',
    buffer: Buffer.from(JSON.stringify({ name: 'Neon', extends: 'acme.neon', tokens: { 'color.accent': '#00ff88', junk: 'x' } })),
  });
  await until('an import onto an unknown base says so and switches to dark-3d', async () =>
    (await page.getByRole('status').getByText('Imported “Neon” — 1 token(s) onto the dark-3d skin. Unsigned sideload (not from the catalog). unknown base, applied to “dark-3d”; 1 unknown token(s) ignored.').isVisible()) &&
    (await page.evaluate(() => document.documentElement.dataset.skin)) === 'dark-3d');

  // ---- An engine pack placed in the plugins folder while the page runs ----
  // Home, the rail's Create entry and the Plugins view read one engine state
  // and follow it; the Plugins view lists the pack though the catalog is out
  // of reach, and says that in words a person can act on.
  await rail.getByRole('button', { name: 'Plugins' }).click();
  const pluginsView = page.getByRole('region', { name: 'Plugins' });
  await until('Plugins says the catalog could not be reached, in plain words', async () =>
    (await pluginsView.getByRole('alert').innerText().catch(() => '')).startsWith('The plugin catalog could not be reached. Check the internet connection, then try again.'));
  check('no transport text in the Plugins view', !(await pluginsView.innerText()).includes('catalog fetch failed'));
  // The training pack screen says it in the same words.
  await rail.getByRole('button', { name: 'Training' }).click();
  const trainingView = page.getByRole('region', { name: 'Training' });
  await until('the pack screen: not in the catalog, and the catalog out of reach in plain words', async () =>
    (await trainingView.getByText('The training pack is not in the catalog yet. Check back after an update.').isVisible())
    && (await trainingView.getByRole('alert').filter({ hasText: 'catalog' }).innerText().catch(() => ''))
      === 'The plugin catalog could not be reached. Check the internet connection, then try again.');
  check('no transport text on the pack screen', !(await trainingView.innerText()).includes('catalog fetch failed'), await trainingView.innerText());
  await rail.getByRole('button', { name: 'Plugins' }).click();
  st.installEngineV2(pluginsDir, h.tmpDir('v2-work'));
  // Without the catalog a row is named by its id.
  await until('the placed engine shows in the Plugins view', () =>
    pluginsView.getByRole('heading', { level: 3, name: st.V2_PLUGIN, exact: true }).isVisible(), 30000);
  await until('and the rail enables Create', async () => !(await create.isDisabled()), 15000);
  await rail.getByRole('button', { name: 'Home' }).click();
  await until('Home says the engine is ready', () => page.getByRole('heading', { name: 'Ready to create.' }).isVisible(), 30000);
  check('Create says nothing about installing an engine', !(await create.isDisabled()) && (await page.getByText('Install an engine pack from Plugins first').count()) === 0);
  await create.click();
  await until('Create opens on the placed engine, not on "No engine is installed yet."', async () =>
    (await page.getByRole('region', { name: 'Create' }).getByRole('heading', { name: 'Create', level: 1 }).isVisible())
    && (await page.getByText(/No engine is installed yet/).count()) === 0, 15000);
  // Home and the engine cards of Create and Settings say the same of the
  // idle engine that starts on demand: ready, not running.
  const createView = page.getByRole('region', { name: 'Create' });
  await until('Create\'s engine card says "Ready, starts on demand"', () =>
    createView.getByText('Ready, starts on demand', { exact: true }).isVisible(), 15000);
  await rail.getByRole('button', { name: 'Settings' }).click();
  const allSettings = page.getByRole('button', { name: 'All settings' });
  if (await allSettings.isVisible()) await allSettings.click();
  await page.getByRole('main').getByRole('button', { name: /^Engine/ }).click();
  await until('Settings\' engine card says "Ready, starts on demand"', () =>
    page.getByRole('region', { name: 'Settings' }).getByText('Ready, starts on demand', { exact: true }).isVisible(), 15000);
  await allSettings.click();
  await rail.getByRole('button', { name: 'Home' }).click();
  check('Home says the engine is ready and starts on demand, not that it is running',
    (await page.getByText('Your local engine is ready and starts on demand.', { exact: true }).isVisible())
    && (await page.getByText('Your local engine is running.').count()) === 0);
  // The engine removed behind every view (no view asks for a read): the
  // engine state's poll brings it to Home, the rail and Create.
  const removed = h.curlVerb(core, 'plugins:remove', [st.V2_PLUGIN]);
  check('the placed engine is removed', removed.ok === true, removed);
  await until('Home says no engine is installed', () => page.getByText('Install the engine pack to get started.').isVisible(), 15000);
  await until('the rail greys Create again', () => create.isDisabled(), 5000);
  // Create, hidden behind its greyed entry, holds its empty state, not the form.
  const createSection = page.locator('section[aria-label="Create"]');
  await until('Create shows its empty state, and no form', async () =>
    (await createSection.getByText(/No engine is installed yet/).count()) === 1 && (await createSection.locator('.form').count()) === 0, 5000);

  // At the window's minimum width nothing overflows sideways.
  await page.setViewportSize({ width: 880, height: 800 });
  for (const view of ['Home', 'Settings']) {
    await rail.getByRole('button', { name: view }).click();
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    check(`${view} fits 880 px`, wide <= 880, wide);
    await h.screenshot(page, `${view.toLowerCase()}-880`);
  }

  // ---- The Core killed under the page -------------------------------------
  core.stop();
  await new Promise((r) => core.proc.once('exit', r));
  const after = await page.evaluate(() => window.vorel.app.getInfo());
  check('a call after the Core died answers unreachable', after.ok === false && after.error.startsWith('Core unreachable for app:getInfo: '), after);
  await page.waitForTimeout(1500);
  await noProblems('boot page', a);
  await a.context.close();
}

// Contexts that need no live Core for their point, run before it is killed.
async function shellAndBadInput(browser, server, core) {
  // The stand-in shell host records commands and sends the maximize event.
  let maximized = false;
  const shell = {
    window_minimize: null,
    window_toggle_maximize: () => { maximized = !maximized; return null; },
    window_is_maximized: () => maximized,
    window_close: null,
    library_backup_available: true,
    library_backup_open: null,
    core_gesture: () => ({ ok: true, data: null }),
  };
  const s = await h.openPage(browser, server, { core, shell });
  const p = s.page;
  await until('the frame mounts with a shell host', () => p.getByRole('button', { name: 'Minimize' }).isVisible());
  await p.getByRole('button', { name: 'Minimize' }).click();
  await p.getByRole('button', { name: 'Maximize' }).click();
  await until('window controls reach the shell', async () => {
    const c = s.shellCalls.map((x) => x.command);
    return c.includes('window_minimize') && c.includes('window_toggle_maximize') && c.includes('window_is_maximized');
  });
  await p.evaluate(() => window.__vorelShellEmit('window:maximize-change', true));
  await until('the maximize event shows Restore', () => p.getByRole('button', { name: 'Restore' }).isVisible());
  await p.evaluate(() => window.__vorelShellEmit('window:maximize-change', false));
  await until('and back to Maximize', () => p.getByRole('button', { name: 'Maximize' }).isVisible());
  const g = await p.evaluate(() => window.vorel.library.reveal('t1'));
  const gesture = s.shellCalls.find((x) => x.command === 'core_gesture');
  check('a gesture channel goes to core_gesture', g.ok && gesture && JSON.stringify(gesture.args) === '{"channel":"library:reveal","args":["t1"]}', gesture);
  await p.getByRole('button', { name: 'Send feedback' }).click();
  await until('library_backup_available true adds the backup entry', () => p.getByRole('menuitem', { name: 'Library Backup...' }).isVisible());
  await p.getByRole('menuitem', { name: 'Library Backup...' }).click();
  check('the backup entry opens it', s.shellCalls.some((x) => x.command === 'library_backup_open'));
  const marked = await p.evaluate(() => ['.titlebar', '.titlebar .brand', '.titlebar .brand .name', '.titlebar .drag']
    .every((sel) => document.querySelector(sel)?.hasAttribute('data-vorel-drag-region')));
  check('the title bar elements carry the drag-region attribute', marked);
  await noProblems('shell host page', s);
  await s.context.close();

  const t = await h.openPage(browser, server, { core, shell: { ...shell, library_backup_available: 'true' } });
  await until('frame mounts', () => t.page.getByRole('button', { name: 'Send feedback' }).isVisible());
  await t.page.waitForFunction(() => true);
  await until('the backup lookup was asked', async () => t.shellCalls.some((x) => x.command === 'library_backup_available'));
  await t.page.getByRole('button', { name: 'Send feedback' }).click();
  check('the text "true" adds no backup entry', (await t.page.getByRole('menuitem').count()) === 3);
  await t.context.close();

  // No usable Core address: the page says so and nothing mounts.
  const n = await h.openPage(browser, server, { coreValue: { url: '', token: 't', error: '' } });
  await until('no Core address', async () =>
    (await n.page.locator('#app').innerText()) === 'Vorel Core is not available: the shell gave no Core address');
  check('nothing mounts without a Core', (await n.page.getByRole('navigation').count()) === 0);
  await noProblems('no-Core page', n);
  await n.context.close();

  // A wrong token: every call is refused and Home says the state is unavailable.
  const w = await h.openPage(browser, server, { core: { url: core.url, token: 'wrong' } });
  await until('a wrong token shows the unavailable state', () => w.page.getByText('Engine status is unavailable.').isVisible());
  await noProblems('wrong-token page', w);
  await w.context.close();
}

// The views after Home come in a module the page loads once Home is up: a
// view chosen while it loads lands when it arrives, and a module that cannot
// load leaves a message in the view rather than a blank one.
async function lateViews(browser, server, core) {
  const VIEWS_MODULE = /\/assets\/other-views-[\w-]+\.js$/;
  let asked = false;
  let release;
  const released = new Promise((r) => (release = r));
  const l = await h.openPage(browser, server, {
    core,
    onPage: (p) => p.route(VIEWS_MODULE, async (route) => {
      asked = true;
      await released;
      await route.continue();
    }),
  });
  const rail = l.page.getByRole('navigation', { name: 'Views' });
  await until('Home comes up without the views module', () => l.page.getByRole('heading', { name: 'The shell is awake.' }).isVisible());
  await rail.getByRole('button', { name: 'Library' }).click();
  await until('the views module is asked for', () => asked);
  check('Library is the current view while its module loads',
    (await rail.getByRole('button', { name: 'Library' }).getAttribute('aria-current')) === 'page' &&
    (await l.page.getByRole('heading', { name: 'The shell is awake.' }).isHidden()));
  release();
  await until('the module brings Library up', () => l.page.getByRole('heading', { name: 'Library' }).isVisible());
  await rail.getByRole('button', { name: 'Settings' }).click();
  await until('and the next view comes at once', () => l.page.getByRole('button', { name: /^Appearance/ }).isVisible());
  await noProblems('held views page', l);
  await l.context.close();

  const f = await h.openPage(browser, server, { core, onPage: (p) => p.route(VIEWS_MODULE, (route) => route.abort()) });
  const frail = f.page.getByRole('navigation', { name: 'Views' });
  await until('Home comes up when the views module fails', () => f.page.getByRole('heading', { name: 'The shell is awake.' }).isVisible());
  await frail.getByRole('button', { name: 'Settings' }).click();
  await until('a views module that fails says so in the view', () =>
    f.page.getByRole('main').getByRole('alert').getByText('Settings could not be loaded.').isVisible());
  await frail.getByRole('button', { name: 'Home' }).click();
  check('Home still works after the failure', await f.page.getByRole('heading', { name: 'The shell is awake.' }).isVisible());
  await noProblems('failed views page', f);
  await f.context.close();
}

// A bridge provided by another host, for states the Core cannot give yet.
const SCRIPTED = () => {
  const answers = {
    'engine.info': { id: null },
    'update.getStatus': { state: 'downloading', percent: 42 },
    'app.getInfo': { version: '0.1.0-preview.1', platform: 'linux', arch: 'x64' },
    'setup.view': {
      hardware: 'AMD EPYC, 8 threads, no GPU', installed: [], defaultEngine: null,
      recommendation: {
        headline: 'ACE-Step on the processor', reason: 'No supported GPU was found.',
        choice: { engineId: 'acme.engine', stemsId: null, model: 'ACE-Step', quantization: 'q8', backend: 'cpu', secondsPer30: 90, measured: true },
        alternatives: [],
      },
    },
    'catalog.list': [{ id: 'acme.engine', version: '1.0.0', name: 'Acme' }],
    'plugins.modelLicenses': [
      { model: 'ACE-Step', spdx: 'Apache-2.0', summary: 'Weights licence.', termsUrl: 'https://example.org/terms', revision: 'r1' },
      { model: 'Local', spdx: 'Custom', summary: 'A file address.', termsUrl: 'file:///etc/passwd', revision: 'r2' },
      { model: 'Script', spdx: 'Custom', summary: 'A script address.', termsUrl: 'javascript:alert(1)', revision: 'r3' },
    ],
    'skins.list': [{ id: 'acme.neon', name: 'Neon', version: '2.1.0', theme: 'dark', tokens: { 'color.accent': '#00ff88' } }],
    'training.packState': { installed: false, platformSupported: false },
  };
  window.__scriptedCalls = [];
  window.vorel = new Proxy({}, {
    get: (_t, group) => new Proxy({}, {
      get: (_g, method) => (...args) => {
        if (String(method).startsWith('on')) return () => {};
        window.__scriptedCalls.push(`${String(group)}.${String(method)}`);
        const key = `${String(group)}.${String(method)}`;
        return Promise.resolve(key in answers ? { ok: true, data: answers[key] } : { ok: true, data: null });
      },
    }),
  });
};

async function scripted(browser, server) {
  const s = await h.openPage(browser, server, { coreValue: null, scripted: SCRIPTED });
  const p = s.page;
  await until('an update download shows the toast', async () =>
    (await p.getByText('Downloading update', { exact: true }).isVisible()) && (await p.getByText('42%').isVisible()));
  await p.getByRole('button', { name: 'Dismiss' }).click();
  check('Dismiss hides the toast', (await p.getByText('Downloading update', { exact: true }).count()) === 0);
  check('Training stays reachable where it cannot run', !(await p.getByRole('button', { name: 'Training' }).isDisabled()));
  await until('the recommended setup offers its button', () => p.getByRole('button', { name: 'Set up recommended' }).isVisible());
  check('speed label', await p.getByText('about 2 minutes per 30 seconds of music').isVisible());
  await p.getByRole('button', { name: 'Set up recommended' }).click();
  const dialog = p.getByRole('dialog');
  await until('the licence dialog shows', () => dialog.isVisible());
  check('the dialog takes focus', await p.evaluate(() => document.activeElement?.getAttribute('role') === 'dialog'));
  // Tab and Shift+Tab go round the dialog's controls and never leave it.
  const inside = [];
  for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await p.keyboard.press(key);
    inside.push(await p.evaluate(() => !!document.activeElement?.closest('[role="dialog"]') && document.activeElement !== document.body));
  }
  check('focus stays inside the licence dialog', inside.every(Boolean), inside);
  check('an https address is a link', await dialog.getByRole('link', { name: 'https://example.org/terms' }).isVisible());
  check('a file: address is not a link', (await dialog.getByRole('link', { name: /file:/ }).count()) === 0 &&
    await dialog.getByText('file:///etc/passwd').isVisible());
  check('a javascript: address is not a link', (await dialog.getByRole('link', { name: /javascript:/ }).count()) === 0 &&
    await dialog.getByText('javascript:alert(1)').isVisible());
  check('acknowledge waits for the toggle', await dialog.getByRole('button', { name: 'Acknowledge and download' }).isDisabled());
  await axe('licence dialog', p);
  await h.screenshot(p, 'licence-dialog-1280');
  await p.setViewportSize({ width: 480, height: 800 });
  const padding = await dialog.evaluate((el) => getComputedStyle(el).paddingTop);
  check('the licence dialog pads 16 px at 480 px', padding === '16px', padding);
  await p.keyboard.press('Escape');
  await until('Escape closes the licence dialog', async () => (await p.getByRole('dialog').count()) === 0);
  check('declining leaves no message and installs nothing',
    (await p.getByRole('alert').count()) === 0 && !(await p.evaluate(() => window.__scriptedCalls.includes('plugins.install'))));
  await p.setViewportSize({ width: 1280, height: 800 });
  await p.getByRole('button', { name: 'Settings' }).click();
  await p.getByRole('button', { name: /^Appearance/ }).click();
  await until('an installed skin joins the picker with its badge', () => p.getByRole('button', { name: /^Neon plugin/ }).isVisible());
  await p.getByRole('button', { name: /^Neon/ }).click();
  check('the installed skin applies', (await p.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-accent').trim())) === '#00ff88');
  await noProblems('scripted page', s);
  await s.context.close();
}

(async () => {
  try {
    // One Core, one page server, one browser: the side contexts first, then
    // the main flow, which ends by killing the Core under its page.
    // An empty plugins folder of its own: the main flow places an engine in it.
    pluginsDir = h.tmpDir('plugins');
    cleanups.push(() => fs.rmSync(pluginsDir, { recursive: true, force: true }));
    const core = await h.startCore(vorel, { VOREL_PLUGINS_DIR: pluginsDir });
    cleanups.push(() => core.stop());
    const server = await h.startPageServer(pageDir, () => core);
    cleanups.push(() => new Promise((r) => server.server.close(r)));
    const browser = await h.launchBrowser(server.port);
    cleanups.push(() => browser.close());
    await shellAndBadInput(browser, server, core);
    await scripted(browser, server);
    await lateViews(browser, server, core);
    await main(browser, server, core);
  } catch (e) {
    check('the test ran to its end', false, e.stack);
  }
  clearTimeout(watchdog);
  await done();
})();
