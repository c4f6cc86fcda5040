// The Settings panels for the program's own data and help against the test
// build of the headless Core (its shell routes answered by the gesture
// driver): Data location with the folder chooser, the restart and the backup
// entry; read back with Python's json.
// Usage: node app_settings_test.js <vorel_test_host> <built page folder>
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const h = require('./harness');
const g = require('./gestures');
const { check, until } = h;

const [testHost, pageDir] = process.argv.slice(2);
const cleanups = [];
const done = h.finish(cleanups);
const watchdog = setTimeout(() => {
  console.log('FAIL the test ran out of time');
  done(1);
}, 420000);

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
  execFileSync('python3', ['-c', 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2]) or "")', file, key], { encoding: 'utf8' }).trim();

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
    const core = await h.startCore(testHost, { VOREL_TEST_SHELL_SECRET: secret });
    cleanups.push(() => core.stop());
    cleanups.push(() => fs.rmSync(core.profile, { recursive: true, force: true }));
    const driver = await g.startDriver(core, secret);
    const server = await h.startPageServer(pageDir, () => core);
    cleanups.push(() => new Promise((r) => server.server.close(r)));
    const browser = await h.launchBrowser(server.port);
    cleanups.push(() => browser.close());

    const shellState = { backupFails: false, backupOpens: 0 };
    const ctx = await h.openPage(browser, server, {
      core,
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

    await dataLocation(page, core, driver, shellState);

    check('no page errors, console errors or failed assets', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();
  } catch (e) {
    check('the test ran to its end', false, e.stack);
  }
  clearTimeout(watchdog);
  await done();
})();
