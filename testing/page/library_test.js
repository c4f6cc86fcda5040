// The Library view and track details against the real headless Core: sox-made
// WAVs in the tracks folder taken in as imported tracks, takes made by the
// ACE-Step stand-in (one plain, one blind pair), and every library operation
// done in the page and read back with curl: listing, search, the four sorts,
// view options in the display preferences, rename, rating, folders, filing,
// deletion with its confirmation, the order of quick changes, the details
// drawer against soxi and stat, remix into Create, the keyboard, breakpoints,
// screenshots and axe; then a 10,000-track library: a bounded window of rows
// and keyboard navigation to its end.
// Usage: node library_test.js <vorel program> <built page folder>
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const h = require('./harness');
const st = require('./standins');
const { writeLibraryDocument } = require('./library_fixture');
const { check, until } = h;

const [vorel, pageDir] = process.argv.slice(2);
const cleanups = [];
const done = h.finish(cleanups);
const watchdog = setTimeout(() => {
  console.log('FAIL the test ran out of time');
  done(1);
}, 420000 * h.TIME_SCALE);

const DAY = 86400000;
const WAVS = [
  // file, rate, channels, bits, seconds, age in days
  ['alphaone.wav', 44100, 2, 16, 8.0, 1],
  ['betatwoo.wav', 48000, 1, 24, 1.5, 2],
  ['gammathr.wav', 22050, 2, 16, 1.0, 3],
];
const soxi = (flag, file) => execFileSync('soxi', [flag, file], { encoding: 'utf8' }).trim();

