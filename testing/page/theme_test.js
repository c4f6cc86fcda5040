// The page as a person meets it, in Chromium against the real headless Core
// with the engine-v2 stand-in (an engine that starts on demand) installed:
// every view at the window's default size (1180 x 760) and at its minimum
// (880 x 560), in the default skin and in a light one. Every visible field,
// select and text area takes the skin (its face, inner room, colours, a
// placeholder that reads as a hint); Home counts the idle on-demand engine
// as ready; the Feedback tooltip stays off its open menu. The screenshots,
// theme-<view>-<width>x<height>-<skin>.png, land in VOREL_SHOT_DIR.
// Usage: node theme_test.js <vorel program> <built page folder>
'use strict';
const fs = require('fs');
const path = require('path');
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

const PROBE = fs.readFileSync(path.join(__dirname, 'theme_probe.js'), 'utf8');
const SIZES = [{ width: 1180, height: 760 }, { width: 880, height: 560 }];
const SKINS = [['dark-3d', 'Dark 3D'], ['light-paper', 'Light Paper']];
const VIEWS = ['Home', 'Create', 'Library', 'Styles', 'Training', 'Plugins', 'Settings'];

(async () => {
  try {
    const plugins = h.tmpDir('plugins');
    const v2Work = h.tmpDir('v2-work');
    cleanups.push(() => [plugins, v2Work].forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
    st.installEngineV2(plugins, v2Work);
    const core = await h.startCore(vorel, { VOREL_PLUGINS_DIR: plugins });
    cleanups.push(() => core.stop());
    const server = await h.startPageServer(pageDir, () => core);
    cleanups.push(() => new Promise((r) => server.server.close(r)));
    const browser = await h.launchBrowser(server.port);
    cleanups.push(() => browser.close());

    const ctx = await h.openPage(browser, server, { core, viewport: SIZES[0] });
    const page = ctx.page;
    const rail = page.getByRole('navigation', { name: 'Views' });
    await until('Create is enabled with the on-demand engine installed', async () =>
      !(await rail.getByRole('button', { name: 'Create' }).isDisabled()), 30000);

    // The engine idles between takes (it starts on demand): Home says it is ready.
    const info = h.curlVerb(core, 'engine:info').data;
    check('the stand-in starts on demand and is not running', info.startsOnDemand === true && info.running === false, info);
    await until('Home shows the ready state for the idle on-demand engine', () =>
      page.getByRole('heading', { name: 'Ready to create.' }).isVisible(), 20000);
    check('and not the starting state', (await page.getByText('The engine is starting.').count()) === 0);

    // The Feedback tooltip is only offered while its menu is closed.
    const trigger = page.getByRole('button', { name: 'Send feedback' });
    check('the Feedback trigger has its tooltip while closed', (await trigger.getAttribute('title')) === 'Found a bug? Want a feature?');
    await trigger.click();
    await until('the Feedback menu opens', () => page.getByRole('menuitem', { name: 'Report a bug' }).isVisible());
    check('no tooltip over the open menu', (await trigger.getAttribute('title')) === null);
    await h.screenshot(page, 'theme-feedback-menu-1180x760-dark-3d');
    await page.keyboard.press('Escape');
    check('the tooltip is back once the menu closed', (await trigger.getAttribute('title')) === 'Found a bug? Want a feature?');

    let fieldsSeen = 0;
    for (const [skin, skinName] of SKINS) {
      await page.setViewportSize(SIZES[0]);
      await rail.getByRole('button', { name: 'Settings' }).click();
      const allSettings = page.getByRole('button', { name: 'All settings' });
      if (await allSettings.isVisible()) await allSettings.click();
      await page.getByRole('button', { name: /^Appearance/ }).click();
      await page.getByRole('button', { name: new RegExp('^' + skinName) }).click();
      await until(`the ${skin} skin applies`, async () => (await page.evaluate(() => document.documentElement.dataset.skin)) === skin);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        for (const view of VIEWS) {
          // Training waits for its pack, which this profile does not have.
          if (await rail.getByRole('button', { name: view }).isDisabled()) continue;
          await rail.getByRole('button', { name: view }).click();
          await until(`${view} is the current view`, async () =>
            (await rail.getByRole('button', { name: view }).getAttribute('aria-current')) === 'page');
          // The view has settled when two probes a moment apart see the same fields.
          let last = null;
          let probe = null;
          await until(`${view}: its fields have settled`, async () => {
            probe = await page.evaluate(PROBE);
            const key = probe.seen.map((s) => s.name).join('|');
            const same = key === last;
            last = key;
            if (!same) await page.waitForTimeout(300);
            return same;
          });
          fieldsSeen += probe.count;
          const tag = `${view} ${size.width}x${size.height} ${skin}`;
          check(`${tag}: every visible field takes the skin (${probe.count} seen)`, probe.wrong.length === 0, { wrong: probe.wrong, defaults: probe.defaults });
          const wide = await page.evaluate(() => document.documentElement.scrollWidth);
          check(`${tag}: nothing overflows sideways`, wide <= size.width, wide);
          await h.screenshot(page, `theme-${view.toLowerCase()}-${size.width}x${size.height}-${skin}`);
        }
      }
    }
    // Create alone has a dozen fields: the walk did look at fields, not at empty views.
    check('the walk met the views\' fields', fieldsSeen >= 40, fieldsSeen);
    check('no page errors, console errors or failed assets', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();
  } catch (e) {
    check('the test ran to its end', false, e.stack);
  }
  clearTimeout(watchdog);
  await done();
})();
