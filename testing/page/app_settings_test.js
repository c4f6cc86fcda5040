// The Settings panels for the program's own data and help against the test
// build of the headless Core (its shell routes answered by the gesture
// driver): Data location with the folder chooser, the restart and the backup
// entry; Diagnostics against the upload stand-in with the level read back
// over curl; Engine compatibility on the scripted proof runner with an
// adapter imported through the driver; Feedback's link parsed with Python's
// urllib.parse; Updates on a source and an official build; a scripted bridge
// for a failing level change and the update status row. Cloud providers with
// the key in gnome-keyring (secret-tool reads it back), and Local model,
// against the assist provider stand-in. Run under
// testing/storage/with_keyring.sh.
// Usage: node app_settings_test.js <vorel_test_host> <built page folder>
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const h = require('./harness');
const g = require('./gestures');
const ap = require('./assist_peers');
const { check, until } = h;

const [testHost, pageDir] = process.argv.slice(2);
const STANDINS = path.resolve(__dirname, '../standins');
const cleanups = [];
const done = h.finish(cleanups);
const watchdog = setTimeout(() => {
  console.log('FAIL the test ran out of time');
  done(1);
}, 420000 * h.TIME_SCALE);

/** Finds a file by name under a folder (the Core's data folder sits inside the profile). */
function findFile(root, name) {
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    const p = path.join(root, entry.name);
    if (entry.isFile() && entry.name === name) return p;
    if (entry.isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    }
  }
  return null;
}

const pyJson = (file, key) =>
  execFileSync('/usr/bin/python3', ['-c', 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2]) or "")', file, key], { encoding: 'utf8' }).trim();

async function openSection(page, title) {
  const crumbs = page.getByRole('navigation', { name: 'Settings section' });
  if (await crumbs.count()) await page.getByRole('button', { name: 'All settings' }).click();
  await page.getByRole('button', { name: new RegExp('^' + title) }).click();
  await page.getByRole('heading', { name: title, exact: true }).waitFor();
}

async function axe(what, page) {
  const found = await h.axeFindings(page);
  check(`axe: no serious finding on ${what}`, found.serious.length === 0, found.serious);
}

/** Screenshots at both widths and the no-overflow fact at 880 px. */
async function shots(page, name) {
  for (const width of [1280, 880]) {
    await page.setViewportSize({ width, height: 800 });
    await h.screenshot(page, `${name}-${width}`);
  }
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  check(`${name}: no horizontal overflow at 880 px`, overflow <= 0, overflow);
  await page.setViewportSize({ width: 1280, height: 800 });
}

const sleepTick = () => new Promise((r) => setTimeout(r, 50));

/** The diagnostics upload stand-in; answers {url, script(reply), count()}. */
async function startUploadStandin(dir) {
  const { spawn } = require('child_process');
  const proc = spawn('/usr/bin/python3', [path.join(STANDINS, 'diag_endpoint.py'), dir], { stdio: 'ignore', detached: true });
  const portFile = path.join(dir, 'port');
  const end = Date.now() + 30000;
  while (!fs.existsSync(portFile) || !fs.readFileSync(portFile, 'utf8').trim()) {
    if (Date.now() > end) throw new Error('the upload stand-in wrote no port');
    await sleepTick();
  }
  const port = Number(fs.readFileSync(portFile, 'utf8').trim());
  return {
    url: `http://127.0.0.1:${port}/up`,
    script: (reply) => fs.writeFileSync(path.join(dir, 'script.json'), JSON.stringify(reply || {})),
    stop: () => { try { process.kill(-proc.pid, 'SIGKILL'); } catch (e) { /* gone */ } },
  };
}

/** A one-tensor safetensors file. */
function safetensors(file, tag) {
  const blob = Buffer.from(tag);
  const header = Buffer.from(JSON.stringify({ w: { dtype: 'U8', shape: [blob.length], data_offsets: [0, blob.length] } }));
  const size = Buffer.alloc(8);
  size.writeBigUInt64LE(BigInt(header.length));
  fs.writeFileSync(file, Buffer.concat([size, header, blob]));
}

/**
 * Imports two adapters through the page's bridge and the driver's file
 * pick; the newest ("Proof style") is listed first. Answers their records.
 */
async function layAdapters(page, driver, work) {
  const records = {};
  for (const name of ['Failing style', 'Proof style']) {
    const src = path.join(work, name.replace(' ', '-') + '.safetensors');
    safetensors(src, name);
    driver.once('pick-file', { paths: [src] });
    const imported = await page.evaluate((n) => window.vorel.adapters.importFromDialog('safetensors', { displayName: n }, true), name);
    check(`"${name}" is imported through the driver's file pick`, imported.ok && imported.data && imported.data.sha256, imported);
    records[name] = imported.data;
  }
  return records;
}

