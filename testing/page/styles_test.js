// The Styles view and the style picker against the real headless Core (the
// gestures test build, its file dialog answered by the harness's gesture
// driver) with the ACE-Step stand-in installed and the community index
// unreachable: the empty view and the local import's texts in a plain
// browser, the disclosure dialog, an import through the driver (a cancelled
// dialog first), "Show file", the picker (not choosable until the engine
// restarts with it, its engine-side name against the stand-in's /props and
// the take's request), the browse dialog, removal with its confirmation, the
// keyboard, breakpoints, screenshots and axe.
// Then the adapters test build with its community sources (style_sources.js):
// the signed trainings index and the curated offers, filters, a training
// downloaded and an offer added with their progress, bytes against sha256sum.
// Usage: node styles_test.js <gestures test build> <built page folder> <adapters test build>
'use strict';
const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const g = require('./gestures');
const sources = require('./style_sources');
const h = require('./harness');
const st = require('./standins');
const { check, until } = h;

const [vorel, pageDir, adaptersBuild] = process.argv.slice(2);
// The community sources are served by nginx.
require('./tls_nginx').skipWithoutNginx();
const cleanups = [];
const done = h.finish(cleanups);
const watchdog = setTimeout(() => {
  console.log('FAIL the test ran out of time');
  done(1);
}, 420000 * h.TIME_SCALE);

// The engine-side name, written out here as node's own lower-casing gives it.
const registryName = (name, digest) =>
  (name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 40) || 'style') + '-' + digest.slice(0, 8);

