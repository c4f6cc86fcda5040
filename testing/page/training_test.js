// The Training view and the new-training wizard: the pack gate's states over
// a scripted bridge, then the real headless Core (the training test build)
// with the trainer stand-in installed as the training pack and a fake
// nvidia-smi of 12,288 MiB: the hardware check, the wizard from a folder of
// sox-made songs to a private training with a rank override, live progress,
// a cancelled run and its deletion with the confirmation, and the trainer's
// record, the library and the scratch folder as the checks.
// The folder dialog is stood in by the shell answering the scan gesture with
// the test build's folder scan of a chosen folder.
// Usage: node training_test.js <training test build> <built page folder> <trainer stand-in>
'use strict';
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const h = require('./harness');
const { check, until } = h;

const [vorel, pageDir, trainer] = process.argv.slice(2);
const cleanups = [];
const done = h.finish(cleanups);
const watchdog = setTimeout(() => {
  console.log('FAIL the test ran out of time');
  done(1);
}, 420000 * h.TIME_SCALE);

const PACK = 'tq.vorel.training.acestep';

// A bridge whose answers the test sets: window.__answers[channel] is a value, or
// 'pending' to hold the call until window.__release(channel, answer); events
// through window.__emit(group.method, payload).
const SCRIPTED = () => {
  window.__calls = [];
  window.__held = {};
  window.__listeners = {};
  window.__packStates = [];
  window.__answers = {
    'resource.state': { state: 'idle', detail: '' },
    'training.list': [],
    'plugins.installQueue': { entries: [] },
    'training.preflight': { ok: true, rows: [{ id: 'gpu', label: 'GPU', status: 'pass', detail: 'Test GPU' }] },
  };
  window.__release = (key, answer) => {
    const held = window.__held[key] || [];
    window.__held[key] = [];
    held.forEach((r) => r(answer));
  };
  window.__emit = (key, payload) => (window.__listeners[key] || []).slice().forEach((cb) => cb(payload));
  window.vorel = new Proxy({}, {
    get: (_t, group) => new Proxy({}, {
      get: (_g, method) => (...args) => {
        const key = `${String(group)}.${String(method)}`;
        if (String(method).startsWith('on')) {
          (window.__listeners[key] = window.__listeners[key] || []).push(args[0]);
          return () => (window.__listeners[key] = window.__listeners[key].filter((x) => x !== args[0]));
        }
        window.__calls.push(`${key} ${JSON.stringify(args)}`);
        if (key === 'training.packState' && window.__packStates.length) return Promise.resolve(window.__packStates.shift());
        const a = window.__answers[key];
        if (a === 'pending') return new Promise((r) => (window.__held[key] = [...(window.__held[key] || []), r]));
        return Promise.resolve({ ok: true, data: a === undefined ? null : a });
      },
    }),
  });
};