async function feedbackWithout(page) {
  await openSection(page, 'Feedback');
  const toggle = page.getByRole('switch', { name: /Attach my latest diagnostics reference/ });
  await until('without a reference the attach toggle is disabled and says why', async () =>
    (await toggle.isDisabled()) && (await page.getByText('None sent yet. Send one from Settings, Diagnostics first.').isVisible()));
  await axe('the Feedback panel', page);
  await shots(page, 'settings-feedback');
}

async function diagnostics(page, core, upload) {
  await openSection(page, 'Diagnostics');
  const level = (name) => page.getByRole('button', { name: new RegExp('^' + name) });
  await until('"Off" is the level shown at first', async () => (await level('Off').getAttribute('aria-pressed')) === 'true');
  check('no send area while off', (await page.getByRole('button', { name: 'Send diagnostics now' }).count()) === 0);
  await level('Errors only').click();
  await until('"Errors only" is stored (diag:getLevel over curl)', () => h.curlVerb(core, 'diag:getLevel').data === 'errors');
  check('"Errors only" is shown pressed', (await level('Errors only').getAttribute('aria-pressed')) === 'true');
  const note = page.getByLabel('Note (optional — what went wrong?)');
  check('the note field has its placeholder', (await note.getAttribute('placeholder')) === 'e.g. Create stays greyed out after install');
  await note.fill('   ');
  await page.getByRole('button', { name: 'Send diagnostics now' }).click();
  await until('a sent bundle shows its reference', () =>
    page.getByText('Sent. Reference diag-000000000001 — share it with the developer.').isVisible(), 60000);
  upload.script({ status: 200, body: JSON.stringify({ ok: false, error: 'quota' }) });
  await page.getByRole('button', { name: 'Send diagnostics now' }).click();
  await until('a refusing receiver shows "Couldn\'t send: quota"', async () =>
    (await page.getByRole('alert').filter({ hasText: 'Couldn\'t send' }).innerText()) === 'Couldn\'t send: quota', 60000);
  upload.script({});
  await axe('the Diagnostics panel', page);
  await shots(page, 'settings-diagnostics');
  await level('Verbose').click();
  await until('"Verbose" is stored', () => h.curlVerb(core, 'diag:getLevel').data === 'verbose');
  await level('Off').click();
  check('"Off" hides the send area at once', (await page.getByRole('button', { name: 'Send diagnostics now' }).count()) === 0);
  await until('"Off" is stored', () => h.curlVerb(core, 'diag:getLevel').data === 'off');
}

async function compatibility(page, driver, records, scriptFile) {
  const good = records['Proof style'];
  const bad = records['Failing style'];
  await openSection(page, 'Diagnostics');
  const panel = page.locator('section', { has: page.getByRole('heading', { name: 'Engine compatibility' }) });
  const select = panel.getByLabel('Acknowledged adapter record');
  await until('the adapters are listed as "<name> — <12 digits>…"', async () =>
    JSON.stringify(await select.locator('option').allInnerTexts()) ===
    JSON.stringify([`Proof style — ${good.sha256.slice(0, 12)}…`, `Failing style — ${bad.sha256.slice(0, 12)}…`]));
  check('the first adapter is selected', (await select.inputValue()) === good.id);
  fs.writeFileSync(scriptFile, 'ok');
  const run = panel.getByRole('button', { name: 'Run compatibility proof' });

  // Declined: the confirmation cancelled, the progress line cleared.
  await run.click();
  await until('a declined confirmation clears the progress line', async () =>
    driver.of('adapters:run-compatibility-proof').length === 1 && (await run.isEnabled()) && (await panel.getByRole('status').count()) === 0);
  const asked = driver.of('confirm')[0];
  check('the run asked for a confirmation for the selected adapter', asked && asked.spec && Array.isArray(asked.spec.buttons) &&
    driver.of('adapters:run-compatibility-proof')[0].args[0] === good.id, asked);

  // Confirmed: the progress events, then the summary.
  driver.once('confirm', { choice: 1 });
  await run.click();
  await until('the run ends with its summary', () => panel.getByText(/^Completed\. Proof .+ was saved locally\.$/).isVisible(), 60000);
  const proof = driver.of('adapters:run-compatibility-proof')[1].reply.data;
  check('the summary names the saved proof', await panel.getByText(`Completed. Proof ${proof.proofId} was saved locally.`).isVisible());
  await until('the last progress line stays', async () => (await panel.getByRole('status').innerText()) === 'Done');
  check('registry and startup line', await panel.getByText('Adapter registry: adapter. Empty root: 0; loaded root: 1. Startup: 1532 ms / 1500 ms.').isVisible());
  check('memory line with "unavailable"', (await panel.getByText(/^GPU memory:/).innerText()) === 'GPU memory: unavailable MB / 850 MB. Same-blueprint comparison: A / B.');
  await axe('the Engine compatibility panel with a summary', page);
  await panel.getByRole('button', { name: 'Reveal A/B audio' }).click();
  await until('"Reveal A/B audio" is recorded with the proof\'s audio path', () => {
    const r = driver.of('adapters:reveal-compatibility-proof')[0];
    return r && r.kind === 'reveal' && r.spec.path.endsWith(`/engine-compatibility/${proof.proofId}/audio/A.wav`) && r.reply.ok;
  });

  // A failing run: the alert, the last progress line kept.
  await select.selectOption(bad.id);
  fs.writeFileSync(scriptFile, 'fail-early');
  driver.once('confirm', { choice: 1 });
  await run.click();
  await until('a failing run shows "Compatibility proof failed: …"', async () =>
    (await panel.getByRole('alert').count()) === 1 &&
    (await panel.getByRole('alert').innerText()) === 'Compatibility proof failed: scripted early failure', 60000);
  check('no summary after a failure', (await panel.getByText(/^Completed\./).count()) === 0);
}