/** A small valid safetensors file: the little-endian header length, the header, the data. */
function safetensors(file, tag) {
  const data = Buffer.from(crypto.createHash('sha256').update(tag).digest());
  const header = Buffer.from(JSON.stringify({ w: { dtype: 'U8', shape: [data.length], data_offsets: [0, data.length] } }));
  const len = Buffer.alloc(8);
  len.writeBigUInt64LE(BigInt(header.length));
  fs.writeFileSync(file, Buffer.concat([len, header, data]));
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// Button texts of a download or an install in progress, as they appear.
const RECORD_PROGRESS = () => {
  window.__progressTexts = [];
  const watch = () => new MutationObserver(() => {
    for (const b of document.querySelectorAll('button')) {
      const t = b.textContent.trim();
      if (/^(Starting|Downloading \d+%|Adding \d+%)$/.test(t) && !window.__progressTexts.includes(t)) window.__progressTexts.push(t);
    }
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  document.addEventListener('DOMContentLoaded', watch);
};

async function communitySources(browser, server, setCore) {
  const work = h.tmpDir('style-sources');
  const profile = h.tmpDir('profile');
  cleanups.push(() => [work, profile].forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
  const src = await sources.layStyleSources(work, path.join(profile, 'Vorel'));
  cleanups.push(() => src.stop());
  const core = await h.startCore(adaptersBuild, src.env, { profile });
  cleanups.push(() => core.stop());
  setCore(core);
  const ctx = await h.openPage(browser, server, { core, scripted: RECORD_PROGRESS });
  const page = ctx.page;
  const texts = () => page.evaluate(() => window.__progressTexts);
  await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Styles' }).click();
  const view = page.getByRole('region', { name: 'Styles' });
  const trainings = view.getByRole('list', { name: 'Community trainings' }).locator(':scope > [role="listitem"]:not([hidden])');
  await until('the signed index lists three trainings', async () => (await trainings.count()) === 3, 30000);
  check('newest first', JSON.stringify(await trainings.getByRole('heading').allInnerTexts()) ===
    JSON.stringify(['night-groove', 'dusty-texture', 'plain-old']), await trainings.getByRole('heading').allInnerTexts());
  const card = (name) => trainings.filter({ has: page.getByRole('heading', { name, exact: true }) });
  check('"Yours" on the user\'s own training only', (await card('night-groove').getByText('Yours', { exact: true }).count()) === 1 &&
    (await trainings.getByText('Yours', { exact: true }).count()) === 1);
  check('tags, size and counts', await card('dusty-texture').getByRole('list', { name: 'Training tags' }).isVisible() &&
    await card('dusty-texture').getByText(/^3\.0 MB · 1 download · Updated 2026-03-01$/).isVisible() &&
    await card('plain-old').getByText(/2 downloads/).isVisible());
  const offers = view.getByRole('list', { name: 'Curated styles' }).locator(':scope > [role="listitem"]:not([hidden])');
  await until('two curated offers, by name', async () => JSON.stringify(await offers.getByRole('heading').allInnerTexts()) ===
    JSON.stringify(['Acked offer', 'Experimental offer']), 30000);
  check('"2 available"', await view.getByText('2 available', { exact: true }).isVisible());
  const acked = offers.filter({ has: page.getByRole('heading', { name: 'Acked offer' }) });
  check('offer facts', await acked.getByText('Research terms').isVisible() && await acked.getByText('Compatibility unproven · Safetensors').isVisible() &&
    await offers.getByText('Experimental', { exact: true }).isVisible());

  // Filters over every section.
  const category = view.getByRole('group', { name: 'Category' });
  const origin = view.getByRole('group', { name: 'Origin' });
  await category.getByRole('button', { name: 'Texture' }).click();
  check('"Texture": one training, no offers', (await trainings.count()) === 1 && await view.getByText('No curated styles match — clear filters.').isVisible());
  await category.getByRole('button', { name: 'Other' }).click();
  check('"Other": the training without categories and the offers', (await trainings.count()) === 1 &&
    (await card('plain-old').count()) === 1 && (await offers.count()) === 2);
  await category.getByRole('button', { name: 'All' }).click();
  await origin.getByRole('button', { name: 'Trained' }).click();
  check('"Trained": the user\'s own training, no offers', (await trainings.count()) === 1 && (await card('night-groove').count()) === 1 &&
    await view.getByText('No curated styles match — clear filters.').isVisible());
  await origin.getByRole('button', { name: 'Trained' }).click();
  await origin.getByRole('button', { name: 'Experimental' }).click();
  check('"Experimental": the experimental offer only', (await offers.count()) === 1 && (await trainings.count()) === 0);
  await origin.getByRole('button', { name: 'Experimental' }).click();
  await axe(page, 'the Styles view with community sources');
  await h.screenshot(page, 'styles-community-1280');

  // A training downloaded.
  await card('dusty-texture').getByRole('button', { name: 'Download' }).click();
  await until('"Downloaded"', () => card('dusty-texture').getByText('Downloaded', { exact: true }).isVisible(), 60000);
  const seen = await texts();
  check('the button read "Downloading <n>%" on the way', seen.some((t) => /^Downloading \d+%$/.test(t)), seen);
  const listed = h.curlVerb(core, 'adapters:list').data || [];
  const downloaded = listed.find((a) => a.origin === 'downloaded');
  check('in adapters:list as downloaded', !!downloaded, listed);
  const served = src.trainings[0].file;
  const storedFiles = [];
  (function walk(dir) {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.safetensors')) storedFiles.push(p);
    }
  })(path.join(profile, 'Vorel'));
  check('the library holds the served bytes (sha256sum)', storedFiles.some((f) =>
    execFileSync('sha256sum', [f], { encoding: 'utf8' }).split(' ')[0] === served.sha256), storedFiles);
  const mine = view.getByRole('list', { name: 'Installed styles' }).getByRole('listitem');
  await until('My library shows it "Downloaded"', async () => (await mine.count()) === 1 && (await mine.getByText('Downloaded', { exact: true }).isVisible()));

  // An offer that needs the acknowledgement.
  const add = acked.getByRole('button', { name: 'Acknowledge to add' });
  check('"Acknowledge to add" waits for the switch', await add.isDisabled());
  await acked.getByRole('switch', { name: /I understand the risks/ }).click();
  await acked.getByRole('button', { name: 'Add to library' }).click();
  const dialog = page.getByRole('dialog', { name: 'Review before continuing' });
  await until('the disclosure dialog for the offer', () => dialog.isVisible());
  check('its source is an https link', await dialog.getByRole('link', { name: /\/org\/acked-offer$/ }).isVisible());
  await dialog.getByRole('switch', { name: /I understand the limits/ }).click();
  await dialog.getByRole('button', { name: 'Add to library' }).click();
  await until('"In library"', () => acked.getByText('In library', { exact: true }).isVisible(), 60000);
  const seen2 = await texts();
  check('the button read "Adding <n>%" on the way', seen2.some((t) => /^Adding \d+%$/.test(t)), seen2);
  await until('every section reloaded: two installed styles', async () => (await mine.count()) === 2);
  check('the offer\'s style reads "Community"', await mine.getByText('Community', { exact: true }).isVisible());
  check('no page error or console error with community sources', ctx.problems.length === 0, ctx.problems);
  await ctx.context.close();
}

async function axe(page, what) {
  const f = await h.axeFindings(page);
  check(`axe: no serious finding on ${what}`, f.serious.length === 0, f.serious);
}

(async () => {
  try {
    const plugins = h.tmpDir('plugins');
    const aceState = h.tmpDir('ace-state');
    const tracksDir = h.tmpDir('tracks');
    const files = h.tmpDir('style-files');
    cleanups.push(() => [plugins, aceState, tracksDir, files].forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
    const ace = st.installAce(plugins, aceState);
    const indexPort = await new Promise((resolve) => {
      const s = require('net').createServer();
      s.listen(0, '127.0.0.1', () => {
        const { port } = s.address();
        s.close(() => resolve(port));
      });
    });
    const secret = g.makeSecret();
    const core = await h.startCore(vorel, {
      VOREL_PLUGINS_DIR: plugins, VOREL_TRACKS_DIR: tracksDir, VOREL_TRAININGS_INDEX_BASE: `http://127.0.0.1:${indexPort}/idx`,
      VOREL_TEST_SHELL_SECRET: secret,
    });
    cleanups.push(() => core.stop());
    const driver = await g.startDriver(core, secret);
    let current = core;
    const server = await h.startPageServer(pageDir, () => current);
    cleanups.push(() => new Promise((r) => server.server.close(r)));
    const browser = await h.launchBrowser(server.port);
    cleanups.push(() => browser.close());
    // First a plain browser: no shell, so the file dialog is not there.
    let ctx = await h.openPage(browser, server, { core });
    let page = ctx.page;
    const axe = async (what) => {
      const f = await h.axeFindings(page);
      check(`axe: no serious finding on ${what}`, f.serious.length === 0, f.serious);
    };
    let rail = page.getByRole('navigation', { name: 'Views' });

    // ---- The Styles view on a fresh profile --------------------------------
    await rail.getByRole('button', { name: 'Styles' }).click();
    let view = page.getByRole('region', { name: 'Styles' });
    await until('the index is unreachable', () =>
      view.getByText('The community library is unreachable. Downloaded and imported styles keep working.').isVisible());
    await until('no curated offers in this build', () => view.getByText('No styles are available right now. Reload styles and try again.').isVisible());
    await until('an empty library', () => view.getByText('Nothing installed yet. Download or import a style above.').isVisible());
    check('"0 styles"', await view.getByText('0 styles', { exact: true }).isVisible());
    let category = view.getByRole('group', { name: 'Category' });
    let origin = view.getByRole('group', { name: 'Origin' });
    check('"All" is pressed at first', (await category.getByRole('button', { name: 'All' }).getAttribute('aria-pressed')) === 'true');
    await category.getByRole('button', { name: 'Texture' }).click();
    check('one category pressed', JSON.stringify(await category.getByRole('button').evaluateAll((b) => b.map((x) => x.getAttribute('aria-pressed')))) ===
      JSON.stringify(['false', 'true', 'false', 'false']));
    await category.getByRole('button', { name: 'All' }).click();

    // Local import: its texts, the disclosure dialog, and the native-only answer with the form kept.
    await view.getByRole('button', { name: 'Add local style' }).click();
    check('the toggle reads "Close import"', await view.getByRole('button', { name: 'Close import' }).isVisible());
    const chooseFile = view.getByRole('button', { name: 'Choose file' });
    check('"Choose file" waits for the risk switch', await chooseFile.isDisabled());
    await view.getByRole('switch', { name: /I understand the risks/ }).click();
    await chooseFile.click();
    check('a blank name is refused', await view.getByText('Name this style before choosing its file.').isVisible());
    const NAME = 'İstanbul Texture';
    await view.getByLabel('Style name').fill(NAME);
    await view.getByLabel(/Source link/).fill('file:///etc/passwd');
    await view.getByLabel(/Publisher license or terms/).fill('  ');
    await view.getByLabel(/Additional terms/).fill('Only for tests.');
    await chooseFile.click();
    let dialog = page.getByRole('dialog', { name: 'Review before continuing' });
    await until('the disclosure dialog opens', () => dialog.isVisible());
    check('the dialog takes focus', await page.evaluate(() => document.activeElement?.getAttribute('role') === 'dialog'));
    check('its lead names the style', await dialog.getByText(`${NAME} is a community or local style. It is not certified or enabled for generation.`).isVisible());
    check('a file: source is no link', (await dialog.getByRole('link').count()) === 0 && await dialog.getByText('file:///etc/passwd').isVisible());
    check('blank claims read "Not supplied"', (await dialog.getByText('Not supplied', { exact: true }).count()) === 2);
    check('additional terms shown', await dialog.getByText('Only for tests.').isVisible());
    const confirm = dialog.getByRole('button', { name: 'Choose style file' });
    check('confirm waits for "I understand the limits"', await confirm.isDisabled());
    await dialog.getByRole('switch', { name: /I understand the limits/ }).click();
    check('the switch enables confirm', !(await confirm.isDisabled()));
    await axe('the disclosure dialog');
    await h.screenshot(page, 'styles-disclosure-1280');
    await page.setViewportSize({ width: 480, height: 800 });
    check('the dialog pads 16 px at 480 px', (await dialog.evaluate((d) => getComputedStyle(d).paddingLeft)) === '16px');
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.keyboard.press('Escape');
    check('Escape closes the dialog', (await dialog.count()) === 0);
    await chooseFile.click();
    check('the switch starts off each time', (await dialog.getByRole('switch', { name: /I understand the limits/ }).getAttribute('aria-checked')) === 'false');
    await dialog.getByRole('switch', { name: /I understand the limits/ }).click();
    await confirm.click();
    await until('a plain browser cannot show the file dialog', () =>
      view.getByText('adapters:import-from-dialog needs the native app and is not available in this client').isVisible());
    check('the form is kept', (await view.getByLabel('Style name').inputValue()) === NAME);
    await axe('the Styles view');
    await h.screenshot(page, 'styles-empty-1280');

    check('no page error in the plain browser', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();

    // ---- An import through the shell's file dialog --------------------------
    ctx = await h.openPage(browser, server, { core, shell: driver.shell() });
    page = ctx.page;
    rail = page.getByRole('navigation', { name: 'Views' });
    view = page.getByRole('region', { name: 'Styles' });
    category = view.getByRole('group', { name: 'Category' });
    origin = view.getByRole('group', { name: 'Origin' });
    dialog = page.getByRole('dialog', { name: 'Review before continuing' });
    const file = path.join(files, 'istanbul.safetensors');
    const digest = safetensors(file, 'istanbul');
    await rail.getByRole('button', { name: 'Styles' }).click();
    await view.getByRole('button', { name: 'Add local style' }).click();
    await view.getByLabel('Style name').fill(NAME);
    await view.getByRole('switch', { name: /I understand the risks/ }).click();
    const chooseDialog = async () => {
      await view.getByRole('button', { name: 'Choose file' }).click();
      await dialog.getByRole('switch', { name: /I understand the limits/ }).click();
      await dialog.getByRole('button', { name: 'Choose style file' }).click();
    };
    await chooseDialog();
    await until('the cancelled file dialog was asked', () => driver.of('adapters:import-from-dialog').length === 1);
    check('a cancelled dialog keeps the form', (await view.getByLabel('Style name').inputValue()) === NAME &&
      (h.curlVerb(core, 'adapters:list').data || []).length === 0);
    driver.once('pick-file', { paths: [file] });
    await chooseDialog();
    await until('the picked file is imported and the form closes', async () =>
      (h.curlVerb(core, 'adapters:list').data || []).length === 1 && (await view.getByRole('button', { name: 'Add local style' }).isVisible()));
    const importAction = driver.of('adapters:import-from-dialog')[1];
    check('the import carried the format, the details and the acknowledgement', importAction.args[0] === 'safetensors' &&
      importAction.args[1].displayName === NAME && importAction.args[2] === true, importAction.args);
    const imported = { data: h.curlVerb(core, 'adapters:list').data[0] };
    const styleId = imported.data?.id;
    // The library's copy is the file the engine loads; its digest names it.
    const stored = [];
    (function walk(dir) {
      for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) walk(p);
        else if (e.name.endsWith('.safetensors')) stored.push(p);
      }
    })(core.profile);
    check('one stored copy, equal to the source', stored.length === 1 &&
      execFileSync('sha256sum', [stored[0]], { encoding: 'utf8' }).split(' ')[0] === digest, stored);
    // The record's digest covers the format and each file's name, sha256sum and size.
    const content = crypto.createHash('sha256').update('vorel-adapter-v1:safetensors\0')
      .update(`${path.basename(stored[0])}\0${digest}\0${fs.statSync(stored[0]).size}\0`).digest('hex');
    check('the record\'s digest is the content digest of the stored file', imported.data?.sha256 === content,
      { record: imported.data?.sha256, content });
    const engineName = registryName(NAME, imported.data?.sha256 || '');
    check('"İ" lower-cases as JavaScript does', engineName.startsWith('i-stanbul-texture-'), engineName);
    const mine = view.getByRole('list', { name: 'Installed styles' }).getByRole('listitem');
    await until('My library lists the import', async () => (await mine.count()) === 1 && (await mine.getByRole('heading', { name: NAME }).isVisible()));
    check('"1 style"', await view.getByText('1 style', { exact: true }).isVisible());
    check('origin "Imported" and "Model details not supplied"', await mine.getByText('Imported').isVisible() &&
      await mine.getByText('Model details not supplied').isVisible());
    check('the total on disk', await view.getByText(/^Total on disk: \d+\.\d MB$/).isVisible());
    await mine.getByRole('button', { name: 'Show file' }).click();
    await until('"Show file" is recorded with the style\'s path', () => {
      const r = driver.of('adapters:reveal')[0];
      return r && r.kind === 'reveal' && r.args[0] === styleId && [stored[0], path.dirname(stored[0])].includes(r.spec?.path) && r.reply.ok;
    });
    await category.getByRole('button', { name: 'Texture' }).click();
    check('"Texture" hides installed styles', await view.getByText('No installed styles match — clear filters.').isVisible());
    await category.getByRole('button', { name: 'All' }).click();
    await origin.getByRole('button', { name: 'Trained' }).click();
    check('"Trained" hides imports', await view.getByText('No installed styles match — clear filters.').isVisible());
    check('a pressed origin shows its state', (await origin.getByRole('button', { name: 'Trained' }).getAttribute('aria-pressed')) === 'true');
    await origin.getByRole('button', { name: 'Trained' }).click();
    check('no origin shows imports again', (await mine.count()) === 1);

    // ---- The style picker in Create ------------------------------------------
    await until('the engine runs', async () => (await page.evaluate(() => window.vorel.engine.info())).data?.running === true, 60000);
    await rail.getByRole('button', { name: 'Create' }).click();
    const create = page.getByRole('region', { name: 'Create' });
    const pickerButton = create.getByRole('button', { name: /^Style / });
    await until('the picker shows "None"', async () => (await pickerButton.innerText()).includes('None') && !(await pickerButton.isDisabled()), 30000);
    await pickerButton.click();
    const list = create.getByRole('listbox', { name: 'Styles' });
    const option = list.getByRole('option', { name: new RegExp(NAME) });
    await until('the imported style is listed', () => option.isVisible());
    check('not loaded: not choosable, with its reason', (await option.getAttribute('aria-disabled')) === 'true' &&
      (await option.getAttribute('title')) === 'Restart the engine to load this style.');
    await option.click({ force: true });
    check('choosing it does nothing', (await pickerButton.innerText()).includes('None'));
    await axe('the picker list');
    await h.screenshot(page, 'styles-picker-1280');
    // The keyboard: the search field's Down arrow enters the list, arrows move, Enter chooses.
    await create.getByRole('searchbox', { name: 'Search styles' }).focus();
    await page.keyboard.press('ArrowDown');
    check('Down enters the list at "None"', await page.evaluate(() => document.activeElement?.textContent?.trim() === 'None'));
    await page.keyboard.press('ArrowDown');
    check('Down moves to the style', await page.evaluate(() => document.activeElement?.getAttribute('role') === 'option' && !document.activeElement.textContent.includes('None')));
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await until('Enter chooses "None" and closes the list', async () => (await list.count()) === 0);
    await pickerButton.click();
    check('a style not loaded offers "Restart engine"', await create.getByRole('button', { name: 'Restart engine' }).isVisible());
    await create.getByRole('button', { name: 'Restart engine' }).click();
    await until('the engine restarts with the style and lists it', async () =>
      ((await page.evaluate(() => window.vorel.engine.info())).data?.runtime?.adapters || []).includes(engineName), 60000);
    await until('the row becomes choosable', async () => (await option.getAttribute('aria-disabled')) === 'false', 30000);
    await option.focus();
    await page.keyboard.press('Enter');
    await until('the button shows the chosen style', async () => (await pickerButton.innerText()).includes(NAME));
    await create.getByRole('spinbutton', { name: 'Scale', exact: true }).fill('0.8');
    await create.getByLabel('Prompt', { exact: true }).fill('a texture take');
    await create.getByRole('button', { name: /^(Generate|Add to queue)$/ }).click();
    await until('the queued take carries the engine-side name', () => {
      const snap = h.curlVerb(core, 'queue:snapshot').data;
      const all = [...(snap?.entries || []), ...(snap?.history || [])];
      return all.some((e) => e.request?.config?.adapter === engineName && e.request?.config?.adapterScale === 0.8);
    }, 30000);
    await until('the stand-in received /synth with the style', async () =>
      (await ace.requests()).some((r) => r.path === '/synth' && JSON.stringify(r.body).includes(engineName)), 90000);

    // The browse dialog from the picker.
    await pickerButton.click();
    await create.getByRole('button', { name: 'Browse more…' }).click();
    const browse = page.getByRole('dialog', { name: 'Browse community trainings' });
    await until('the browse dialog opens', () => browse.isVisible());
    check('it takes focus', await page.evaluate(() => document.activeElement?.getAttribute('aria-label') === 'Browse community trainings'));
    check('its tabs expose their pressed state', (await browse.getByRole('button', { name: 'All' }).getAttribute('aria-pressed')) === 'true');
    await until('it shows the unreachable index', () => browse.getByText(/The community library is unreachable/).isVisible());
    await axe('the browse dialog');
    await h.screenshot(page, 'styles-browse-1280');
    // The library document unreadable (a folder in its place) when the dialog closes and the picker reloads.
    const doc = path.join(core.profile, 'Vorel', 'adapters', 'library.json');
    fs.renameSync(doc, doc + '.aside');
    fs.mkdirSync(doc);
    check('adapters:list fails with a folder at the document', h.curlVerb(core, 'adapters:list').ok === false);
    let listReads = 0;
    page.on('requestfinished', (r) => r.url().endsWith('/v1/ipc/adapters%3Alist') && listReads++);
    await page.keyboard.press('Escape');
    await until('closing the dialog reads the library again', () => listReads >= 1);
    check('Escape closes the browse dialog', (await browse.count()) === 0);
    if ((await list.count()) === 0) await pickerButton.click();
    await until('the picker keeps its earlier list', async () => (await list.getByRole('option', { name: new RegExp(NAME) }).count()) === 1);
    await page.keyboard.press('Escape');
    fs.rmdirSync(doc);
    fs.renameSync(doc + '.aside', doc);

    // ---- Layout -----------------------------------------------------------------
    await rail.getByRole('button', { name: 'Styles' }).click();
    await page.setViewportSize({ width: 880, height: 800 });
    check('no horizontal overflow at 880 px', await page.evaluate(() => {
      const main = document.querySelector('main');
      return main.scrollWidth <= main.clientWidth;
    }));
    await h.screenshot(page, 'styles-880');
    await page.setViewportSize({ width: 1280, height: 800 });

    // ---- Removal asks once ----------------------------------------------------
    await mine.getByRole('button', { name: 'Remove' }).click();
    const confirmRemove = mine.getByRole('button', { name: `Confirm remove ${NAME}` });
    check('"Remove" asks first', await confirmRemove.isVisible());
    check('the confirmation has the focus', await confirmRemove.evaluate((b) => b === document.activeElement));
    await page.keyboard.press('Escape');
    check('Escape brings "Remove" back', await mine.getByRole('button', { name: 'Remove' }).evaluate((b) => b === document.activeElement));
    check('still in the library', (h.curlVerb(core, 'adapters:list').data || []).length === 1);
    await mine.getByRole('button', { name: 'Remove' }).focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await until('gone from adapters:list', () => (h.curlVerb(core, 'adapters:list').data || []).every((s) => s.id !== styleId));
    await until('every section reloaded', () => view.getByText('Nothing installed yet. Download or import a style above.').isVisible());

    check('no page error or console error', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();

    await communitySources(browser, server, (c) => (current = c));
    clearTimeout(watchdog);
    await done();
  } catch (e) {
    console.log('FAIL ' + (e.stack || e));
    clearTimeout(watchdog);
    await done(1);
  }
})();
