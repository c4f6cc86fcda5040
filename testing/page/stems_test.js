// Stems against the real headless Core with the stem separator stand-in
// installed as a plugin and launched by the real supervisor: first the
// separator installed while the Core runs and failing its health check (the
// section says it is starting), then answering and used without a restart; the Stems settings panel, then a
// sox-made WAV split from the track details (stages, cancel, the set panel,
// the mixer on the stem media route against soxi, solo/mute/volume, seeking,
// the main player handing over, a second split and its picker, deletion by
// keyboard, a separator fault, a stem file removed behind the Core's back,
// gestures in a plain browser, an MP3 track), axe, screenshots and the
// layout at 880 px.
// Then, on the test build with the page harness's gesture driver: export,
// reveal and drag-out of a set.
// Usage: node stems_test.js <vorel program> <built page folder> [<vorel_test_host>]
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const h = require('./harness');
const g = require('./gestures');
const { check, until } = h;

const [vorel, pageDir, testHost] = process.argv.slice(2);
const cleanups = [];
const done = h.finish(cleanups);
const watchdog = setTimeout(() => {
  console.log('FAIL the test ran out of time');
  done(1);
}, 420000 * h.TIME_SCALE);

const PLUGIN = 'tq.test.stems';
const ROLES = ['stem.vocals', 'stem.drums', 'stem.bass', 'stem.other'];
const LABELS = ['Vocals', 'Drums', 'Bass', 'Other'];

function installSeparator(plugins, faults, counts) {
  const dir = path.join(plugins, PLUGIN, '1.0.0');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(h.TOP, 'testing/standins/stem_separator_standin.py'), path.join(dir, 'stem_separator_standin.py'));
  fs.chmodSync(path.join(dir, 'stem_separator_standin.py'), 0o755);
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({
    id: PLUGIN, name: 'Test Separator', version: '1.0.0', kind: 'processor', hostMinVersion: '0.0.1',
    capabilities: ['stem-split'], assets: [], license: 'MIT', author: { name: 't' },
    executable: { bin: 'stem_separator_standin.py', args: ['--fault-file', faults, '--count-file', counts, '--silent-stem', 'other', '--step-ms', '300'] },
  }));
  fs.writeFileSync(path.join(plugins, PLUGIN, 'current.txt'), '1.0.0\n');
}