async function feedbackWith(page, driver) {
  await openSection(page, 'Feedback');
  const toggle = page.getByRole('switch', { name: /Attach my latest diagnostics reference/ });
  await until('with a reference the toggle offers it', async () =>
    (await toggle.isEnabled()) && (await page.getByText('Adds diag-000000000001 to the form so the report and its logs connect.').isVisible()));
  await toggle.click();
  await page.getByRole('button', { name: 'Report a bug' }).click();
  await until('the form opened', () => page.getByText('The form opened in your browser.').isVisible());
  const link = driver.of('open-url')[0];
  const parsed = link && JSON.parse(execFileSync('/usr/bin/python3', ['-c',
    'import json,sys,urllib.parse as u; q=dict(u.parse_qsl(u.urlsplit(sys.argv[1]).query)); print(json.dumps(q))', link.spec.url], { encoding: 'utf8' }));
  check('the link is recorded, its kind "bug" and its diag the reference (urllib.parse)',
    parsed && parsed.type === 'bug' && parsed.diag === 'diag-000000000001', link);
  check('the Core was told the reference is attached', link && link.reply.ok && link.reply.data.diagAttached === true, link && link.reply);
}

async function updatesSource(page, core) {
  await openSection(page, 'Updates');
  const info = h.curlVerb(core, 'app:getInfo').data;
  await until('"Version <version> · Source build"', () => page.getByText(`Version ${info.version} · Source build`).isVisible());
  check('the source build hint', await page.getByText('This build was made from source and does not update itself. Rebuild it to update, or install an official build from the Vorel website.').isVisible());
  check('a source build has no status row', (await page.getByRole('button', { name: 'Check now' }).count()) === 0);
  await axe('the Updates panel', page);
  await shots(page, 'settings-updates');
}