async function packGate(browser, server) {
  const s = await h.openPage(browser, server, {
    coreValue: null,
    scripted: SCRIPTED,
    onPage: (p) => p.addInitScript(() => {
      // The rail's read says installed; the view's own read fails, which shows the gate.
      window.__packStates = [
        { ok: true, data: { installed: true, platformSupported: true } },
        { ok: false, error: 'the pack state could not be read' },
        { ok: true, data: { installed: true, platformSupported: true, version: '1.2.0' } },
      ];
      window.__answers['catalog.list'] = 'pending';
      window.__answers['plugins.install'] = 'pending';
    }),
  });
  const p = s.page;
  const calls = () => p.evaluate(() => window.__calls);
  await until('Training is reachable', async () => !(await p.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Training' }).isDisabled()));
  await p.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Training' }).click();
  const view = p.getByRole('region', { name: 'Training' });
  await until('"Checking the catalog…"', () => view.getByText('Checking the catalog…').isVisible());
  check('the gate explains the pack', await view.getByText(/Training needs the training pack — a separate, removable download/).isVisible());
  await p.evaluate(() => window.__release('catalog.list', { ok: true, data: [{ id: 'other', version: '1.0.0', manifest: { id: 'other', version: '1.0.0' } }] }));
  await until('the pack not in the catalog', () => view.getByText('The training pack is not in the catalog yet. Check back after an update.').isVisible());
  const asked = (await calls()).filter((c) => c.startsWith('catalog.list')).length;
  await view.getByRole('button', { name: 'Check again' }).click();
  await until('"Check again" asks the catalog again', async () => (await calls()).filter((c) => c.startsWith('catalog.list')).length === asked + 1);
  await p.evaluate((id) => window.__release('catalog.list', { ok: true, data: [{ id, version: '1.2.0', manifest: { id, version: '1.2.0', name: 'Training pack' } }] }), PACK);
  const install = view.getByRole('button', { name: 'Install training pack 1.2.0' });
  await until('"Install training pack 1.2.0"', () => install.isVisible());
  await axe(p, 'the pack gate');
  await h.screenshot(p, 'training-gate-1280');
  await install.click();
  await until('installing from 0 %', () => view.getByRole('button', { name: 'Installing 0%' }).isVisible());
  check('install asks for the catalog version', (await calls()).includes(`plugins.install ${JSON.stringify([PACK, '1.2.0'])}`));
  await p.evaluate((id) => window.__emit('plugins.onInstallQueue', { entries: [{ id, phase: 'queued', position: 3 }] }), PACK);
  await until('"Queued for download · 3 ahead"', () => view.getByText('Queued for download · 3 ahead', { exact: true }).isVisible());
  await view.getByRole('button', { name: 'Cancel download' }).click();
  await until('"Cancel download" cancels the pack', async () => (await calls()).includes(`plugins.cancelInstall ${JSON.stringify([PACK])}`));
  await p.evaluate((id) => {
    window.__emit('plugins.onInstallQueue', { entries: [{ id, phase: 'downloading', position: 0 }] });
    window.__emit('plugins.onInstallProgress', { id, percent: 42 });
  }, PACK);
  await until('"Installing 42%"', () => view.getByText('Installing 42%', { exact: true }).isVisible());
  await p.evaluate(() => {
    window.__emit('plugins.onInstallQueue', { entries: [] });
    window.__release('plugins.install', { ok: true, data: null });
  });
  await until('after the install the view reads the pack again and opens', () => view.getByRole('button', { name: 'New training…' }).isVisible());
  check('no error line', (await view.getByRole('alert').count()) === 0);
  check('page errors', s.problems.length === 0, s.problems);
  await s.context.close();

  // Where training cannot run: only the platform note, even with the pack installed.
  const u = await h.openPage(browser, server, {
    coreValue: null,
    scripted: SCRIPTED,
    onPage: (q) => q.addInitScript(() => {
      window.__answers['training.packState'] = { installed: true, platformSupported: false };
    }),
  });
  await u.page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Training' }).click();
  const uview = u.page.getByRole('region', { name: 'Training' });
  await until('the platform note', () => uview.getByText('Training needs 64-bit Linux with an NVIDIA GPU (8 GB of VRAM or more). On this computer you can still create music, split stems, and use Styles.').isVisible());
  check('nothing else', (await uview.getByRole('button').count()) === 0);
  await u.context.close();
}

async function axe(page, what) {
  const f = await h.axeFindings(page);
  check(`axe: no serious finding on ${what}`, f.serious.length === 0, f.serious);
}

function installTrainer(plugins, args) {
  const dir = path.join(plugins, PACK, '1.0.0');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(trainer, path.join(dir, 'trainer_standin.py'));
  fs.chmodSync(path.join(dir, 'trainer_standin.py'), 0o755);
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({
    id: PACK, name: 'Test Trainer', version: '1.0.0', kind: 'training', hostMinVersion: '0.0.1', capabilities: [], assets: [],
    license: 'MIT', author: { name: 't' }, executable: { bin: 'trainer_standin.py', args },
  }));
  fs.writeFileSync(path.join(plugins, PACK, 'current.txt'), '1.0.0\n');
}

(async () => {
  try {
    const work = h.tmpDir('training');
    cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
    // A trainer left by the killed Core (its own process group) ends with the test.
    cleanups.push(() => {
      let pids = '';
      try { pids = execFileSync('pgrep', ['-f', path.join(work, 'plugins')], { encoding: 'utf8' }); } catch (e) { /* none */ }
      for (const pid of pids.split('\n').filter(Boolean)) {
        try { process.kill(Number(pid), 'SIGKILL'); } catch (e) { /* gone */ }
      }
    });
    const plugins = path.join(work, 'plugins');
    const record = path.join(work, 'record.jsonl');
    const go = path.join(work, 'go');
    installTrainer(plugins, ['--stage-ms', '300', '--record', record, '--hold-in', 'stems', '--hold-file', go]);
    const songs = path.join(work, 'songs');
    const empty = path.join(work, 'empty');
    fs.mkdirSync(songs);
    fs.mkdirSync(empty);
    for (const [name, freq] of [['one.wav', 220], ['two.wav', 330]]) {
      execFileSync('sox', ['-q', '-n', '-r', '44100', '-c', '2', '-b', '16', path.join(songs, name), 'synth', '1', 'sine', String(freq), 'gain', '-12']);
    }
    fs.writeFileSync(path.join(songs, 'notes.txt'), 'notes');
    const bin = path.join(work, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'nvidia-smi'), '#!/bin/sh\ncase "$*" in\n  *memory.total,memory.used*) echo "12288, 1200" ;;\n  *) echo "Test GPU, 12288" ;;\nesac\n');
    fs.chmodSync(path.join(bin, 'nvidia-smi'), 0o755);

    let core = null;
    const server = await h.startPageServer(pageDir, () => core);
    cleanups.push(() => new Promise((r) => server.server.close(r)));
    const browser = await h.launchBrowser(server.port);
    cleanups.push(() => browser.close());

    await packGate(browser, server);

    const coreEnv = {
      PATH: `${bin}:${process.env.PATH}`, VOREL_PLUGINS_DIR: plugins, VOREL_TRACKS_DIR: path.join(work, 'tracks'),
      VOREL_TEST_TRAINING_POLL_MS: '50', VOREL_TEST_TRAINING_GRACE_MS: '300',
    };
    core = await h.startCore(vorel, coreEnv);
    cleanups.push(() => core.stop());
    let folder = empty;
    const open = () => h.openPage(browser, server, {
      core,
      shell: {
        window_is_maximized: false,
        core_gesture: ({ channel }) => {
          if (channel !== 'training:scanFolder') return { ok: false, error: `${channel} is not stood in here` };
          return h.curlVerb(core, 'test:training-scan', [folder]);
        },
      },
    });
    let ctx = await open();
    let page = ctx.page;
    let rail = page.getByRole('navigation', { name: 'Views' });
    await until('Training is enabled with the pack installed', async () => !(await rail.getByRole('button', { name: 'Training' }).isDisabled()), 30000);
    await rail.getByRole('button', { name: 'Training' }).click();
    let view = page.getByRole('region', { name: 'Training' });
    const checklist = view.getByRole('list', { name: 'Hardware check' });
    await until('the hardware check lists its rows', async () => (await checklist.getByRole('listitem').count()) > 0, 30000);
    const preflight = h.curlVerb(core, 'training:preflight').data;
    const rows = await checklist.getByRole('listitem').allInnerTexts();
    const BADGE = { pass: 'Ready', warn: 'Warning', fail: 'Blocked' };
    check('each row has its label and badge', rows.length === preflight.rows.length &&
      preflight.rows.every((r, i) => rows[i].includes(r.label) && rows[i].includes(BADGE[r.status])), { rows, preflight });
    await view.getByRole('button', { name: 'Re-check' }).click();
    await until('"Re-check" asks again', async () => !(await view.getByRole('button', { name: 'Re-check' }).isDisabled()));

    // ---- The wizard ------------------------------------------------------------
    await view.getByRole('button', { name: 'New training…' }).click();
    const wizard = view.getByRole('region', { name: 'New training' });
    const steps = wizard.getByRole('list', { name: 'Steps' });
    await until('the steps are listed', async () => (await steps.getByRole('listitem').allTextContents()).map((t) => t.replace(/[\d\s]/g, '')).join('|') === 'Songs|Readiness|Name|Rights|Start');
    await axe(page, 'wizard step 1');
    await h.screenshot(page, 'training-wizard-step1-1280');
    await wizard.getByRole('button', { name: 'Choose folder…' }).click();
    await until('a folder without songs: the danger badge', () => wizard.getByText('0 tracks / 0 min').isVisible());
    check('its badge is in the danger tone', await wizard.getByText('0 tracks / 0 min').evaluate((b) => b.classList.contains('danger')));
    await wizard.getByRole('button', { name: 'Back' }).click();
    folder = songs;
    await wizard.getByRole('button', { name: 'Choose folder…' }).click();
    await until('the songs folder: two tracks', () => wizard.getByText('2 tracks / 0 min').isVisible());
    check('the skipped file is named', await wizard.getByText(/^Skipped: notes\.txt \(/).isVisible());
    check('the scan report is shown without "Re-check"', (await wizard.getByRole('button', { name: 'Re-check' }).count()) === 0);
    await axe(page, 'wizard step 2');
    await h.screenshot(page, 'training-wizard-step2-1280');
    await wizard.getByRole('button', { name: 'Continue' }).click();

    const nameField = wizard.getByRole('textbox', { name: 'Training name' });
    const checkName = wizard.getByRole('button', { name: 'Check availability' });
    check('private mode says so', await wizard.getByText('This training stays on this machine.', { exact: true }).isVisible());
    await nameField.fill('ab');
    check('two characters cannot be checked', await checkName.isDisabled());
    await nameField.fill('page-style');
    await wizard.getByRole('button', { name: 'Groove (rhythm and flow)' }).click();
    check('category chips expose their state', (await wizard.getByRole('button', { name: 'Groove (rhythm and flow)' }).getAttribute('aria-pressed')) === 'true');
    await checkName.click();
    await until('"Available": free on this machine', () => wizard.getByText('page-style is free on this machine.').isVisible());
    check('its badge', await wizard.getByText('Available', { exact: true }).isVisible());
    await axe(page, 'wizard step 3');
    await h.screenshot(page, 'training-wizard-step3-1280');
    await wizard.getByRole('button', { name: 'Groove (rhythm and flow)' }).click();
    check('a category change drops the reservation', await wizard.getByRole('button', { name: 'Continue' }).isDisabled());
    await checkName.click();
    await until('checked again', async () => !(await wizard.getByRole('button', { name: 'Continue' }).isDisabled()));
    await wizard.getByRole('button', { name: 'Continue' }).click();
    check('step 4 is "Rights"', await wizard.getByRole('heading', { name: 'Rights' }).isVisible());
    check('Continue waits for the rights switch', await wizard.getByRole('button', { name: 'Continue' }).isDisabled());
    await wizard.getByRole('switch', { name: /I hold the rights/ }).click();
    await axe(page, 'wizard step 4');
    await h.screenshot(page, 'training-wizard-step4-1280');
    await wizard.getByRole('button', { name: 'Continue' }).click();
    check('the plan names two songs and Texture only', await wizard.getByText('2 songs are prepared into stems and tagged locally.').isVisible() &&
      await wizard.getByText('A Texture style trains on the isolated stems.').isVisible() &&
      (await wizard.getByText('A Groove style trains on the full mixes.').count()) === 0);
    check('private: the style stays here', await wizard.getByText('The finished style is added to your Styles, marked Private.').isVisible());
    const header = wizard.getByRole('button', { name: /Advanced settings/ });
    check('the tier preview from 12,288 MiB', (await header.innerText()).includes('Auto: 12 GB tier — rank 32, adamw'), await header.innerText());
    check('advanced settings start closed', (await header.getAttribute('aria-expanded')) === 'false');
    await header.click();
    check('advanced settings expose their state', (await header.getAttribute('aria-expanded')) === 'true');
    await wizard.getByLabel('Rank').fill('300');
    check('300 shows as 256', (await wizard.getByLabel('Rank').inputValue()) === '256');
    check('the summary counts one override', (await header.innerText()).includes('· 1 override'));
    await axe(page, 'wizard step 5');
    await h.screenshot(page, 'training-wizard-1280');

    const start = wizard.getByRole('button', { name: 'Start training "page-style"' });
    await start.click();
    const progress = view.getByRole('region', { name: 'Training "page-style"' });
    await until('the progress panel replaces the wizard', () => progress.isVisible(), 30000);
    await until('the held stage shows its live percentage', async () =>
      (await progress.getByRole('progressbar', { name: 'Extracting stems' }).getAttribute('aria-valuenow')) === '50', 60000);
    check('"Reading songs" is done', await progress.getByRole('listitem').filter({ hasText: 'Reading songs' }).getByText('Done').isVisible());
    check('no new-training button while it runs', (await view.getByRole('button', { name: 'New training…' }).count()) === 0);
    await axe(page, 'the Training view with a running job');
    await h.screenshot(page, 'training-running-1280');
    fs.writeFileSync(go, '');
    await until('the training finishes as "Private"', async () => {
      const job = (h.curlVerb(core, 'training:list').data || []).find((j) => j.name === 'page-style');
      return job?.status === 'saved';
    }, 120000);
    const past = view.getByRole('region', { name: 'Past trainings' });
    await until('the history shows it "Private"', () => past.getByRole('listitem', { name: 'page-style' }).getByText('Private', { exact: true }).isVisible(), 30000);
    const train = fs.readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
      .find((r) => r.method === 'POST' && r.body?.stage === 'train-texture');
    check('the trainer got the rank clamped to 256', JSON.stringify(train?.body?.params ?? {}).includes('256'), train?.body?.params);
    check('the style is in the library', (h.curlVerb(core, 'adapters:list').data || []).some((s) => s.origin === 'yours'));

    // ---- A cancelled run and its deletion --------------------------------------
    fs.rmSync(go);
    await view.getByRole('button', { name: 'New training…' }).click();
    await wizard.getByRole('button', { name: 'Choose folder…' }).click();
    await until('scanned again', () => wizard.getByText('2 tracks / 0 min').isVisible());
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await nameField.fill('to-cancel');
    await checkName.click();
    await until('reserved', async () => !(await wizard.getByRole('button', { name: 'Continue' }).isDisabled()));
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await wizard.getByRole('switch', { name: /I hold the rights/ }).click();
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await wizard.getByRole('button', { name: 'Start training "to-cancel"' }).click();
    const second = view.getByRole('region', { name: 'Training "to-cancel"' });
    await until('the second run holds at its stems', async () =>
      (await second.getByRole('progressbar', { name: 'Extracting stems' }).getAttribute('aria-valuenow')) === '50', 60000);
    // The stopping button lives only until the Core has ended the run (after
    // its 300 ms grace), which may come before a loaded machine gets to look:
    // the page itself notes what the button turned into.
    const cancelButton = second.getByRole('button', { name: 'Cancel training' });
    await cancelButton.evaluate((b) => {
      window.__stopping = null;
      new MutationObserver(() => {
        if (b.textContent.includes('Stopping after this step…')) window.__stopping = { disabled: b.disabled };
      }).observe(b, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await cancelButton.click();
    await until('"Stopping after this step…"', async () => (await page.evaluate(() => window.__stopping))?.disabled === true);
    const cancelled = past.getByRole('listitem', { name: 'to-cancel' });
    await until('"Cancelled" in the history', () => cancelled.getByText('Cancelled', { exact: true }).isVisible(), 60000);
    check('only Delete', JSON.stringify(await cancelled.getByRole('button').allInnerTexts()) === JSON.stringify(['Delete']));
    const job = (h.curlVerb(core, 'training:list').data || []).find((j) => j.name === 'to-cancel');
    const scratch = path.join(core.profile, 'Vorel', 'training', job.trainingId);
    check('the cancelled run has its scratch folder', fs.existsSync(scratch), scratch);
    await cancelled.getByRole('button', { name: 'Delete' }).click();
    check('"Delete" asks first', await cancelled.getByRole('button', { name: 'Confirm delete to-cancel' }).isVisible());
    await cancelled.getByRole('button', { name: 'Cancel', exact: true }).click();
    check('"Cancel" brings "Delete" back', await cancelled.getByRole('button', { name: 'Delete' }).isVisible());
    // By keyboard: Enter asks, Escape takes it back, then Enter and Enter delete.
    await cancelled.getByRole('button', { name: 'Delete' }).focus();
    await page.keyboard.press('Enter');
    await until('the confirmation takes the focus', () => cancelled.getByRole('button', { name: 'Confirm delete to-cancel' }).evaluate((b) => b === document.activeElement));
    await page.keyboard.press('Escape');
    await until('Escape brings "Delete" back with the focus', () => cancelled.getByRole('button', { name: 'Delete' }).evaluate((b) => b === document.activeElement));
    check('nothing deleted yet', (h.curlVerb(core, 'training:list').data || []).some((j) => j.name === 'to-cancel'));
    await page.keyboard.press('Enter');
    await until('asked again', () => cancelled.getByRole('button', { name: 'Confirm delete to-cancel' }).evaluate((b) => b === document.activeElement));
    await page.keyboard.press('Enter');
    await until('gone from training:list', () => !(h.curlVerb(core, 'training:list').data || []).some((j) => j.name === 'to-cancel'));
    await until('gone from the history', async () => (await cancelled.count()) === 0);
    // The job leaves the list before its scratch folder is removed.
    await until('its scratch folder is gone', () => !fs.existsSync(scratch));

    // ---- A run left behind by a killed Core, resumed ----------------------------
    await view.getByRole('button', { name: 'New training…' }).click();
    await wizard.getByRole('button', { name: 'Choose folder…' }).click();
    await until('scanned a third time', () => wizard.getByText('2 tracks / 0 min').isVisible());
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await nameField.fill('left-behind');
    await checkName.click();
    await until('reserved again', async () => !(await wizard.getByRole('button', { name: 'Continue' }).isDisabled()));
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await wizard.getByRole('switch', { name: /I hold the rights/ }).click();
    await wizard.getByRole('button', { name: 'Continue' }).click();
    await wizard.getByRole('button', { name: 'Start training "left-behind"' }).click();
    await until('the third run holds at its stems', async () =>
      (await view.getByRole('region', { name: 'Training "left-behind"' }).getByRole('progressbar', { name: 'Extracting stems' }).getAttribute('aria-valuenow')) === '50', 60000);
    const profile = core.profile;
    core.stop();
    await new Promise((r) => (core.proc.exitCode !== null || core.proc.signalCode !== null ? r() : core.proc.once('exit', r)));
    await ctx.context.close();
    core = await h.startCore(vorel, coreEnv, { profile });
    ctx = await open();
    page = ctx.page;
    rail = page.getByRole('navigation', { name: 'Views' });
    view = page.getByRole('region', { name: 'Training' });
    await until('Training is enabled after the restart', async () => !(await rail.getByRole('button', { name: 'Training' }).isDisabled()), 30000);
    await rail.getByRole('button', { name: 'Training' }).click();
    const left = view.getByRole('region', { name: 'Past trainings' }).getByRole('listitem', { name: 'left-behind' });
    await until('the killed run reads "Interrupted"', () => left.getByText('Interrupted', { exact: true }).isVisible(), 30000);
    check('"Resume" and "Delete"', JSON.stringify(await left.getByRole('button').allInnerTexts()) === JSON.stringify(['Resume', 'Delete']));
    // Another run started meanwhile (through curl): the Core refuses the resume, and the store's alert says why.
    const reserved = h.curlVerb(core, 'training:reserveName', ['blocker', ['texture']]).data;
    const scanned = h.curlVerb(core, 'test:training-scan', [songs]).data;
    const started = h.curlVerb(core, 'training:start', [{
      folderToken: scanned.folderToken, name: 'blocker', trainingId: reserved.trainingId, version: 1, categories: ['texture'],
      publicUploadAcknowledged: false, rightsAttested: true,
    }]);
    check('a blocking run starts', started.ok, started);
    const blocker = view.getByRole('region', { name: 'Training "blocker"' });
    await until('the blocking run shows', () => blocker.isVisible(), 30000);
    // The lock's banner and the held stage's progress come in pushes of their
    // own after the run shows, and each moves the history down: a press that
    // starts on "Resume" and ends after such a move clicks the row instead.
    // The page is still before the press.
    const lockBanner = view.getByText('Training locks generation until it finishes.', { exact: true });
    await until('the lock banner shows', () => lockBanner.isVisible(), 30000);
    await until('the blocking run holds at its stems', async () => {
      const bar = blocker.getByRole('progressbar', { name: 'Extracting stems' });
      if ((await bar.getAttribute('aria-valuenow', { timeout: 1000 }).catch(() => null)) === '50') return true;
      const job = (h.curlVerb(core, 'training:list').data || []).find((j) => j.name === 'blocker');
      throw new Error(`blocker ${job?.status}: ${job?.error ?? ''} ${JSON.stringify(job?.stages?.map((st) => `${st.name} ${st.status} ${st.error ?? ''}`))}`);
    }, 60000);
    const leftId = (h.curlVerb(core, 'training:list').data || []).find((j) => j.name === 'left-behind').id;
    const refusal = h.curlVerb(core, 'training:resume', [leftId]);
    check('the Core refuses a resume while a run is active', refusal.ok === false, refusal);
    await left.getByRole('button', { name: 'Resume' }).click();
    await until('the refusal shows under the lead', async () => {
      const alerts = await view.getByRole('alert').allInnerTexts();
      if (alerts.includes(refusal.error)) return true;
      const jobs = (h.curlVerb(core, 'training:list').data || []).map((j) => `${j.name}: ${j.status}`);
      throw new Error(`alerts ${JSON.stringify(alerts)}, trainings ${JSON.stringify(jobs)}`);
    });
    await blocker.getByRole('button', { name: 'Cancel training' }).click();
    await until('the blocking run is cancelled', () =>
      (h.curlVerb(core, 'training:list').data || []).find((j) => j.name === 'blocker')?.status === 'cancelled', 60000);
    await until('the resource is free again', () => h.curlVerb(core, 'resource:state').data?.state === 'idle', 30000);
    // Again the page is still before the press: the run has left for the history and the banner is gone.
    await until('the page shows the blocking run cancelled and the lock released', async () =>
      (await blocker.count()) === 0 && (await lockBanner.count()) === 0 &&
      (await view.getByRole('region', { name: 'Past trainings' }).getByRole('listitem', { name: 'blocker' }).getByText('Cancelled', { exact: true }).isVisible()), 30000);
    fs.writeFileSync(go, '');
    await left.getByRole('button', { name: 'Resume' }).click();
    await until('the next operation clears the alert', async () => (await view.getByRole('alert').count()) === 0);
    await until('the resumed run ends "Private"', () => left.getByText('Private', { exact: true }).isVisible(), 120000);

    // ---- Community mode against the trainings-service stand-in -----------------
    const portFile = path.join(work, 'service-port');
    const service = spawn('/usr/bin/python3', [path.join(path.dirname(trainer), 'trainings_service.py'), '--port-file', portFile],
      { stdio: 'ignore' });
    cleanups.push(() => service.kill('SIGKILL'));
    await until('the trainings service listens', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim() !== '', 20000);
    const sport = fs.readFileSync(portFile, 'utf8').trim();
    const base = `http://127.0.0.1:${sport}/v1/trainings`;
    const post = (url, body) => execFileSync('curl', ['-sS', '-X', 'POST', '-H', 'content-type: application/json', '--data', JSON.stringify(body), url], { encoding: 'utf8' });
    // The commit is refused at first, so the finished run's upload fails and waits for a retry.
    post(`http://127.0.0.1:${sport}/debug/faults`, { route: 'commit.php', faults: ['status:503'] });
    await until('the killed-and-resumed Core is idle', () => h.curlVerb(core, 'resource:state').data?.state === 'idle', 30000);
    core.stop();
    await new Promise((r) => (core.proc.exitCode !== null || core.proc.signalCode !== null ? r() : core.proc.once('exit', r)));
    await ctx.context.close();
    core = await h.startCore(vorel, {
      ...coreEnv, VOREL_TRAININGS_BASE: base, VOREL_TRAININGS_INDEX_BASE: `http://127.0.0.1:${sport}/dist/trainings`,
    }, { profile });
    ctx = await open();
    page = ctx.page;
    view = page.getByRole('region', { name: 'Training' });
    await until('Training is enabled in community mode', async () =>
      !(await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Training' }).isDisabled()), 30000);
    await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Training' }).click();
    await view.getByRole('button', { name: 'New training…' }).click();
    const cw = view.getByRole('region', { name: 'New training' });
    await until('community steps', async () => (await cw.getByRole('list', { name: 'Steps' }).getByRole('listitem').allTextContents())
      .map((t) => t.replace(/[\d\s]/g, '')).join('|') === 'Songs|Readiness|Name|Sharing|Start');
    await cw.getByRole('button', { name: 'Choose folder…' }).click();
    await until('scanned in community mode', () => cw.getByText('2 tracks / 0 min').isVisible());
    await cw.getByRole('button', { name: 'Continue' }).click();
    check('the public-name rule', await cw.getByText(/^The name is public and permanent/).isVisible());
    post(`${base}/reserve.php`, { name: 'taken-name', categories: [], installId: 'another-install', appVersion: '1', schemaVersion: 1 });
    const cname = cw.getByRole('textbox', { name: 'Training name' });
    const ccheck = cw.getByRole('button', { name: 'Check availability' });
    await cname.fill('taken-name');
    await ccheck.click();
    await until('a name held elsewhere: "Unavailable" with the service\'s text', async () =>
      (await cw.getByText('Unavailable', { exact: true }).isVisible()) && (await cw.getByText('This name is already taken.').isVisible()));
    check('Continue stays off', await cw.getByRole('button', { name: 'Continue' }).isDisabled());
    h.curlVerb(core, 'training:reserveName', ['shared-style', ['texture']]);
    h.curlVerb(core, 'training:reserveName', ['shared-style', ['texture']]);
    await cname.fill('shared-style');
    await ccheck.click();
    await until('"Reserved" — this will publish version 3', async () =>
      (await cw.getByText('Reserved', { exact: true }).isVisible()) && (await cw.getByText('shared-style is yours — this will publish version 3.').isVisible()));
    const requests = JSON.parse(execFileSync('curl', ['-sS', `http://127.0.0.1:${sport}/debug/requests`], { encoding: 'utf8' }));
    const reserveBodies = requests.filter((r) => String(r.path).endsWith('/reserve.php')).map((r) => { try { return JSON.parse(r.body); } catch (e) { return {}; } });
    check('the service got the name and categories', reserveBodies.some((b) => b.name === 'shared-style' && JSON.stringify(b.categories) === '["texture"]'), reserveBodies);
    await cw.getByRole('button', { name: 'Continue' }).click();
    check('step 4 is "Sharing and rights"', await cw.getByRole('heading', { name: 'Sharing and rights' }).isVisible());
    await cw.getByRole('switch', { name: /I hold the rights/ }).click();
    check('community needs the public-upload switch too', await cw.getByRole('button', { name: 'Continue' }).isDisabled());
    await cw.getByRole('switch', { name: /I understand my finished training uploads publicly/ }).click();
    await axe(page, 'wizard step 4 in community mode');
    await cw.getByRole('button', { name: 'Continue' }).click();
    check('community: the style uploads', await cw.getByText('The finished style uploads to the community library, then appears in your Styles.').isVisible());
    await cw.getByRole('button', { name: 'Start training "shared-style"' }).click();
    const shared = view.getByRole('region', { name: 'Past trainings' }).getByRole('listitem', { name: 'shared-style' });
    await until('a refused upload waits: "Awaiting upload" with its error', async () =>
      (await shared.getByText('Awaiting upload', { exact: true }).isVisible()) &&
      (await shared.getByText(/^Upload failed/).isVisible()), 120000);
    check('"Retry upload" and "Delete"', JSON.stringify(await shared.getByRole('button').allInnerTexts()) === JSON.stringify(['Retry upload', 'Delete']));
    post(`http://127.0.0.1:${sport}/debug/faults`, { route: 'commit.php', faults: [] });
    await shared.getByRole('button', { name: 'Retry upload' }).click();
    const live = await until('"Retry upload" publishes it: "Live"', () =>
      view.getByRole('region', { name: 'Past trainings' }).getByRole('listitem', { name: 'shared-style' }).getByText('Live', { exact: true }).isVisible(), 120000);
    if (!live) {
      console.log('note: job ' + JSON.stringify((h.curlVerb(core, 'training:list').data || []).find((j) => j.name === 'shared-style')));
      console.log('note: alerts ' + JSON.stringify(await view.getByRole('alert').allInnerTexts()));
      const reqs = JSON.parse(execFileSync('curl', ['-sS', `http://127.0.0.1:${sport}/debug/requests`], { encoding: 'utf8' }));
      console.log('note: service ' + JSON.stringify(reqs.map((r) => [r.method, r.path, r.status, r.outcome])).slice(0, 3000));
    }
    check('the published style is in the library as the user\'s own', (h.curlVerb(core, 'adapters:list').data || [])
      .some((a) => a.origin === 'yours' && a.visibility === 'community'), h.curlVerb(core, 'adapters:list').data);

    await page.setViewportSize({ width: 880, height: 800 });
    check('no horizontal overflow at 880 px', await page.evaluate(() => {
      const main = document.querySelector('main');
      return main.scrollWidth <= main.clientWidth;
    }));
    await h.screenshot(page, 'training-880');
    check('no page error or console error', ctx.problems.length === 0, ctx.problems);
    clearTimeout(watchdog);
    await done();
  } catch (e) {
    console.log('FAIL ' + (e.stack || e));
    clearTimeout(watchdog);
    await done(1);
  }
})();
