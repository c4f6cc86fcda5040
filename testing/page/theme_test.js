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
    async function feedbackTip(trigger, tip) {
      await trigger.hover();
      await until('hovering the trigger shows its tip', () => tip.isVisible());
      await trigger.click();
      await until('the Feedback menu opens', () => page.getByRole('menuitem', { name: 'Report a bug' }).isVisible());
      check('the tip is gone once the trigger is pressed', await tip.isHidden());
      const topmost = await page.getByRole('menuitem', { name: 'Report a bug' }).evaluate((el) => {
        const r = el.getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('[role=menuitem]') === el;
      });
      check('"Report a bug" is the topmost element at its place', topmost);
      await h.screenshot(page, 'theme-feedback-menu-1180x760-dark-3d');
      await page.keyboard.press('Escape');
      check('closing the menu under the pointer brings no tip back', await tip.isHidden());
      await page.mouse.move(5, 400);
      await trigger.hover();
      await until('a new hover shows the tip again', () => tip.isVisible());
      await page.mouse.move(5, 400);
    }
    // Create's History popover in each skin and size: a solid panel, closed by
    // Escape (focus back on History), by a press outside and by a change of view.
    async function historyPopover(tag) {
      const view = page.getByRole('region', { name: 'Create' });
      const opener = view.getByRole('button', { name: 'History' });
      const panel = view.locator('.history .list');
      if ((await opener.getAttribute('aria-expanded')) !== 'true') await opener.click();
      await until(`${tag}: History opens`, () => panel.isVisible());
      const bg = await panel.evaluate((el) => getComputedStyle(el).backgroundColor);
      check(`${tag}: the History panel is opaque`, /^rgb\(/.test(bg) || /^rgba\(.*, 1\)$/.test(bg), bg);
      await page.keyboard.press('Escape');
      check(`${tag}: Escape closes History, focus back on its button`,
        (await panel.count()) === 0 && (await opener.evaluate((el) => el === document.activeElement)));
      const open = async () => { if ((await opener.getAttribute('aria-expanded')) !== 'true') await opener.click(); await panel.waitFor(); };
      await open();
      await view.getByRole('heading', { level: 1 }).click();
      check(`${tag}: a press outside closes History`, (await panel.count()) === 0);
      await open();
      await rail.getByRole('button', { name: 'Home' }).click();
      await rail.getByRole('button', { name: 'Create' }).click();
      check(`${tag}: History is closed when its view went`, (await panel.count()) === 0 && (await opener.getAttribute('aria-expanded')) === 'false');
    }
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

    // The Feedback tip shows on hover and goes the moment the trigger is
    // pressed: the menu's first item is what lies under the pointer then.
    const trigger = page.getByRole('button', { name: 'Send feedback' });
    const tipId = await trigger.getAttribute('aria-describedby');
    const tip = page.locator(`[id="${tipId}"]`);
    check('the Feedback trigger is described by its tip', tipId !== null && (await tip.getAttribute('role')) === 'tooltip'
      && (await tip.textContent()) === 'Found a bug? Want a feature?', tipId);
    if (tipId !== null) await feedbackTip(trigger, tip);
    await page.mouse.move(5, 400);


    // Each view opens where it was left, a view never shown at its top: a
    // scrolled Create does not carry its offset into Library.
    // A short window, so that other views are taller than it too.
    await page.setViewportSize({ width: 880, height: 480 });
    const main = page.locator('main.body');
    await rail.getByRole('button', { name: 'Create' }).click();
    let deep = 0;
    await until('Create scrolls in the small window', async () =>
      (deep = await main.evaluate((el) => { el.scrollTop = el.scrollHeight; return el.scrollTop; })) > 100);
    // The views not shown yet open at their top; one at least is taller than the window.
    const others = {};
    for (const view of VIEWS.filter((v) => v !== 'Create')) {
      if (await rail.getByRole('button', { name: view }).isDisabled()) continue;
      await main.evaluate((el) => { el.scrollTop = el.scrollHeight; });
      await rail.getByRole('button', { name: view }).click();
      await page.getByRole('region', { name: view }).getByRole('heading', { level: 1 }).first().waitFor();
      others[view] = await main.evaluate((el) => ({ top: el.scrollTop, below: el.scrollHeight - el.clientHeight }));
      await rail.getByRole('button', { name: 'Create' }).click();
    }
    check('the views after a scrolled Create open at their top', Object.values(others).every((o) => o.top === 0)
      && Object.values(others).some((o) => o.below > 50), others);
    await rail.getByRole('button', { name: 'Create' }).click();
    check('Create comes back where it was left', Math.abs((await main.evaluate((el) => el.scrollTop)) - deep) <= 1, await main.evaluate((el) => el.scrollTop));
    await main.evaluate((el) => { el.scrollTop = 0; });
    await page.setViewportSize(SIZES[0]);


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
          if (view === 'Create') await historyPopover(tag);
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