async function updatesOfficial(browser, server, secret) {
  const official = await h.startCore(testHost, { VOREL_TEST_SHELL_SECRET: secret, VOREL_OFFICIAL_BUILD: 'true' });
  try {
    const ctx = await h.openPage(browser, server, { core: official });
    const { page } = ctx;
    await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Settings' }).click();
    await openSection(page, 'Updates');
    await until('an official build says so', () => page.getByText(/^Version .+ · Official build$/).isVisible());
    check('the Linux hint', await page.getByText('This Linux build does not update itself yet. Download the new version from the Vorel website and install it in place of this one.').isVisible());
    check('no status row on a build that does not update itself', (await page.getByRole('button', { name: 'Check now' }).count()) === 0);
    // A plain browser (no shell): the Core's refusal for a gesture it can
    // refuse, the bridge's text for a native-only one.
    await openSection(page, 'Feedback');
    await page.getByRole('button', { name: 'Ask a question' }).click();
    await until('feedback in a plain browser shows the Core\'s refusal', () => page.getByText(/^The form could not be opened: .+/).isVisible());
    await openSection(page, 'Data location');
    await page.getByRole('button', { name: 'Choose data folder…' }).click();
    await until('a native-only gesture shows the bridge\'s text', async () =>
      (await page.getByRole('alert').innerText()) === 'storage:choose-location needs the native app and is not available in this client');
    check('no problems on the official build\'s page', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();
  } finally {
    official.stop();
    fs.rmSync(official.profile, { recursive: true, force: true });
  }
}

// A bridge whose answers the test sets: a level change the Core cannot store,
// and the update states of a build that updates itself.
const SCRIPTED = () => {
  window.__calls = [];
  window.__held = 'verbose';
  const answers = {
    'diag.getLevel': () => ({ ok: true, data: window.__held }),
    'diag.setLevel': () => ({ ok: false, error: 'could not save the diagnostics level: disk full' }),
    'app.getInfo': () => ({ ok: true, data: { version: '9.9.9', officialBuild: true, platform: 'win32' } }),
    'update.getStatus': () => ({ ok: true, data: { state: 'current' } }),
    'update.checkNow': () => ({ ok: false, error: 'offline' }),
    'adapters.list': () => ({ ok: true, data: [] }),
  };
  window.vorel = new Proxy({}, {
    get: (_t, group) => new Proxy({}, {
      get: (_g, method) => (...args) => {
        const key = `${String(group)}.${String(method)}`;
        if (String(method).startsWith('on')) {
          window['__' + key] = args[0];
          return () => {};
        }
        window.__calls.push({ key, args });
        return Promise.resolve(key in answers ? answers[key]() : { ok: true, data: null });
      },
    }),
  });
};

async function scriptedCases(browser, server) {
  const ctx = await h.openPage(browser, server, { coreValue: null, scripted: SCRIPTED });
  const { page } = ctx;
  await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Settings' }).click();
  await openSection(page, 'Diagnostics');
  const level = (name) => page.getByRole('button', { name: new RegExp('^' + name) });
  await until('the held level "Verbose" shows', async () => (await level('Verbose').getAttribute('aria-pressed')) === 'true');
  await level('Off').click();
  await until('a failed level change shows the level the Core holds and the failure', async () =>
    (await level('Verbose').getAttribute('aria-pressed')) === 'true' &&
    (await page.getByRole('alert').innerText()) === 'could not save the diagnostics level: disk full');
  const calls = await page.evaluate(() => window.__calls.map((c) => c.key));
  check('the failure asked diag:getLevel again', calls.filter((k) => k === 'diag.getLevel').length === 2, calls);

  await openSection(page, 'Updates');
  await until('a self-updating build shows its hint and status', async () =>
    (await page.getByText('Vorel checks when it opens and while you are using it.').isVisible()) &&
    (await page.getByText('Vorel is up to date.').isVisible()));
  const row = [
    [{ state: 'checking' }, 'Checking for updates…', 'Checking…', true],
    [{ state: 'available', version: '9.9.10' }, 'Update 9.9.10 found — checking its signature…', 'Check now', true],
    [{ state: 'pending', version: '9.9.10' }, 'Update 9.9.10 is being published. Vorel will download it once it is signed.', 'Check now', false],
    [{ state: 'downloading', percent: 42 }, 'Downloading update… 42%', 'Check now', true],
    [{ state: 'error' }, 'Could not check for an update. Try again when you are connected.', 'Check now', false],
  ];
  for (const [status, text, button, disabled] of row) {
    await page.evaluate((s) => window['__update.onStatus'](s), status);
    await until(`status "${status.state}": "${text}", ${button} ${disabled ? 'disabled' : 'enabled'}`, async () =>
      (await page.getByText(text, { exact: true }).isVisible()) &&
      (await page.getByRole('button', { name: button, exact: true }).isDisabled()) === disabled);
  }
  await page.evaluate(() => window['__update.onStatus']({ state: 'current' }));
  await page.getByRole('button', { name: 'Check now' }).click();
  await until('a failing "Check now" sets the error state', () =>
    page.getByText('Could not check for an update. Try again when you are connected.').isVisible());
  await page.evaluate(() => window['__update.onStatus']({ state: 'ready', version: '9.9.10' }));
  await until('"ready" offers "Restart to update"', () => page.getByText('Update 9.9.10 is ready to install.').isVisible());
  await page.getByRole('button', { name: 'Restart to update' }).click();
  await until('"Restart to update" calls update:install', async () =>
    (await page.evaluate(() => window.__calls.map((c) => c.key))).includes('update.install'));
  check('no problems on the scripted page', ctx.problems.length === 0, ctx.problems);
  await ctx.context.close();
}

const KEY = 'sk-or-PAGE-SETTINGS-0042';
const SECRET_SERVICE = 'com.taqentaqen.vorel';
const secretLookup = (provider) => {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', SECRET_SERVICE, 'account', `cloud.${provider}.api-key`], { encoding: 'utf8' });
  } catch (e) {
    return null;
  }
};
const cloudProvider = (core, id) => h.curlVerb(core, 'cloud-providers:snapshot').data.providers.find((p) => p.id === id);