(async () => {
  try {
    const plugins = h.tmpDir('plugins');
    const aceState = h.tmpDir('ace-state');
    const tracksDir = h.tmpDir('tracks');
    cleanups.push(() => [plugins, aceState, tracksDir].forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
    st.installAce(plugins, aceState);
    // A library document from before the Core refused reserved folder names.
    fs.writeFileSync(path.join(tracksDir, 'library.json'), JSON.stringify({
      version: 1, tracks: [], folders: [{ id: 'nf', name: 'No Folder', createdAt: 1, sortOrder: 9 }], prompts: [],
    }));
    const now = Date.now();
    for (const [file, rate, ch, bits, sec, age] of WAVS) {
      const p = path.join(tracksDir, file);
      execFileSync('sox', ['-n', '-r', String(rate), '-c', String(ch), '-b', String(bits), p, 'synth', String(sec), 'sine', '440', 'vol', '0.3']);
      const t = new Date(now - age * DAY);
      fs.utimesSync(p, t, t);
    }
    const soxFacts = Object.fromEntries(WAVS.map(([file]) => [file, { dur: soxi('-D', path.join(tracksDir, file)) }]));

    const core = await h.startCore(vorel, { VOREL_PLUGINS_DIR: plugins, VOREL_TRACKS_DIR: tracksDir });
    cleanups.push(() => core.stop());
    const list = () => h.curlData(core, 'library:list');
    const folders = () => h.curlData(core, 'library:folders');
    // The listed track a test reads a field of: a track that is not listed
    // throws, so a field read as unset is never a missing track.
    const listed = (pred) => {
      const t = list().find(pred);
      if (!t) throw new Error('the track is not in library:list');
      return t;
    };
    const byName = (name) => list().find((t) => t.name === name);
    await until('the start-up import lists the three WAVs as "Imported …" tracks', () =>
      ['Imported alphaone', 'Imported betatwoo', 'Imported gammathr'].every((n) => byName(n)), 20000);

    // Bad stored view options: read as defaults field by field, the rest kept.
    h.curlVerb(core, 'renderer-prefs:set', ['vorel.display.v1', JSON.stringify({
      version: 1, player: { waveformMode: 'mirrored' }, library: { sortOrder: 'size', showSeed: 'yes', showPreset: false },
    })]);

    const server = await h.startPageServer(pageDir, () => core);
    cleanups.push(() => new Promise((r) => server.server.close(r)));
    const browser = await h.launchBrowser(server.port);
    cleanups.push(() => browser.close());
    const log = [];
    const early = { prompt: null, hold: false, listed: false, detailRead: false };
    // A hold a test opens with release().
    const hold = () => { let release; const promise = new Promise((r) => { release = r; }); return { promise, release }; };
    let analysisHeld = hold();
    analysisHeld.release();
    let bareRecord = false;
    const ctx = await h.openPage(browser, server, {
      core,
      onPage: async (p) => {
        const channel = (r) => (r.url().startsWith(core.url + '/v1/ipc/') ? decodeURIComponent(r.url().slice(r.url().lastIndexOf('/') + 1)) : null);
        p.on('request', (r) => channel(r) && log.push({ at: 'sent', channel: channel(r), body: r.postData() }));
        p.on('requestfinished', (r) => channel(r) && log.push({ at: 'answered', channel: channel(r) }));
        // A take's analysis that ends after the page's reads: while a test
        // holds it, the track of the named prompt is listed without detected
        // facts and its processor jobs read as running.
        await h.editAnswers(p, `${core.url}/v1/ipc/library%3Alist`, (body) => {
          const t = early.hold && body.ok ? body.data.find((x) => x.prompt === early.prompt) : null;
          if (t) {
            early.listed = true;
            delete t.detected;
          }
        });
        // ... and a generation record without phases or trace, when a test asks for one.
        await h.editAnswers(p, `${core.url}/v1/ipc/library%3Adetail`, (body) => {
          if (bareRecord && body.ok && body.data?.generation) {
            delete body.data.generation.phases;
            body.data.generation.trace = [];
          }
          if (early.hold && body.ok && body.data?.track?.prompt === early.prompt && Array.isArray(body.data.processorJobs)) {
            early.detailRead = true;
            body.data.processorJobs = body.data.processorJobs.map((j) => ({ ...j, status: 'running' }));
            delete body.data.track.detected;
          }
        });
        // A waveform's analysis held back while a test looks at the bar.
        await p.route(`${core.url}/v1/ipc/library%3Aanalysis`, async (route) => {
          await analysisHeld.promise;
          await route.continue().catch(() => {});
        });
      },
    });
    const page = ctx.page;
    const sent = (c) => log.filter((l) => l.at === 'sent' && l.channel === c);

    // Two takes through the ACE-Step stand-in: a plain one and a blind pair.
    await until('the engine is ready', async () => (await page.evaluate(() => window.vorel.engine.info())).data?.running === true, 60000);
    const take = { prompt: 'neon harbour lights', durationSec: 6, seed: 1234, preset: 'turbo-validated' };
    const enq = await page.evaluate((r) => window.vorel.queue.enqueue(r), take);
    check('the plain take is queued', enq.ok, enq);
    await until('the plain take is listed by the Core', () => !!list().find((t) => t.prompt === take.prompt), 90000);
    const generated = list().find((t) => t.prompt === take.prompt);

    // The take's first analysis settles before the view first loads, so the page's copy is final.
    await until('the take\'s first analysis has settled', () => typeof list().find((t) => t.id === generated.id)?.detected?.bpm === 'number', 60000);
    const nav = page.getByRole('navigation', { name: 'Views' });
    await nav.getByRole('button', { name: 'Library' }).click();
    const view = page.getByRole('region', { name: 'Library' });
    const heading = view.locator('#library-filter-heading');
    const rows = view.getByRole('list', { name: 'Tracks' }).locator(':scope > li');
    const rowOf = (name) => rows.filter({ has: page.getByRole('button', { name: `Play ${name}`, exact: true }) });
    const names = async () => (await rows.locator('.name').allInnerTexts()).map((s) => s.trim());
    const live = view.locator('[aria-live="polite"]').last();
    await until('four tracks listed, "4 shown"', async () => (await rows.count()) === 4 && (await view.getByText('4 shown').count()) === 1, 20000);

    // Sorting: the bad stored order reads as newest first.
    check('"Newest first": the take above yesterday\'s import', JSON.stringify(await names()) ===
      JSON.stringify([generated.name, 'Imported alphaone', 'Imported betatwoo', 'Imported gammathr']), await names());
    const options = view.locator('details.options');
    await options.locator('summary').click();
    await options.getByRole('radio', { name: 'Oldest first' }).check();
    check('"Oldest first"', JSON.stringify(await names()) ===
      JSON.stringify(['Imported gammathr', 'Imported betatwoo', 'Imported alphaone', generated.name]), await names());
    await options.getByRole('radio', { name: 'Name A to Z' }).check();
    const sortedNames = [...(await names())].sort((a, b) => a.localeCompare(b, 'en-US', { sensitivity: 'base' }));
    check('"Name A to Z"', JSON.stringify(await names()) === JSON.stringify(sortedNames), await names());
    await options.getByRole('radio', { name: 'Detected BPM, low to high' }).check();
    const core_ = list();
    const tempo = (t) => (typeof t.detected?.bpm === 'number' ? t.detected.bpm : null);
    const byBpm = [...core_.filter((t) => tempo(t) != null).sort((a, b) => tempo(a) - tempo(b)), ...core_.filter((t) => tempo(t) == null)].map((t) => t.name);
    await until('"Detected BPM": measured tempos ascending, the rest in the Core\'s order', async () => {
      return JSON.stringify(await names()) === JSON.stringify(byBpm);
    });
    check('the seed stays hidden ("yes" read as false)', (await view.getByText('seed 1234').count()) === 0);
    check('the profile stays hidden as stored', (await rowOf(generated.name).getByText('turbo-validated', { exact: true }).count()) === 0);
    await options.getByRole('switch', { name: /^Seed/ }).click();
    await until('the Seed switch shows "seed 1234"', async () => (await view.getByText('seed 1234').count()) === 1);
    await options.getByRole('radio', { name: 'Newest first' }).check();
    const optionsPanel = options.locator('.panel-box');
    const bg = await optionsPanel.evaluate((el) => getComputedStyle(el).backgroundColor);
    check('the View panel is opaque', /^rgb\(/.test(bg) || /^rgba\(.*, 1\)$/.test(bg), bg);
    await options.locator('summary').click();
    // The View popover: Escape (focus back on View), a press outside and a change of view close it.
    const summaryFocused = () => options.locator('summary').evaluate((el) => el === document.activeElement);
    const isOpen = () => options.evaluate((d) => d.open);
    await options.locator('summary').click();
    await until('View opens again', isOpen);
    await options.getByRole('radio', { name: 'Newest first' }).focus();
    await page.keyboard.press('Escape');
    await until('Escape closes View and gives focus back to it', async () => !(await isOpen()) && (await summaryFocused()));
    const openView = async () => { if (!(await isOpen())) await options.locator('summary').click(); await until('View is open', isOpen); };
    await openView();
    await view.getByRole('heading', { name: 'Library', level: 1 }).click();
    await until('a press outside closes View', async () => !(await isOpen()));
    await openView();
    await nav.getByRole('button', { name: 'Home' }).click();
    await nav.getByRole('button', { name: 'Library' }).click();
    check('View is closed when its view went', !(await isOpen()));
    await until('the view options reach renderer-prefs:get (library half only)', () => {
      const doc = JSON.parse(h.curlData(core, 'renderer-prefs:get')['vorel.display.v1'] || '{}');
      return doc.library?.sortOrder === 'newest' && doc.library?.showSeed === true && doc.library?.showPreset === false
        && doc.library?.showDate === true && doc.player?.waveformMode === 'mirrored';
    });

    // Search by name and prompt; no hits.
    const search = view.getByRole('searchbox', { name: 'Search tracks' });
    await search.fill('alphaone');
    await until('search by name: "1 shown"', async () => (await view.getByText('1 shown').count()) === 1 && (await names())[0] === 'Imported alphaone');
    await search.fill('HARBOUR');
    await until('search by prompt finds the take', async () => JSON.stringify(await names()) === JSON.stringify([generated.name]));
    await search.fill('zzz');
    await until('no hits: the sentence with the query in curly quotes', () => view.getByText('No tracks in all tracks match “zzz”.').isVisible());
    await view.getByRole('button', { name: 'Clear search' }).click();
    await until('Clear search lists all four again', async () => (await rows.count()) === 4);

    // Rename: blank, Escape, a real rename, read back.
    const alpha = byName('Imported alphaone');
    await view.getByRole('button', { name: 'Rename Imported alphaone' }).click();
    const nameField = view.getByRole('textbox', { name: 'Rename Imported alphaone' });
    await nameField.fill('   ');
    await nameField.press('Enter');
    await until('a blank name: "Enter a track name." and the field stays', async () =>
      (await view.getByText('Enter a track name.').count()) === 1 && (await nameField.isVisible()));
    await nameField.press('Escape');
    await until('Escape closes the field and focuses Rename', () =>
      view.getByRole('button', { name: 'Rename Imported alphaone' }).evaluate((el) => el === document.activeElement));
    await view.getByRole('button', { name: 'Rename Imported alphaone' }).click();
    await nameField.fill('Sunrise');
    await nameField.press('Enter');
    await until('the rename is read back through library:list', () => list().find((t) => t.id === alpha.id)?.name === 'Sunrise');
    await until('the row shows the new name', () => rowOf('Sunrise').isVisible());

    // Rating: like, like again (0), dislike.
    const like = view.getByRole('button', { name: 'Like Sunrise', exact: true });
    await like.click();
    await until('Like stores 1', () => list().find((t) => t.id === alpha.id)?.rating === 1);
    await until('Like shows pressed', async () => (await like.getAttribute('aria-pressed')) === 'true');
    await like.click();
    await until('liking a liked track stores 0', () => !listed((t) => t.id === alpha.id).rating);
    await view.getByRole('button', { name: 'Dislike Sunrise' }).click();
    await until('Dislike stores -1', () => list().find((t) => t.id === alpha.id)?.rating === -1);

    // Folders: create (the filter follows), rename (blank, Escape, Enter), a virtual-looking name.
    const sidebar = view.getByRole('complementary', { name: 'Folders' });
    const folderField = sidebar.getByRole('textbox', { name: 'New folder' });
    await folderField.fill('Demos');
    await sidebar.getByRole('button', { name: 'Add' }).click();
    await until('folder create: listed by the Core and chosen as the filter', async () =>
      folders().some((f) => f.name === 'Demos') && (await heading.innerText()) === 'Demos');
    await until('no track filed: the empty-folder sentence', () => view.getByText('No tracks are filed here yet. Choose this folder on any track row.').isVisible());
    await view.getByRole('button', { name: 'View all tracks' }).click();
    await until('"View all tracks" selects All tracks and focuses the heading', async () =>
      (await heading.innerText()) === 'All tracks' && (await heading.evaluate((el) => el === document.activeElement)));
    const renameFolder = sidebar.getByRole('button', { name: 'Rename folder Demos' });
    await renameFolder.click();
    const folderName = sidebar.getByRole('textbox', { name: 'Rename folder Demos' });
    await folderName.fill('   ');
    await folderName.press('Enter');
    await until('a folder name of spaces: "Enter a folder name." and the field stays', async () =>
      (await sidebar.getByRole('alert').innerText()) === 'Enter a folder name.' && (await folderName.isVisible()));
    check('nothing was sent for the blank folder name', sent('library:folder-rename').length === 0);
    await folderName.press('Escape');
    await until('Escape focuses the folder\'s rename button', () => renameFolder.evaluate((el) => el === document.activeElement));
    await renameFolder.click();
    await folderName.fill('Drafts');
    await folderName.press('Enter');
    await until('folder rename read back', () => folders().some((f) => f.name === 'Drafts') && !folders().some((f) => f.name === 'Demos'));
    const drafts = folders().find((f) => f.name === 'Drafts');
    await folderField.fill('No Folder');
    await sidebar.getByRole('button', { name: 'Add' }).click();
    await until('the Core refuses a new folder named "No Folder"; its text is the alert', async () =>
      (await view.getByRole('alert').first().innerText()) === '"No Folder" is reserved by the Library');
    await sidebar.getByRole('button', { name: /^No Folder \(user folder\)/ }).click();
    await until('a stored user folder "No Folder" shows as "No Folder (user folder)" in the list, the heading and the choices', async () =>
      (await sidebar.getByText('No Folder (user folder)').count()) === 1 && (await heading.innerText()) === 'No Folder (user folder)');
    await sidebar.getByRole('button', { name: /^All tracks/ }).click();

    // Filing: into Drafts (live region), then out of the filtered folder (focus to the heading).
    // By keyboard: Tab from the row's play button to its folder choice, then "d" picks Drafts.
    // Before it is reached the choice holds only the current folder; reaching it builds the rest.
    check('an unreached folder choice holds only its current folder',
      JSON.stringify(await view.getByRole('combobox', { name: 'Folder for Sunrise' }).locator('option').allInnerTexts()) === '["No folder"]');
    await view.getByRole('button', { name: 'Play Sunrise', exact: true }).focus();
    await page.keyboard.press('Tab');
    await until('Tab reaches the folder choice with every folder in it', async () =>
      (await view.getByRole('combobox', { name: 'Folder for Sunrise' }).evaluate((el) => el === document.activeElement && el.options.length === 3)));
    await page.keyboard.press('d');
    await until('filing is read back and announced', async () =>
      list().find((t) => t.id === alpha.id)?.folderId === drafts.id && (await live.innerText()) === 'Sunrise moved to Drafts.');
    await sidebar.getByRole('button', { name: /^Drafts/ }).click();
    await until('the Drafts filter lists Sunrise', async () => JSON.stringify(await names()) === '["Sunrise"]');
    const select = view.getByRole('combobox', { name: 'Folder for Sunrise' });
    await select.focus();
    await select.selectOption({ label: 'No folder' });
    await until('moving out of the filter: row gone, focus on the heading, announced', async () =>
      (await rows.count()) === 0 && (await heading.evaluate((el) => el === document.activeElement))
      && (await live.innerText()) === 'Sunrise moved to No folder.' && !listed((t) => t.id === alpha.id).folderId);
    // Folder deletion: its tracks go to No folder, the filter follows.
    await sidebar.getByRole('button', { name: /^All tracks/ }).click();
    // By pointer: the press builds the choices before the list opens.
    const betaFolder = view.getByRole('combobox', { name: 'Folder for Imported betatwoo' });
    await betaFolder.dispatchEvent('pointerdown');
    check('a press on the folder choice builds every folder, the current one still chosen',
      (await betaFolder.evaluate((el) => el.options.length === 3 && el.value === '')));
    await betaFolder.selectOption({ label: 'Drafts' });
    await until('betatwoo filed into Drafts', () => list().find((t) => t.name === 'Imported betatwoo')?.folderId === drafts.id);
    await sidebar.getByRole('button', { name: /^Drafts/ }).click();
    await sidebar.getByRole('button', { name: 'Delete folder Drafts; tracks move to No folder' }).click();
    await until('folder delete: gone in the Core, its track in No folder, the filter on No folder', async () =>
      !folders().some((f) => f.id === drafts.id) && !listed((t) => t.name === 'Imported betatwoo').folderId
      && (await heading.innerText()) === 'No folder' && (await names()).includes('Imported betatwoo'));
    await sidebar.getByRole('button', { name: /^All tracks/ }).click();

    // The drawer against library:detail, soxi and stat; the keyboard.
    const detailsButton = view.getByRole('button', { name: 'Show details for Sunrise' });
    await detailsButton.click();
    const drawer = page.getByRole('dialog', { name: 'Sunrise' });
    await until('the drawer opens on the track and takes the focus', async () =>
      (await drawer.count()) === 1 && (await drawer.evaluate((el) => el === document.activeElement)), 10000);
    await until('the details are loaded', () => drawer.getByRole('heading', { name: 'Audio facts' }).isVisible());
    const text = await drawer.innerText();
    const row = (label) => drawer.locator('dt', { hasText: new RegExp(`^${label}$`) }).locator('xpath=following-sibling::dd[1]').innerText();
    const stored = fs.readdirSync(tracksDir).map((d) => path.join(tracksDir, d, 'audio.wav')).find((p) => fs.existsSync(p) && p.includes(alpha.id));
    check('the imported notice', text.includes('This track was imported, so it has audio facts but no Vorel generation recipe.'));
    check('rate "44,100 Hz"', (await row('Rate')) === '44,100 Hz', await row('Rate'));
    check('channels as soxi reports', (await row('Channels')) === soxi('-c', stored), await row('Channels'));
    check('bit depth as soxi reports', (await row('Bit depth')) === soxi('-b', stored), await row('Bit depth'));
    const size = fs.statSync(stored).size;
    check('the size row holds the stored file\'s byte count', (await row('Size')).endsWith(`(${size.toLocaleString('en-US')} bytes)`), await row('Size'));
    check('the container duration equals soxi -D', (await row('Container')) === `${Number(soxFacts['alphaone.wav'].dur).toFixed(3)} s`, await row('Container'));
    // Tab cycles the drawer's enabled buttons; Shift+Tab wraps back.
    const cycle = async (key) => {
      await page.keyboard.press(key);
      return drawer.evaluate((el) => { const b = [...el.querySelectorAll('button:not(:disabled)')]; return b.indexOf(document.activeElement) + '/' + b.length; });
    };
    const stops = [];
    for (let i = 0; i < 4; i++) stops.push(await cycle('Tab'));
    const n = Number(stops[0].split('/')[1]);
    check('Tab walks the drawer\'s buttons and wraps from the last to the first',
      stops.every((s, i) => s === `${i % n}/${n}`), stops);
    check('Shift+Tab from the first goes to the last', (await (async () => {
      while ((await drawer.evaluate((el) => [...el.querySelectorAll('button:not(:disabled)')].indexOf(document.activeElement))) !== 0) await page.keyboard.press('Tab');
      return cycle('Shift+Tab');
    })()) === `${n - 1}/${n}`);
    // Analyze: the drawer re-reads every second while the job runs, until the evidence shows (or the refusal does).
    await drawer.getByRole('button', { name: 'Analyze BPM and key' }).click();
    await until('analyze ends in detected evidence, or in the Core\'s refusal beside the kept detail', async () =>
      (await drawer.getByRole('heading', { name: 'Detected audio evidence' }).count()) === 1
      || ((await drawer.getByRole('alert').count()) === 1 && (await drawer.getByRole('heading', { name: 'Audio facts' }).isVisible())), 30000)
      || console.log('drawer: ' + (await drawer.innerText()));
    if (await drawer.getByRole('heading', { name: 'Detected audio evidence' }).count()) {
      check('the detail was re-read while the job ran', sent('library:detail').length >= 3, sent('library:detail').length);
      await until('the header shows the detected tempo chip', () => drawer.getByTitle('Detected tempo of the final audio').isVisible());
      // The imported track's row follows the analysis it was asked for, with no reload.
      await until('the imported track\'s row shows the detected tempo too', () =>
        rowOf('Sunrise').getByTitle('Detected tempo (default BPM provider)').isVisible(), 20000);
    } else {
      console.log('note: the analysis was refused here, so its row has nothing to follow');
    }
    check('axe: no serious finding with the drawer open', (await h.axeFindings(page)).serious.length === 0, (await h.axeFindings(page)).serious);
    for (const width of [1280, 880]) {
      await page.setViewportSize({ width, height: 800 });
      await h.screenshot(page, `library-drawer-${width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.keyboard.press('Escape');
    await until('Escape closes the drawer; focus returns to Details', async () =>
      (await drawer.count()) === 0 && (await detailsButton.evaluate((el) => el === document.activeElement)));

    // A generated track: Generation with phase timings and trace.
    await view.getByRole('button', { name: `Show details for ${generated.name}` }).click();
    const genDrawer = page.getByRole('dialog', { name: generated.name });
    await until('a generated track shows "Generation" with its phase timings and trace', async () => {
      const t = await genDrawer.innerText();
      return (await genDrawer.getByRole('heading', { name: 'Generation', exact: true }).count()) === 1 && t.includes('Phase timings') && t.includes('Bounded trace') && / ms\b/.test(t)
        && (await genDrawer.locator('ol.trace li').count()) > 0;
    }, 10000) || console.log(await genDrawer.innerText());
    await page.getByRole('button', { name: 'Close track details' }).last().click();
    // A record without phases or trace shows no empty heading for them.
    bareRecord = true;
    await view.getByRole('button', { name: `Show details for ${generated.name}` }).click();
    await until('a record without timings shows "Generation" and no empty "Phase timings" or "Bounded trace"', async () => {
      const t = await genDrawer.innerText();
      return (await genDrawer.getByRole('heading', { name: 'Generation', exact: true }).count()) === 1 && !t.includes('Phase timings') && !t.includes('Bounded trace');
    }, 10000) || console.log(await genDrawer.innerText());
    bareRecord = false;
    await page.getByRole('button', { name: 'Close track details' }).last().click();

    // Remix: a generated track fills Create with its request; an imported one uses the fallback.
    const createView = page.getByRole('region', { name: 'Create' });
    await view.getByRole('button', { name: `Remix ${generated.name}` }).click();
    await until('remix of a take shows Create with its prompt, length and seed', async () =>
      (await createView.isVisible()) && (await createView.getByRole('textbox', { name: 'Prompt', exact: true }).inputValue()) === take.prompt
      && (await createView.getByRole('textbox', { name: 'Synthesis seed (optional)' }).inputValue()) === '1234', 15000);
    check('remix fills the profile', (await createView.getByRole('combobox', { name: 'Profile', exact: true }).inputValue()) === 'turbo-validated');
    await nav.getByRole('button', { name: 'Library' }).click();
    const beforeRemix = sent('library:detail').length;
    await view.getByRole('button', { name: 'Remix Imported gammathr' }).click();
    await until('remix of an imported track shows Create', () => createView.isVisible(), 15000);
    check('the remix asked for details without analysis', sent('library:detail').slice(beforeRemix).some((v) => v.body === JSON.stringify([byName('Imported gammathr').id, false])));
    await nav.getByRole('button', { name: 'Library' }).click();

    // Deletion asks once; Cancel and Escape bring Delete back.
    const delGamma = view.getByRole('button', { name: 'Delete Imported gammathr', exact: true });
    await delGamma.click();
    const confirmGamma = view.getByRole('button', { name: 'Confirm delete Imported gammathr' });
    await until('Delete puts Confirm in its place, focused', () => confirmGamma.evaluate((el) => el === document.activeElement));
    await page.keyboard.press('Escape');
    await until('Escape brings Delete back, focused', () => delGamma.evaluate((el) => el === document.activeElement));
    await delGamma.press('Enter');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter'); // Cancel
    await until('Cancel brings Delete back', async () => (await delGamma.count()) === 1 && (await confirmGamma.count()) === 0);
    check('nothing was removed yet', sent('library:remove').length === 0 && !!byName('Imported gammathr'));

    // Every answer of the first load of Sunrise (8 s) stops after about 3 s of
    // audio with its connection kept open, as a loader that never resumes:
    // the player's playhead watch loads it again and plays on to the end.
    const cutLoads = [];
    server.cutMedia = (url) => {
      if (!url.pathname.endsWith(`/vorel-track/${alpha.id}`)) return null;
      const load = url.searchParams.get('load');
      cutLoads.push(load);
      return load === cutLoads[0] ? 3 * 44100 * 4 : null;
    };
    const bar = page.locator('footer[aria-label=Player]');
    await view.getByRole('button', { name: 'Play Sunrise', exact: true }).click();
    await until('the cut answer leaves the player waiting: Buffering', async () =>
      (await bar.locator('.status').allInnerTexts()).includes('Buffering'), 30000);
    await until('the player bar reaches the end of the track all the same', async () =>
      (await bar.locator('.times').innerText()) === '0:08 / 0:08', 60000);
    check('it went on under a second load number', new Set(cutLoads).size === 2, cutLoads);
    check('no Buffering once ended', (await bar.locator('.status').count()) === 0, await bar.locator('.status').allInnerTexts());
    server.cutMedia = null;

    // Customize player, the popover that outlives views: solid, closed by
    // Escape (focus back on its gear), closed when another popover opens and
    // when the view changes.
    const gear = bar.getByRole('button', { name: 'Customize player' });
    const playerPanel = bar.getByRole('group', { name: 'Player display' });
    await gear.click();
    await until('Customize player opens', () => playerPanel.isVisible());
    const playerBg = await playerPanel.evaluate((el) => getComputedStyle(el).backgroundColor);
    check('the Customize player panel is opaque', /^rgb\(/.test(playerBg) || /^rgba\(.*, 1\)$/.test(playerBg), playerBg);
    await page.keyboard.press('Escape');
    await until('Escape closes Customize player, focus back on its gear', async () =>
      (await playerPanel.count()) === 0 && (await gear.evaluate((el) => el === document.activeElement)));
    await gear.click();
    await until('Customize player opens again', () => playerPanel.isVisible());
    await options.locator('summary').click();
    await until('opening View closes Customize player: one popover at a time', async () =>
      (await options.evaluate((d) => d.open)) && (await playerPanel.count()) === 0);
    await page.keyboard.press('Escape');
    await gear.click();
    await until('Customize player opens once more', () => playerPanel.isVisible());
    await nav.getByRole('button', { name: 'Home' }).click();
    await until('Customize player is closed when the view changed', async () => (await playerPanel.count()) === 0);
    await nav.getByRole('button', { name: 'Library' }).click();

    // The title bar's Feedback menu is a popover like these: Escape (focus
    // back on its button), a press outside, a change of view and another
    // popover opening close it, and opening it closes the one that was open.
    const feedback = page.getByRole('button', { name: 'Send feedback' });
    const feedbackMenu = page.locator('.titlebar [role="menu"]');
    const menuOpen = async () => (await feedbackMenu.count()) === 1;
    const openFeedback = async (what) => { await feedback.click(); await until(what, menuOpen); };
    await openFeedback('the Feedback menu opens');
    const menuBg = await feedbackMenu.evaluate((el) => getComputedStyle(el).backgroundColor);
    check('the Feedback menu is opaque', /^rgb\(/.test(menuBg) || /^rgba\(.*, 1\)$/.test(menuBg), menuBg);
    await page.keyboard.press('Escape');
    await until('Escape closes the Feedback menu, focus back on its button', async () =>
      !(await menuOpen()) && (await feedback.evaluate((el) => el === document.activeElement)));
    await openFeedback('the Feedback menu opens again');
    await view.getByRole('heading', { name: 'Library', level: 1 }).click();
    await until('a press outside closes the Feedback menu', async () => !(await menuOpen()));
    await openFeedback('the Feedback menu opens before View');
    await options.locator('summary').click();
    await until('opening View closes the Feedback menu', async () => (await options.evaluate((d) => d.open)) && !(await menuOpen()));
    await openFeedback('opening the Feedback menu over View');
    check('opening the Feedback menu closes View', !(await options.evaluate((d) => d.open)));
    await gear.click();
    await until('opening Customize player closes the Feedback menu', async () => (await playerPanel.isVisible()) && !(await menuOpen()));
    await openFeedback('opening the Feedback menu over Customize player');
    check('opening the Feedback menu closes Customize player', (await playerPanel.count()) === 0);
    await nav.getByRole('button', { name: 'Home' }).click();
    await until('the Feedback menu is closed when the view changed', async () => !(await menuOpen()));
    await nav.getByRole('button', { name: 'Library' }).click();

    // While its waveform is being analysed the bar says so, and the rail
    // keeps the width it has once the waveform is drawn: a press read
    // against one width must not land against another.
    const gamma = byName('Imported gammathr');
    analysisHeld = hold();
    await view.getByRole('button', { name: 'Play Imported gammathr' }).click();
    await until('the track plays', () => page.evaluate(() => { const a = document.querySelector('.audio-host audio'); return !!a && !a.paused; }), 15000);
    const railBox = () => bar.locator('.rail').evaluate((el) => { const r = el.getBoundingClientRect(); return [r.left, r.width]; });
    await until('the bar says the waveform is being analysed', async () =>
      (await bar.locator('.waveform .label').allInnerTexts()).includes('Analyzing waveform'), 15000);
    const pendingRail = await railBox();
    analysisHeld.release();
    await until('the waveform is drawn', async () => (await bar.locator(`.rail[data-track="${gamma.id}"] svg path.played`).count()) === 1, 15000);
    const drawnRail = await railBox();
    check('the rail has one place and width, analysing and drawn', JSON.stringify(pendingRail) === JSON.stringify(drawnRail), { pendingRail, drawnRail });

    // Deleting the playing track: it stops first, its folder goes, focus and the live region follow.
    await delGamma.click();
    await confirmGamma.click();
    await until('deleted: gone in the Core, its folder gone, announced', async () =>
      !list().some((t) => t.id === gamma.id) && !fs.existsSync(path.join(tracksDir, gamma.id)) && (await live.innerText()) === 'Imported gammathr deleted.', 15000);
    check('the player stopped before the removal', await page.evaluate(() => { const a = document.querySelector('.audio-host audio'); return !a || a.paused; }));
    await until('focus went to the row before it, the deleted one being the last', () =>
      view.getByRole('button', { name: 'Delete Imported betatwoo', exact: true }).evaluate((el) => el === document.activeElement));

    // Order: a rating, a move and a deletion in quick succession reach the Core in that order, one after another.
    const beta = byName('Imported betatwoo');
    const mark = log.length;
    await view.getByRole('button', { name: 'Like Imported betatwoo', exact: true }).click();
    await view.getByRole('combobox', { name: 'Folder for Imported betatwoo' }).focus();
    await view.getByRole('combobox', { name: 'Folder for Imported betatwoo' }).selectOption({ label: 'No Folder (user folder)' });
    await view.getByRole('button', { name: 'Delete Imported betatwoo', exact: true }).click();
    await view.getByRole('button', { name: 'Confirm delete Imported betatwoo' }).click();
    await until('the deletion is done and answered', () => !list().some((t) => t.id === beta.id)
      && log.slice(mark).some((l) => l.at === 'answered' && l.channel === 'library:remove'), 15000);
    const seq = log.slice(mark).filter((l) => ['library:rate', 'library:move-to-folder', 'library:remove'].includes(l.channel)).map((l) => `${l.at} ${l.channel}`);
    check('rate, move and remove reach the Core in order, each after the previous answer', JSON.stringify(seq) === JSON.stringify([
      'sent library:rate', 'answered library:rate', 'sent library:move-to-folder', 'answered library:move-to-folder', 'sent library:remove', 'answered library:remove']), seq);

    // A name the Core refuses (the track removed behind the page's back) shows under the row.
    h.curlVerb(core, 'library:remove', [generated.id]);
    await view.getByRole('button', { name: `Rename ${generated.name}` }).click();
    await view.getByRole('textbox', { name: `Rename ${generated.name}` }).fill('Orphan');
    await view.getByRole('textbox', { name: `Rename ${generated.name}` }).press('Enter');
    const refusal = h.curlVerb(core, 'library:rename', [generated.id, 'Orphan']);
    await until('the Core\'s refusal shows under the row', async () =>
      (await rowOf(generated.name).getByRole('alert').innerText()) === refusal.error);
    await view.getByRole('textbox', { name: `Rename ${generated.name}` }).press('Escape');

    // A take whose analysis ends after the list was read: its row shows the
    // detected tempo once the Core knows it, without a restart.
    Object.assign(early, { prompt: 'slow tide analysis', hold: true });
    const late = await page.evaluate((r) => window.vorel.queue.enqueue(r), { prompt: early.prompt, durationSec: 6, preset: 'turbo-validated' });
    check('the late-analysis take is queued', late.ok, late);
    await until('the page lists the take\'s track while its analysis runs', () => early.listed, 120000);
    await until('the Core has measured the take', () => typeof list().find((t) => t.prompt === early.prompt)?.detected?.bpm === 'number', 60000);
    const lateTrack = list().find((t) => t.prompt === early.prompt);
    await until('the page follows the running analysis', () => early.detailRead, 20000);
    check('no tempo in its row while the analysis runs', (await rowOf(lateTrack.name).getByTitle('Detected tempo (default BPM provider)').count()) === 0);
    early.hold = false;
    await until('its row shows the detected tempo once the analysis ended', () =>
      rowOf(lateTrack.name).getByTitle('Detected tempo (default BPM provider)').isVisible(), 30000);

    // A blind pair: candidates hide their recipe until the reveal.
    await page.evaluate(() => window.__pair = null);
    const pair = await page.evaluate((r) => window.vorel.queue.compare(r, { profileId: 'turbo-expert', steps: 12, guidance: 1 }), { prompt: 'blind pair take', durationSec: 5, preset: 'turbo-validated' });
    check('the blind pair is queued', pair.ok, pair);
    await until('both candidates are listed as "Candidate A" and "Candidate B"', async () =>
      (await view.getByText('Candidate A', { exact: true }).count()) === 1 && (await view.getByText('Candidate B', { exact: true }).count()) === 1, 120000);
    const candidateRows = rows.filter({ hasText: /Candidate [AB]/ });
    for (let i = 0; i < 2; i++) {
      const r = candidateRows.nth(i);
      const labels = await r.getByRole('button').evaluateAll((els) => els.map((e) => e.getAttribute('title') || e.textContent.trim()));
      check(`candidate ${i + 1} offers only play, like, dislike and rename (and the folder choice)`,
        (await r.getByRole('combobox').count()) === 1 && labels.length === 4 && labels.includes('Like') && labels.includes('Dislike') && labels.includes('Rename'), labels);
    }
    const snap = (await page.evaluate(() => window.vorel.queue.snapshot())).data;
    const groupId = snap.entries.find((e) => e.comparison)?.comparison.groupId;
    await page.evaluate((g) => window.vorel.queue.reveal(g), groupId);
    await until('after the reveal the candidates show their actions', async () =>
      (await view.getByText(/^Candidate [AB]$/).count()) === 0 && (await view.getByRole('button', { name: /^Remix .*/ }).count()) >= 3, 20000);

    // Breakpoints, screenshots and axe on the view.
    for (const [width, cols] of [[1080, 1], [1081, 2]]) {
      await page.setViewportSize({ width, height: 800 });
      const n = await view.locator('.organizer').evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
      check(`the organiser has ${cols} column(s) at ${width} px`, n === cols, n);
    }
    for (const width of [1280, 880]) {
      await page.setViewportSize({ width, height: 800 });
      await h.screenshot(page, `library-${width}`);
    }
    const axe = await h.axeFindings(page);
    check('axe: no serious finding on the Library view', axe.serious.length === 0, axe.serious);
    check('no page errors, console errors or failed assets', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();

    // 10,000 tracks: a bounded window of rows in the page; the keyboard reaches the end and back.
    const bigDir = h.tmpDir('tracks-big');
    cleanups.push(() => fs.rmSync(bigDir, { recursive: true, force: true }));
    writeLibraryDocument(bigDir, 10000);
    const big = await h.startCore(vorel, { VOREL_TRACKS_DIR: bigDir });
    cleanups.push(() => big.stop());
    const bctx = await h.openPage(browser, server, { core: big });
    const bpage = bctx.page;
    await bpage.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Library' }).click();
    const bview = bpage.getByRole('region', { name: 'Library' });
    const blist = bview.getByRole('list', { name: 'Tracks' });
    const mountedRows = () => blist.locator(':scope > li').count();
    const bounded = async () => { const n = await mountedRows(); return n > 0 && n <= 80; };
    await until('10,000 tracks listed: "10,000 shown" (grouped as the locale does)', () => bview.getByText('10,000 shown').isVisible(), 60000);
    check('only a window of rows is in the page', await bounded(), await mountedRows());
    // The focused control and its row's place, e.g. "Play Track 0 dusk @10000/10000".
    const focused = () => bpage.evaluate(() => {
      const a = document.activeElement;
      const li = a && a.closest('li[aria-posinset]');
      return li ? `${a.getAttribute('aria-label')} @${li.getAttribute('aria-posinset')}/${li.getAttribute('aria-setsize')}` : String(a && a.tagName);
    });
    const focusIs = (what, want) => { let last; return until(what, async () => (last = await focused()) === want, 20000) || console.log('  focus: ' + last); };
    await blist.getByRole('button', { name: 'Play Track 9999 glass', exact: true }).focus();
    await focusIs('the newest track is row 1 of 10000', 'Play Track 9999 glass @1/10000');
    await bpage.keyboard.press('End');
    await focusIs('End: focus on the last row\'s Play', 'Play Track 0 dusk @10000/10000');
    check('after End, still a window of rows', await bounded(), await mountedRows());
    await bpage.keyboard.press('ArrowUp');
    await focusIs('ArrowUp: the row above', 'Play Track 1 tide @9999/10000');
    await bpage.keyboard.press('Home');
    await focusIs('Home: back to the first row', 'Play Track 9999 glass @1/10000');
    await bpage.keyboard.press('ArrowDown');
    await bpage.keyboard.press('ArrowRight'); // not a list key: focus stays
    await focusIs('ArrowDown: the same control one row down', 'Play Track 9998 ember @2/10000');
    // Tab from a row's last control goes to the next row's first, Shift+Tab back.
    await blist.getByRole('button', { name: 'Delete Track 9998 ember', exact: true }).focus();
    await bpage.keyboard.press('Tab');
    await focusIs('Tab crosses to the next row', 'Play Track 9997 tide @3/10000');
    await bpage.keyboard.press('Shift+Tab');
    await focusIs('Shift+Tab comes back', 'Delete Track 9998 ember @2/10000');
    // Tab into the list from above lands on the first row, Shift+Tab from below on the last, wherever the list is scrolled.
    const viewSummary = bview.locator('details.options summary');
    await viewSummary.focus();
    await bpage.locator('main.body').evaluate((el) => { el.scrollTop = el.scrollHeight / 3; });
    await until('scrolled a third down: the first row is no longer mounted', async () => (await blist.locator('li[aria-posinset="1"]').count()) === 0, 20000);
    await bpage.keyboard.press('Tab');
    await focusIs('Tab from the view options enters the list at its first row', 'Play Track 9999 glass @1/10000');
    await bpage.keyboard.press('Shift+Tab');
    await until('Shift+Tab leaves the list to the view options', () => viewSummary.evaluate((el) => el === document.activeElement));
    await blist.getByRole('button', { name: 'Delete Track 9998 ember', exact: true }).focus();
    // The focused row stays while it is scrolled far out, and focus is still on it when it comes back.
    await bpage.locator('main.body').evaluate((el) => { el.scrollTop = el.scrollHeight / 2; });
    await until('scrolled to the middle: rows near 5000 mounted, the window bounded', async () => {
      const at = await blist.locator(':scope > li').evaluateAll((els) => els.map((e) => Number(e.getAttribute('aria-posinset'))));
      return at.some((i) => i > 4000 && i < 6000) && at.length <= 80;
    }, 20000);
    await focusIs('the focused row is kept while out of view', 'Delete Track 9998 ember @2/10000');
    await bpage.locator('main.body').evaluate((el) => { el.scrollTop = 0; });
    await until('scrolled back: the top rows again', () => blist.getByRole('button', { name: 'Play Track 9999 glass', exact: true }).isVisible(), 20000);
    await focusIs('focus is still on the same control', 'Delete Track 9998 ember @2/10000');
    await bpage.keyboard.press('Enter');
    await focusIs('the kept row still works: Delete asks for confirmation', 'Confirm delete Track 9998 ember @2/10000');
    await bpage.keyboard.press('Escape');
    // Deleting a row hands focus to the row that takes its place.
    await bpage.keyboard.press('Enter');
    await bpage.keyboard.press('Enter');
    await focusIs('after the delete, focus is on the next row\'s Delete', 'Delete Track 9997 tide @2/9999');
    // Scrolling by script to the very end shows the last row.
    await bpage.locator('main.body').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await until('scrolled to the end: the last row is shown', () => blist.getByRole('button', { name: 'Play Track 0 dusk', exact: true }).isVisible(), 20000);
    check('at the end, still a window of rows', await bounded(), await mountedRows());
    check('10,000 tracks: no page errors, console errors or failed assets', bctx.problems.length === 0, bctx.problems);
    await bctx.context.close();
  } catch (e) {
    check('the test ran to its end', false, e.stack);
  }
  clearTimeout(watchdog);
  await done();
})();