(async () => {
  try {
    const plugins = h.tmpDir('plugins');
    const tracksDir = h.tmpDir('tracks');
    const work = h.tmpDir('stems-work');
    cleanups.push(() => [plugins, tracksDir, work].forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
    const faults = path.join(work, 'faults');
    // An 8 s click over a chord, and a second short track shown as an MP3 one.
    execFileSync('sox', ['-q', '-n', '-r', '44100', '-c', '2', '-b', '16', path.join(work, 'click.wav'), 'synth', '0.015', 'whitenoise', 'gain', '-3', 'pad', '0', '0.485', 'repeat', '15']);
    execFileSync('sox', ['-q', '-n', '-r', '44100', '-c', '2', '-b', '16', path.join(work, 'chord.wav'), 'synth', '8', 'sine', '220', 'sine', '261.63', 'sine', '329.63', 'gain', '-14']);
    execFileSync('sox', ['-q', '-m', path.join(work, 'click.wav'), path.join(work, 'chord.wav'), path.join(tracksDir, 'splitme.wav'), 'trim', '0', '8']);
    execFileSync('sox', ['-q', '-n', '-r', '44100', '-c', '2', '-b', '16', path.join(tracksDir, 'mpthree.wav'), 'synth', '2', 'sine', '440', 'gain', '-10']);

    const core = await h.startCore(vorel, { VOREL_PLUGINS_DIR: plugins, VOREL_TRACKS_DIR: tracksDir });
    cleanups.push(() => core.stop());
    const list = () => h.curlVerb(core, 'library:list').data || [];
    await until('both WAVs are imported', () => list().length === 2, 30000);
    await until('the stem service is up', () => h.curlVerb(core, 'stems:snapshot').ok, 60000);
    // The separator is installed while the Core runs, failing its health check.
    fs.writeFileSync(faults, 'health-503\n');
    installSeparator(plugins, faults, path.join(work, 'counts.json'));
    check('the separator is listed, not ready', h.curlVerb(core, 'stems:snapshot').data?.providers?.[0]?.ready === false);
    const track = list().find((t) => t.name === 'Imported splitme');
    const mp3 = list().find((t) => t.name === 'Imported mpthree');
    const stemsOf = () => h.curlVerb(core, 'stems:track', [track.id]).data;

    let current = core;
    const server = await h.startPageServer(pageDir, () => current);
    cleanups.push(() => new Promise((r) => server.server.close(r)));
    const browser = await h.launchBrowser(server.port);
    cleanups.push(() => browser.close());
    const ctx = await h.openPage(browser, server, {
      core,
      // The detail of the second track reads as an MP3 one (the start-up import only takes WAVs).
      onPage: (p) => h.editAnswers(p, `${core.url}/v1/ipc/library%3Adetail`, (body) => {
        if (body.ok && body.data?.track?.id === mp3.id) body.data.track.format = 'mp3';
      }),
    });
    const page = ctx.page;
    const nav = page.getByRole('navigation', { name: 'Views' });
    const view = page.getByRole('region', { name: 'Library' });
    // The click is tried again while no drawer shows: a busy page can leave a
    // first click waiting on a row that is still being laid out.
    const openDrawer = async (name) => {
      const d = page.getByRole('dialog', { name });
      await until(`the drawer of ${name} shows its stems section`, async () => {
        if ((await d.count()) === 0) await view.getByRole('button', { name: `Show details for ${name}` }).click({ timeout: 5000 });
        return d.getByRole('heading', { name: 'Stems' }).isVisible();
      }, 60000);
      return d;
    };
    const closeDrawer = async (d) => {
      await d.getByRole('button', { name: 'Close track details' }).last().click();
      await until('the drawer closes', async () => (await d.count()) === 0);
    };

    // A separator failing its health check: the section says it is starting.
    // Once it answers, the Core uses it without a restart.
    await nav.getByRole('button', { name: 'Library' }).click();
    let drawer = await openDrawer(track.name);
    await until('"The stem separator is starting. Try again in a moment."', () =>
      drawer.locator('section.stems').getByText('The stem separator is starting. Try again in a moment.').isVisible(), 20000);
    check('no split controls while it starts', (await drawer.getByRole('button', { name: 'Split stems' }).count()) === 0);
    await closeDrawer(drawer);
    fs.writeFileSync(faults, '');
    await until('the separator answers its health and is probed ready, the Core not restarted', () =>
      h.curlVerb(core, 'stems:snapshot').data?.providers?.[0]?.ready === true, 180000);

    // Settings, Stems: the two radio groups; choices reach stems:snapshot.
    await nav.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /^Stems/ }).click();
    const separators = page.getByRole('radiogroup', { name: 'Default stem separator' });
    const compute = page.getByRole('radiogroup', { name: 'Where separation runs' });
    await until('the separator radio group lists the stand-in', () => separators.getByRole('radio').count().then((n) => n === 1));
    const sepText = await separators.innerText();
    check('the option shows label, name and version, and its four roles', ['Standard', 'Test Separator 1.0.0', 'Vocals', 'Drums', 'Bass', 'Other'].every((s) => sepText.includes(s)), sepText);
    check('without a stored default the htdemucs separator shows as chosen, nothing stored',
      (await separators.getByRole('radio').isChecked()) && !h.curlVerb(core, 'stems:snapshot').data.settings.defaultProvider);
    check('the stored backend "auto" is chosen', await compute.getByRole('radio', { name: /Automatic/ }).isChecked());
    await compute.getByRole('radio', { name: /CPU only/ }).check();
    await until('"CPU only" reaches stems:snapshot', () => h.curlVerb(core, 'stems:snapshot').data.settings.backend === 'cpu');
    await page.keyboard.press('ArrowUp');
    await until('the arrow keys move the compute choice (GPU only)', () => h.curlVerb(core, 'stems:snapshot').data.settings.backend === 'gpu');
    await compute.getByRole('radio', { name: /Automatic/ }).check();
    await until('back to automatic', () => h.curlVerb(core, 'stems:snapshot').data.settings.backend === 'auto');
    check('axe: no serious finding on the Stems panel', (await h.axeFindings(page)).serious.length === 0, (await h.axeFindings(page)).serious);
    await h.screenshot(page, 'stems-settings-1280');

    // The track details: the split controls.
    await nav.getByRole('button', { name: 'Library' }).click();
    drawer = await openDrawer(track.name);
    const stems = drawer.locator('section.stems');
    await until('the split controls: the introduction, the separator choice and "Split stems"', async () =>
      (await stems.getByText('Split this track into separate instrument stems.').isVisible())
      && (await stems.getByRole('combobox', { name: 'Stem separator' }).innerText()).includes('Standard: 4 stems')
      && (await stems.getByRole('button', { name: 'Split stems' }).isEnabled()));
    check('the separator\'s description and the GPU line', (await stems.innerText()).includes('Uses the GPU when available.'));

    // A slow split: the job card's stages and clock, then Cancel leaves no card.
    fs.writeFileSync(faults, 'slow\n');
    await stems.getByRole('button', { name: 'Split stems' }).click();
    const card = stems.getByRole('status');
    const seen = new Set();
    await until('the job card walks the stages with the elapsed clock', async () => {
      const t = await card.innerText().catch(() => '');
      for (const s of ['Reading the track', 'Loading the model', 'Separating stems', 'Waiting for the GPU to be free']) if (t.includes(s)) seen.add(s);
      return seen.has('Separating stems') && /Test Separator on CPU · 0:0\d elapsed/.test(t) && /\d+%/.test(t);
    }, 30000);
    check('"Loading the model" showed before "Separating stems"', seen.has('Loading the model'), [...seen]);
    check('the panel hides while the job runs', (await stems.getByRole('button', { name: 'Play stems' }).count()) === 0);
    await card.getByRole('button', { name: 'Cancel' }).click();
    await until('after Cancel: no card, the Core holds no set and a cancelled job', async () =>
      (await card.count()) === 0 && stemsOf().sets.length === 0 && stemsOf().job?.status === 'cancelled', 30000);

    // The split: the set panel with a lane per role.
    fs.writeFileSync(faults, '');
    await stems.getByRole('button', { name: 'Split stems' }).click();
    const play = stems.getByRole('button', { name: 'Play stems' });
    await until('the finished split shows the set panel', () => play.count().then((n) => n === 1), 60000);
    const first = stemsOf().sets[0];
    const lanes = stems.locator('.lane');
    check('one lane per role, with its label', JSON.stringify(await lanes.locator('.label').allInnerTexts()) === JSON.stringify(LABELS), await lanes.locator('.label').allInnerTexts());
    for (const [i, stem] of first.stems.entries()) {
      const text = await lanes.nth(i).innerText();
      check(`${LABELS[i]}: "${stem.peakDb.toFixed(1)} dB peak"`, text.includes(`${stem.peakDb.toFixed(1)} dB peak`), text);
      check(`${LABELS[i]}: "near silent" only on the silenced stem`, text.includes('near silent') === (stem.role === 'stem.other'), text);
    }
    const foot = await stems.locator('footer').innerText();
    check('the footer names model, provider, backend and time', foot.includes(`${first.modelLabel} model (${first.model}), Test Separator 1.0.0`) && foot.includes('CPU, '), foot);
    check('the quality chip with the residual', foot.includes(`(${first.residualDb.toFixed(1)} dB)`), foot);
    check('"Delete stems" no longer promises the trash', (await stems.getByRole('button', { name: 'Delete stems' }).getAttribute('title')) === 'Delete these stems permanently');

    // The mixer's elements against soxi, through the media address.
    await until('the stems load (Play enabled)', () => play.isEnabled(), 30000);
    const media = () => page.evaluate(() => [...document.querySelectorAll('audio.stem-audio')].map((a) => ({
      src: a.currentSrc, role: a.dataset.role, duration: a.duration, time: a.currentTime, paused: a.paused, volume: a.volume, hidden: a.hidden,
    })));
    let els = await media();
    check('four hidden elements on the stem media addresses', els.length === 4 && els.every((e, i) => e.hidden && e.src.endsWith(`/vorel-stem/${track.id}/${first.id}/${ROLES[i]}`)), els);
    const folder = path.join(tracksDir, track.id, 'stems', first.id);
    for (const e of els) {
      const file = path.join(folder, `${e.role.slice(5)}.wav`);
      const sox = Number(execFileSync('soxi', ['-D', file], { encoding: 'utf8' }));
      check(`${e.role}: element duration equals soxi -D within one sample`, Math.abs(e.duration - sox) <= 1 / 44100, { element: e.duration, sox });
    }
    check('the clock shows the same whole seconds', (await stems.locator('.time').innerText()) === `0:00 / 0:0${Math.floor(els[0].duration)}`, await stems.locator('.time').innerText());

    await play.click();
    await until('"Play stems" plays every stem', async () => (await media()).every((e) => !e.paused && e.time > 0), 15000);
    await stems.getByRole('button', { name: 'Solo Vocals' }).click();
    await stems.getByRole('button', { name: 'Mute Drums' }).click();
    els = await media();
    check('solo vocals, mute drums: only vocals audible', JSON.stringify(els.map((e) => e.volume)) === '[1,0,0,0]', els.map((e) => e.volume));
    check('pressed states', (await stems.getByRole('button', { name: 'Solo Vocals' }).getAttribute('aria-pressed')) === 'true');
    await stems.getByRole('button', { name: 'Solo Vocals' }).click();
    await stems.getByRole('slider', { name: 'Bass volume' }).fill('0.5');
    els = await media();
    check('solo off: all but drums; bass at its volume', JSON.stringify(els.map((e) => e.volume)) === '[1,0,0.5,1]', els.map((e) => e.volume));
    check('the lane of a muted stem is dimmed', await lanes.nth(1).evaluate((el) => el.classList.contains('dim')));
    await stems.getByRole('button', { name: 'Pause stems' }).click();
    await until('pause stops every stem', async () => (await media()).every((e) => e.paused));
    await stems.getByRole('slider', { name: 'Stem playback position' }).fill('4');
    els = await media();
    check('the scrub bar seeks every stem', els.every((e) => Math.abs(e.time - 4) < 1e-6), els.map((e) => e.time));
    await stems.getByRole('slider', { name: 'Vocals position' }).focus();
    await page.keyboard.press('ArrowRight');
    els = await media();
    check('a lane\'s arrow key moves by a fiftieth of the duration', els.every((e) => Math.abs(e.time - 4.16) < 1e-3), els.map((e) => e.time));
    // A lane's control shows its colour as a 2 px ring with 1 px offset under the keyboard.
    await stems.getByRole('slider', { name: 'Vocals position' }).focus();
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const a = document.activeElement;
      const s = getComputedStyle(a);
      const lane = getComputedStyle(a.closest('.lane')).getPropertyValue('border-left-color');
      return { name: a.getAttribute('aria-label'), width: s.outlineWidth, offset: s.outlineOffset, color: s.outlineColor, lane };
    });
    check('"Solo Vocals" takes the lane colour as a 2 px ring, 1 px offset', ring.name === 'Solo Vocals' && ring.width === '2px' && ring.offset === '1px' && ring.color === ring.lane, ring);

    // The main player and the stems never play together.
    await play.click();
    await until('the stems play again', async () => (await media()).every((e) => !e.paused));
    await view.getByRole('button', { name: `Play ${mp3.name}` }).dispatchEvent('click');
    const bar = page.getByRole('contentinfo', { name: 'Player' });
    await until('the main player playing pauses the stems', async () =>
      (await media()).every((e) => e.paused) && (await bar.getByRole('button', { name: `Pause ${mp3.name}` }).count()) === 1, 20000);
    await play.click();
    await until('"Play stems" pauses the main player', async () =>
      (await media()).every((e) => !e.paused) && (await bar.getByRole('button', { name: `Play ${mp3.name}` }).count()) === 1, 20000);
    await stems.getByRole('button', { name: 'Pause stems' }).click();

    // Gestures in a plain browser: the bridge's refusal as the section's error.
    await stems.getByRole('button', { name: 'Export' }).click();
    await until('Export needs the native app', () => stems.getByRole('alert').innerText().then((t) => t.includes('stems:export needs the native app and is not available in this client')).catch(() => false));
    check('with the "Report this" link', (await stems.getByRole('button', { name: 'Report this' }).count()) === 1);

    // A second split: the "Split" picker over two sets, the newest shown.
    await stems.getByRole('button', { name: 'Split again' }).click();
    const picker = stems.getByRole('combobox', { name: 'Split' });
    await until('after "Split again" the picker lists two sets', () => picker.locator('option').count().then((n) => n === 2), 60000);
    const sets = stemsOf().sets;
    check('the newest set is selected', (await picker.inputValue()) === sets[0].id && sets[0].id !== first.id);
    await picker.selectOption(first.id);
    await until('choosing the older set builds its panel afresh', async () => (await media()).length === 4 && (await media()).every((e) => e.src.includes(`/${first.id}/`)));

    // Deleting the older set by keyboard.
    const del = stems.getByRole('button', { name: 'Delete stems' });
    await del.focus();
    await page.keyboard.press('Enter');
    const question = stems.getByRole('group', { name: 'Delete stems' });
    check('the question', (await question.innerText()).includes('Delete these stems? The original track stays.'));
    check('the focus moves to "Delete"', await question.getByRole('button', { name: 'Delete' }).evaluate((b) => b === document.activeElement));
    await page.keyboard.press('Enter');
    await until('"Delete" removes the set: stems:track no longer lists it', () => {
      const v = stemsOf();
      return v.sets.length === 1 && v.sets[0].id === sets[0].id;
    }, 20000);
    // The listing drops the set as soon as its record file goes, while the
    // rest of the folder may still be on its way out.
    await until('its folder is gone', () => !fs.existsSync(folder), 20000);

    // A separator fault: the error card and "Try again".
    fs.writeFileSync(faults, 'poll-error\n');
    await stems.getByRole('button', { name: 'Split again' }).click();
    await until('"Separation did not finish" with the job\'s text and "Try again"', async () => {
      const job = stemsOf().job;
      const t = await stems.innerText();
      return job?.status === 'error' && t.includes('Separation did not finish') && t.includes(job.error) && (await stems.getByRole('button', { name: 'Try again' }).count()) === 1;
    }, 60000);
    fs.writeFileSync(faults, '');
    await h.screenshot(page, 'stems-drawer-1280');

    // A stem removed behind the Core's back: the load error and Play disabled.
    const kept = stemsOf().sets[0];
    fs.rmSync(path.join(tracksDir, track.id, 'stems', kept.id, 'bass.wav'));
    await closeDrawer(drawer);
    check('closing the drawer releases every stem element', (await media()).length === 0);
    drawer = await openDrawer(track.name);
    await until('"A stem could not be loaded." and Play stays disabled', async () =>
      (await drawer.getByText('A stem could not be loaded.').count()) === 1 && !(await drawer.getByRole('button', { name: 'Play stems' }).isEnabled()), 20000);
    check('axe: no serious finding on the drawer with a set panel', (await h.axeFindings(page)).serious.length === 0, (await h.axeFindings(page)).serious);
    await page.setViewportSize({ width: 880, height: 800 });
    check('no horizontal overflow in the drawer at 880 px', await page.evaluate(() => {
      const d = document.querySelector('[role="dialog"]');
      return d.scrollWidth <= d.clientWidth && document.documentElement.scrollWidth <= 880;
    }));
    await h.screenshot(page, 'stems-drawer-880');
    await page.setViewportSize({ width: 1280, height: 800 });
    await closeDrawer(drawer);

    // An MP3 track shows only the WAV notice, separators installed or not.
    drawer = await openDrawer(mp3.name);
    await until('the MP3 track shows the WAV-only notice and no split control', async () =>
      (await drawer.getByText('Stem splitting works on WAV tracks. This track is MP3.').count()) === 1
      && (await drawer.getByRole('button', { name: /Split/ }).count()) === 0);
    await closeDrawer(drawer);

    check('no page problem', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();
    core.stop();

    if (testHost) {
      // The same tracks and separator on the test build, its shell routes answered by the gesture driver.
      const secret = g.makeSecret();
      const core2 = await h.startCore(testHost, { VOREL_PLUGINS_DIR: plugins, VOREL_TRACKS_DIR: tracksDir, VOREL_TEST_SHELL_SECRET: secret });
      cleanups.push(() => core2.stop());
      current = core2;
      await until('the test build lists the track and probes the separator', () =>
        (h.curlVerb(core2, 'library:list').data || []).some((t) => t.id === track.id) && h.curlVerb(core2, 'stems:snapshot').data?.providers?.[0]?.ready === true, 60000);
      const driver = await g.startDriver(core2, secret);
      const gctx = await h.openPage(browser, server, { core: core2, shell: driver.shell() });
      const gpage = gctx.page;
      await gpage.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Library' }).click();
      const gview = gpage.getByRole('region', { name: 'Library' });
      await gview.getByRole('button', { name: `Show details for ${track.name}` }).click();
      const gstems = gpage.getByRole('dialog', { name: track.name }).locator('section.stems');
      await until('the split controls on the test build', () => gstems.getByRole('button', { name: 'Split again' }).isEnabled(), 20000);
      await gstems.getByRole('button', { name: 'Split again' }).click();
      const gplay = gstems.getByRole('button', { name: 'Play stems' });
      await until('a fresh set loads', async () => (await gplay.count()) === 1 && (await gplay.isEnabled()), 60000);
      const set = h.curlVerb(core2, 'stems:track', [track.id]).data.sets[0];
      const setFolder = path.join(tracksDir, track.id, 'stems', set.id);
      const out = path.join(work, 'export');
      fs.mkdirSync(out);
      driver.once('pick-folder', { paths: [out] });
      await gstems.getByRole('button', { name: 'Export' }).click();
      // The copies are written under temporary names and renamed when whole:
      // the export is done once every stem has its own name.
      const wanted = LABELS.map((label) => `${label}-${track.id.slice(0, 6)}.wav`);
      await until('Export copies every stem into the chosen folder', () => {
        const names = fs.readdirSync(out);
        return wanted.every((n) => names.includes(n));
      }, 20000);
      for (const [i, role] of ROLES.entries()) {
        const word = role.slice(5);
        const copy = fs.readdirSync(out).find((f) => f === `${LABELS[i]}-${track.id.slice(0, 6)}.wav`);
        let same = false;
        try {
          execFileSync('cmp', [path.join(setFolder, `${word}.wav`), path.join(out, copy)]);
          same = true;
        } catch (e) { /* differs */ }
        check(`the exported ${word} stem is cmp-equal to the set's file`, same, { copy, files: fs.readdirSync(out) });
      }
      check('no error after the export', (await gstems.getByRole('alert').count()) === 0);
      await gstems.getByRole('button', { name: 'Show Vocals in folder' }).click();
      await until('reveal is recorded with the stem\'s path', () => {
        const r = driver.of('stems:reveal')[0];
        return r && r.kind === 'reveal' && JSON.stringify(r.spec).includes(path.join(setFolder, 'vocals.wav')) && r.reply.ok;
      });
      await gstems.getByRole('button', { name: 'Drag Drums stem out' }).dispatchEvent('dragstart');
      await until('drag-out is recorded with the stem\'s path', () => {
        const r = driver.of('stems:drag-out')[0];
        return r && r.kind === 'drag' && JSON.stringify(r.spec).includes(path.join(setFolder, 'drums.wav')) && r.reply.ok;
      });
      driver.once('pick-folder', { outcome: 'cancelled' });
      await gstems.getByRole('button', { name: 'Export' }).click();
      await until('a cancelled export picks nothing and shows nothing', async () =>
        driver.of('stems:export').length === 2 && (await gstems.getByRole('alert').count()) === 0);
      check('no page problem on the test build', gctx.problems.length === 0, gctx.problems);
      await gctx.context.close();
    }
    clearTimeout(watchdog);
    await done();
  } catch (e) {
    console.log('FAIL ' + (e.stack || e));
    clearTimeout(watchdog);
    await done(1);
  }
})();