async function cloudProviders(page, core, answers) {
  await openSection(page, 'Cloud providers');
  const card = page.getByRole('article', { name: 'OpenRouter' });
  await until('the OpenRouter card shows its status', () => card.getByText('disabled', { exact: true }).isVisible());
  check('both providers have a card', (await page.getByRole('article').count()) === 2);
  await card.getByRole('button', { name: 'I understand this disclosure' }).click();
  await until('the consent is stored', () => cloudProvider(core, 'openrouter').consented === true);
  await until('the consent button goes', async () => (await card.getByRole('button', { name: 'I understand this disclosure' }).count()) === 0);
  await card.getByRole('switch', { name: 'Enable provider' }).click();
  await until('the provider is enabled', () => cloudProvider(core, 'openrouter').enabled === true);

  const keyField = card.getByLabel('Add or replace key');
  const save = card.getByRole('button', { name: 'Save key' });
  check('"Save key" waits for a key', await save.isDisabled());
  check('"Test connection" and "Remove key" wait for a stored key',
    (await card.getByRole('button', { name: 'Test connection' }).isDisabled()) && (await card.getByRole('button', { name: 'Remove key' }).isDisabled()));
  check('the key field is a password field without autocomplete',
    (await keyField.getAttribute('type')) === 'password' && (await keyField.getAttribute('autocomplete')) === 'off');
  await keyField.fill(KEY);
  await save.click();
  await until('a saved key empties the field', async () => (await keyField.inputValue()) === '' && cloudProvider(core, 'openrouter').hasKey === true);
  check('the key is in gnome-keyring (secret-tool)', secretLookup('openrouter') === KEY);
  await card.getByRole('button', { name: 'Test connection' }).click();
  await until('"Test connection" makes the provider ready', async () => (await card.getByText('ready', { exact: true }).isVisible()));
  await card.getByRole('switch', { name: 'song ideas' }).click();
  await until('the task toggle is stored', () => cloudProvider(core, 'openrouter').tasks['song-ideas'] === true);
  check('the cover task is not offered for OpenRouter', (await card.getByRole('switch', { name: 'cover generation' }).count()) === 0);

  await card.getByRole('button', { name: 'Refresh models' }).click();
  const stamp = () => cloudProvider(core, 'openrouter').lastUpdatedAt;
  await until('"Models updated <local date and time>"', async () => stamp() &&
    (await card.getByText(`Models updated ${new Date(stamp()).toLocaleString('en-US')}`).isVisible()), 60000);
  const items = page.locator('li:has(code)');
  const names = async () => (await items.locator('strong').allInnerTexts()).join('|');
  await until('the registry lists the two text models', async () => (await names()) === 'Vorel Test Chat|Vorel Free Chat');
  const chat = items.filter({ hasText: 'Vorel Test Chat' });
  check('a model row\'s texts', (await chat.innerText()).includes('text → text') && (await chat.innerText()).includes('8,192 context; 4,096 max output') &&
    (await chat.innerText()).includes('$1.00 input / $2.00 output per M tokens — provider-reported estimate'), await chat.innerText());
  await axe('the Cloud providers panel with the registry', page);
  await shots(page, 'settings-cloud');
  const search = page.getByRole('searchbox', { name: 'Search models' });
  for (const [what, act, want, undo] of [
    ['search "free"', () => search.fill('free'), 'Vorel Free Chat', () => search.fill('')],
    ['price "Paid"', () => page.getByRole('combobox', { name: 'Price' }).selectOption('paid'), 'Vorel Test Chat', () => page.getByRole('combobox', { name: 'Price' }).selectOption('all')],
    ['minimum context 5000', () => page.getByLabel('Minimum context').fill('5000'), 'Vorel Test Chat', () => page.getByLabel('Minimum context').fill('')],
    ['maximum price 0.5', () => page.getByLabel('Maximum reported price').fill('0.5'), 'Vorel Free Chat', () => page.getByLabel('Maximum reported price').fill('')],
    ['image output', () => page.getByRole('combobox', { name: 'Modality' }).selectOption('image'), '', () => page.getByRole('combobox', { name: 'Modality' }).selectOption('all')],
  ]) {
    await act();
    await until(`filter ${what}`, async () => (await names()) === want);
    await undo();
  }
  await page.getByRole('combobox', { name: 'Modality' }).selectOption('image');
  await until('no match says how to load models', () => page.getByText('No cached models match these filters. Refresh a ready provider to load its registry.').isVisible());
  await page.getByRole('combobox', { name: 'Modality' }).selectOption('all');

  // Keyboard: the card's toggle, password field and buttons, then the task toggles, in order.
  await card.getByRole('switch', { name: 'Enable provider' }).focus();
  const order = [];
  for (let i = 0; i < 4; i++) {
    order.push(await page.evaluate(() => {
      const el = document.activeElement;
      return el.getAttribute('role') === 'switch' ? 'switch ' + el.querySelector('.label')?.textContent : el.tagName === 'INPUT' ? 'input ' + el.type : el.textContent.trim();
    }));
    await page.keyboard.press('Tab');
  }
  check('Tab moves from "Enable provider" to the key field and its buttons', JSON.stringify(order) ===
    JSON.stringify(['switch Enable provider', 'input password', 'Test connection', 'Remove key']), order);
  await page.getByRole('combobox', { name: 'Idea model' }).focus();
  await page.keyboard.press('Tab');
  check('the default selects are reachable in order', await page.getByRole('combobox', { name: 'Lyrics model' }).evaluate((el) => el === document.activeElement));
  const idea = page.getByRole('combobox', { name: 'Idea model' });
  check('the idea default offers none and the text models', JSON.stringify(await idea.locator('option').allInnerTexts()) ===
    JSON.stringify(['No default selected', 'Vorel Test Chat — vorel/test-chat', 'Vorel Free Chat — vorel/free-chat']));
  await idea.selectOption('vorel/test-chat');
  await until('the idea default is stored', () => h.curlVerb(core, 'cloud-providers:snapshot').data.defaults['song-ideas'] === 'vorel/test-chat');
  await idea.selectOption('');
  await until('"No default selected" clears it', () => !('song-ideas' in h.curlVerb(core, 'cloud-providers:snapshot').data.defaults));

  await card.getByRole('button', { name: 'Remove key' }).click();
  await until('"Remove key" removes it from the keyring', () => cloudProvider(core, 'openrouter').hasKey === false && secretLookup('openrouter') === null);
  check('no verb answer held the key', answers.length > 0 && answers.every((a) => !a.includes(KEY)));
  check('no page text holds the key', !(await page.evaluate(() => document.body.innerText)).includes(KEY));
  const log = findFile(core.profile, 'main.log');
  check('no main.log line holds the key', log && !fs.readFileSync(log, 'utf8').includes(KEY), log);
}

async function cloudReentryAndNoKeyring(browser, server, plugins, standin) {
  // A key document from an older version: the re-entry alert and the focus.
  const profile = h.tmpDir('reentry');
  fs.mkdirSync(path.join(profile, 'Vorel'));
  fs.writeFileSync(path.join(profile, 'Vorel', 'cloud-provider-keys.json'), JSON.stringify({ openrouter: 'enc:AAAAprotected' }));
  const old = await h.startCore(testHost, { VOREL_PLUGINS_DIR: plugins, ...ap.coreEnv(standin) }, { profile });
  try {
    const ctx = await h.openPage(browser, server, { core: old });
    const { page } = ctx;
    await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Settings' }).click();
    await openSection(page, 'Cloud providers');
    const card = page.getByRole('article', { name: 'OpenRouter' });
    await until('the re-entry alert shows', () =>
      card.getByRole('alert').getByText('Enter your OpenRouter API key again. It was saved by an older version of Vorel and cannot be carried over.').isVisible());
    await until('the focus lands in "Enter key again"', async () =>
      page.evaluate(() => document.activeElement?.closest('label')?.innerText.trim() === 'Enter key again'));
    check('no problems on the re-entry page', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();
  } finally {
    old.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  }

  // No secret service on the bus: the alert, saving and enabling impossible.
  const bare = await h.startCore(testHost, { VOREL_PLUGINS_DIR: plugins, ...ap.coreEnv(standin), DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/vorel-test-bus' });
  try {
    const ctx = await h.openPage(browser, server, { core: bare });
    const { page } = ctx;
    await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Settings' }).click();
    await openSection(page, 'Cloud providers');
    await until('without a secret service the secure-storage alert shows', () =>
      page.getByText('Cloud keys are unavailable because this system’s secure key storage is not available. Vorel will not save a plaintext fallback.').isVisible());
    const card = page.getByRole('article', { name: 'OpenRouter' });
    await card.getByLabel('Add or replace key').fill('sk-or-NOWHERE');
    check('"Save key" and "Enable provider" are disabled', (await card.getByRole('button', { name: 'Save key' }).isDisabled()) &&
      (await card.getByRole('switch', { name: 'Enable provider' }).isDisabled()));
    check('no problems on the page without a keyring', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();
  } finally {
    bare.stop();
    fs.rmSync(bare.profile, { recursive: true, force: true });
  }
}

function modelsFile(dir, names) {
  const file = path.join(dir, `models-${names.length}.json`);
  fs.writeFileSync(file, JSON.stringify({ local: names.map((id) => ({ id })) }));
  return file;
}

async function localModel(page, core, work) {
  fs.mkdirSync(path.join(work, 'one'));
  fs.mkdirSync(path.join(work, 'ten'));
  const one = await ap.startAssistStandin(path.join(work, 'one'), ['--models-file', modelsFile(work, ['solo-model'])]);
  const tenNames = Array.from({ length: 10 }, (_, i) => `model-${i}`);
  const ten = await ap.startAssistStandin(path.join(work, 'ten'), ['--models-file', modelsFile(work, tenNames)]);
  try {
    await openSection(page, 'Local model');
    await until('"Not tested yet." at first', () => page.getByText('Not tested yet.').isVisible());
    const portField = page.getByRole('spinbutton', { name: 'Port' });
    const saveBtn = page.getByRole('button', { name: 'Save address' });
    const testBtn = page.getByRole('button', { name: 'Test connection' });
    check('the address select holds the three loopback names', JSON.stringify(await page.getByRole('combobox', { name: 'Address' }).locator('option').allInnerTexts()) ===
      JSON.stringify(['127.0.0.1', 'localhost', '[::1]']));
    check('the stored address: nothing to save, nothing to test while off', (await saveBtn.isDisabled()) && (await testBtn.isDisabled()));
    await page.getByRole('switch', { name: /Use a local model/ }).click();
    await until('"Use a local model" is stored', () => h.curlVerb(core, 'local-model:snapshot').data.enabled === true);
    await until('turned on, the stored address can be tested', () => testBtn.isEnabled());
    await portField.fill(String(one.port));
    check('an edited port enables "Save address" and disables "Test connection"', (await saveBtn.isEnabled()) && (await testBtn.isDisabled()));
    await portField.fill('');
    check('an empty port disables "Save address"', await saveBtn.isDisabled());
    await portField.fill(String(one.port));
    await saveBtn.click();
    await until('the address is saved', async () => h.curlVerb(core, 'local-model:snapshot').data.port === one.port && (await testBtn.isEnabled()) && (await saveBtn.isDisabled()));
    await testBtn.click();
    await until('"1 model available: solo-model"', () => page.getByText('1 model available: solo-model', { exact: true }).isVisible());

    await portField.fill(String(ten.port));
    await saveBtn.click();
    await until('the second address is saved', () => testBtn.isEnabled());
    await testBtn.click();
    const tenLine = '10 models available: model-0, model-1, model-2, model-3, model-4, model-5, model-6, model-7, ...';
    await until('ten models show eight and ", ..."', () => page.getByText(tenLine, { exact: true }).isVisible());
    await axe('the Local model panel', page);
    await shots(page, 'settings-local');

    const before = h.curlVerb(core, 'local-model:snapshot').data;
    ten.stop();
    await testBtn.click();
    await until('a stopped server shows the test\'s error', async () => (await page.getByRole('alert').count()) === 1 &&
      (await page.getByRole('alert').innerText()) === 'Nothing answered on the port you set. Start Ollama, LM Studio, or llama-server and try again.');
    check('the status line is unchanged', await page.getByText(tenLine, { exact: true }).isVisible());
    check('the snapshot is unchanged (curl)', JSON.stringify(h.curlVerb(core, 'local-model:snapshot').data.models) === JSON.stringify(before.models));

    await portField.fill('0');
    await saveBtn.click();
    await until('port 0 shows the Core\'s range', async () => (await page.getByRole('alert').innerText()) === 'enter a port from 1 to 65535');
  } finally {
    one.stop();
    ten.stop();
  }
}

async function dataLocation(page, core, driver, shellState) {
  await openSection(page, 'Data location');
  const panel = page.locator('section', { has: page.getByRole('heading', { name: 'Data location' }) });
  const current = h.curlVerb(core, 'storage:location').data;
  await until('the current data folder is shown as code', async () => (await panel.locator('code').innerText()) === current.dataPath);
  check('the hint names the profile folder', await panel.getByText('Settings, logs, and protected credentials stay in the Vorel profile folder.').isVisible());
  check('no restart without a pending move', (await panel.getByRole('button', { name: 'Restart and move data' }).count()) === 0);

  // A folder that is not empty: the Core's text in the alert, nothing pending.
  const work = h.tmpDir('data-choice');
  const full = path.join(work, 'full');
  fs.mkdirSync(path.join(full, 'sub'), { recursive: true });
  driver.once('pick-folder', { paths: [full] });
  await panel.getByRole('button', { name: 'Choose data folder…' }).click();
  await until('a non-empty folder shows the Core\'s refusal', async () =>
    (await panel.getByRole('alert').innerText()) === 'Choose an empty folder for Vorel data.');
  const pick = driver.of('storage:choose-location')[0];
  check('the chooser was granted as a folder pick', pick && pick.kind === 'pick-folder' && pick.spec.title === 'Choose the folder for Vorel data', pick);

  // A cancelled pick changes nothing and shows no error.
  await panel.getByRole('button', { name: 'Choose data folder…' }).click();
  await until('a cancelled pick clears the error and leaves nothing pending', async () =>
    driver.of('storage:choose-location').length === 2 && (await panel.getByRole('alert').count()) === 0 &&
    (await panel.getByText(/will move managed data/).count()) === 0);

  // A fresh folder: the pending line and the restart, stored in the document.
  const fresh = path.join(work, 'fresh');
  fs.mkdirSync(fresh);
  driver.once('pick-folder', { paths: [fresh] });
  await panel.getByRole('button', { name: 'Choose data folder…' }).click();
  await until('a fresh folder shows the pending move', () =>
    panel.getByText(`Vorel will move managed data to ${fresh} when it restarts.`).isVisible());
  check('"Restart and move data" is offered', await panel.getByRole('button', { name: 'Restart and move data' }).isVisible());
  const doc = findFile(core.profile, 'storage-location.json');
  check('storage-location.json holds the pending folder (Python json)', doc && pyJson(doc, 'pendingDataPath') === fresh, doc);

  // The library backup entry through the shell: a failing open, then one that opens.
  check('"Library Backup..." is offered when the shell has a backup', await panel.getByRole('button', { name: 'Library Backup...' }).isVisible());
  shellState.backupFails = true;
  await panel.getByRole('button', { name: 'Library Backup...' }).click();
  await until('a failing backup open shows its text', async () =>
    (await panel.getByRole('alert').innerText()) === 'Could not open Library Backup: the backup window is gone');
  shellState.backupFails = false;
  await panel.getByRole('button', { name: 'Library Backup...' }).click();
  await until('the backup window is asked for and the error goes', async () =>
    shellState.backupOpens === 2 && (await panel.getByRole('alert').count()) === 0);

  await axe('the Data location panel', page);
  await shots(page, 'settings-data-location');

  // The restart: recorded by the driver (never performed), the panel stays busy.
  await panel.getByRole('button', { name: 'Restart and move data' }).click();
  await until('the relaunch was granted and recorded', () => {
    const r = driver.of('relaunch')[0];
    return r && r.channel === 'storage:restart-to-apply' && r.report.outcome === 'done' && r.reply && r.reply.ok === true;
  });
  await until('the panel stays busy after the restart was approved', async () =>
    (await panel.getByRole('button', { name: 'Choose data folder…' }).isDisabled()) &&
    (await panel.getByRole('button', { name: 'Restart and move data' }).isDisabled()));
  fs.rmSync(work, { recursive: true, force: true });
}

(async () => {
  try {
    const secret = g.makeSecret();
    const work = h.tmpDir('app-settings');
    cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
    fs.mkdirSync(path.join(work, 'upload'));
    const upload = await startUploadStandin(path.join(work, 'upload'));
    cleanups.push(() => upload.stop());
    const adaptersDir = path.join(work, 'adapters');
    const plugins = path.join(work, 'plugins');
    ap.installCloudPlugin(plugins, 'openrouter');
    fs.mkdirSync(path.join(work, 'standin'));
    const standin = await ap.startAssistStandin(path.join(work, 'standin'), ['--key', KEY]);
    cleanups.push(() => standin.stop());
    const core = await h.startCore(testHost, {
      VOREL_PLUGINS_DIR: plugins, ...ap.coreEnv(standin),
      VOREL_TEST_SHELL_SECRET: secret, VOREL_DIAG_ENDPOINT: upload.url, VOREL_ADAPTERS_DIR: adaptersDir,
      VOREL_TEST_PROOF_SCRIPT: '1', VOREL_TEST_PROOF_SCRIPT_FILE: path.join(work, 'proof-script'), VOREL_TEST_PROOF_LOG: path.join(work, 'proof.log'), VOREL_TEST_PROOF_GATE: path.join(work, 'gate'),
    });
    cleanups.push(() => core.stop());
    cleanups.push(() => fs.rmSync(core.profile, { recursive: true, force: true }));
    const driver = await g.startDriver(core, secret);
    const server = await h.startPageServer(pageDir, () => core);
    cleanups.push(() => new Promise((r) => server.server.close(r)));
    const browser = await h.launchBrowser(server.port);
    cleanups.push(() => browser.close());

    const shellState = { backupFails: false, backupOpens: 0 };
    const answers = [];
    const ctx = await h.openPage(browser, server, {
      core,
      onPage: (p) => p.on('response', (r) => {
        if (r.url().startsWith(core.url + '/v1/ipc/')) r.text().then((t) => answers.push(t), () => {});
      }),
      shell: {
        ...driver.shell(),
        library_backup_available: true,
        library_backup_open: () => {
          shellState.backupOpens += 1;
          return shellState.backupFails ? new Error('the backup window is gone') : null;
        },
      },
    });
    const { page } = ctx;
    const rail = page.getByRole('navigation', { name: 'Views' });
    await rail.getByRole('button', { name: 'Settings' }).click();

    const records = await layAdapters(page, driver, work);
    await feedbackWithout(page);
    await diagnostics(page, core, upload);
    await compatibility(page, driver, records, path.join(work, 'proof-script'));
    await feedbackWith(page, driver);
    await updatesSource(page, core);
    await cloudProviders(page, core, answers);
    await localModel(page, core, work);
    // Last: the approved restart leaves the panel busy.
    await dataLocation(page, core, driver, shellState);

    check('no page errors, console errors or failed assets', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();
    await updatesOfficial(browser, server, secret);
    await cloudReentryAndNoKeyring(browser, server, plugins, standin);
    await scriptedCases(browser, server);
  } catch (e) {
    check('the test ran to its end', false, e.stack);
  }
  clearTimeout(watchdog);
  await done();
})();
