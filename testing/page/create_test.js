// Create, the generation queue panel and the player against the real
// headless Core with both engine stand-ins installed: bad input, the engine
// cards and descriptor controls, a take from Create through the queue panel
// into the player with each stand-in (duration against soxi, seek, waveform,
// the browser's media facts reported), the queue panel's actions against the
// real queue with a take held running, a blind A/B pair, the keyboard, a
// removed audio file, breakpoints, screenshots, axe, and the Core stopped
// during playback.
// Usage: node create_test.js <vorel program> <built page folder>
'use strict';
const { execFileSync } = require('child_process');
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
}, 360000 * h.TIME_SCALE);

const SEED_ERROR = 'Synthesis seed must be a whole number from 0 to 4294967295.';

function findFile(root, name, inside) {
  const stack = [root];
  while (stack.length) {
    const dir = stack.pop();
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) stack.push(p);
      else if (e.name === name && p.includes(inside)) return p;
    }
  }
  return null;
}

(async () => {
  try {
    const plugins = h.tmpDir('plugins');
    const aceState = h.tmpDir('ace-state');
    const v2Work = h.tmpDir('v2-work');
    cleanups.push(() => [plugins, aceState, v2Work].forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
    const ace = st.installAce(plugins, aceState);
    st.installEngineV2(plugins, v2Work);
    const tracksDir = h.tmpDir('tracks');
    cleanups.push(() => fs.rmSync(tracksDir, { recursive: true, force: true }));
    const core = await h.startCore(vorel, { VOREL_PLUGINS_DIR: plugins, VOREL_TRACKS_DIR: tracksDir });
    cleanups.push(() => core.stop());
    const server = await h.startPageServer(pageDir, () => core);
    cleanups.push(() => new Promise((r) => server.server.close(r)));
    const browser = await h.launchBrowser(server.port);
    cleanups.push(() => browser.close());

    const verbs = [];
    const media = [];
    const ctx = await h.openPage(browser, server, {
      core,
      onPage: (p) => p.on('request', (r) => {
        const u = r.url();
        if (u.startsWith(core.url + '/v1/ipc/')) verbs.push({ channel: decodeURIComponent(u.slice(u.lastIndexOf('/') + 1)), body: r.postData() });
        if (u.startsWith(server.media + '/vorel-track/')) media.push(u);
      }),
    });
    const page = ctx.page;
    const sent = (channel) => verbs.filter((v) => v.channel === channel);

    await until('Create is enabled with the engines installed', async () =>
      !(await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Create' }).isDisabled()), 30000);
    await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Create' }).click();
    await page.evaluate(() => {
      window.__snaps = [];
      window.vorel.queue.onSnapshot((s) => window.__snaps.push(s));
    });
    const view = page.getByRole('region', { name: 'Create' });
    const queuePanel = page.locator('section.queue');
    const mainButton = view.getByRole('button', { name: /^(Generate|Add to queue)$/ });
    const prompt = view.getByRole('textbox', { name: 'Prompt', exact: true });
    const seed = view.getByRole('textbox', { name: 'Synthesis seed (optional)' });
    const errorLine = view.locator('p.error.line');

    // Engine cards: two engines make a radio group; ACE-Step is selected.
    const engines = view.getByRole('radiogroup', { name: 'Engine' });
    await until('the engine cards form a radio group of two', async () => (await engines.getByRole('radio').count()) === 2, 20000);
    const aceCard = engines.getByRole('radio', { name: /ACE-Step/ });
    const v2Card = engines.getByRole('radio', { name: /Stand-in engine/ });
    check('ACE-Step is the selected card', (await aceCard.getAttribute('aria-checked')) === 'true');
    check('the card reads its readiness and takes',
      /Running/.test(await aceCard.innerText()) && /Takes: lyrics, styles, 4 to 240 s/.test(await aceCard.innerText()) && /size unknown/.test(await aceCard.innerText()));
    // A length range never breaks before its unit ("4 to 240 s" stays on one line).
    const range = aceCard.locator('span', { hasText: /^4 to 240 s$/ });
    check('the length range is one unbreakable piece', (await range.count()) === 1
      && (await range.evaluate((el) => getComputedStyle(el).whiteSpace)) === 'nowrap');
    await until('the form is ready (prompt field enabled)', () => prompt.isEnabled(), 30000);

    // Bad input: nothing is sent.
    check('an empty prompt keeps the main button disabled', await mainButton.isDisabled());
    await prompt.fill('   ');
    check('a prompt of spaces keeps the main button disabled', await mainButton.isDisabled());
    await prompt.fill('dark liquid drum and bass');
    for (const bad of ['-1', '4294967296', '1.5', 'abc']) {
      await seed.fill(bad);
      await mainButton.click();
      await until(`seed "${bad}" is refused with the seed sentence`, async () => (await errorLine.innerText()) === SEED_ERROR, 5000);
    }
    check('no queue:enqueue was sent for bad input', sent('queue:enqueue').length === 0, sent('queue:enqueue'));
    await seed.fill('');

    // The other engine: descriptor controls, only changed values travel.
    await v2Card.click();
    await until('choosing the other card calls engine:select', () => sent('engine:select').length === 1);
    await until('the form refits to the engine-v2 stand-in',
      async () => (await view.getByText('Length (sec, 1 to 60)').count()) === 1 && (await view.getByRole('combobox', { name: 'Profile', exact: true }).inputValue()) === 'fast', 20000);
    await view.locator('summary', { hasText: 'Advanced' }).click();
    check('descriptor controls appear',
      (await view.getByRole('switch', { name: /Crisp transients/ }).count()) === 1
      && (await view.getByRole('spinbutton', { name: 'Variations (1 to 5)' }).count()) === 1
      && (await view.getByRole('combobox', { name: 'Flavour' }).count()) === 1);
    check('no native engine controls for an engine without native tuning', (await view.getByText('Language model').count()) === 0);
    await view.getByRole('spinbutton', { name: 'Variations (1 to 5)' }).fill('7.6');
    await view.getByRole('spinbutton', { name: 'Variations (1 to 5)' }).press('Tab');
    check('an integer entry above its range is limited', (await view.getByRole('spinbutton', { name: 'Variations (1 to 5)' }).inputValue()) === '5');
    await view.getByRole('spinbutton', { name: 'Variations (1 to 5)' }).fill('4');
    await view.getByRole('spinbutton', { name: 'Variations (1 to 5)' }).press('Tab');
    await prompt.fill('engine two take');
    check('the main button reads "Generate" with an empty queue', (await mainButton.innerText()).trim() === 'Generate');

    async function openHistory(timeoutMs = 20000) {
      await until('the recent results are listed', () => queuePanel.locator('details.history').count().then((n) => n === 1), timeoutMs);
      if (!(await queuePanel.locator('details.history').evaluate((d) => d.open))) await queuePanel.locator('details.history summary').click();
    }

    async function road(label, promptText) {
      const before = await page.evaluate(() => window.__snaps.length);
      await prompt.fill(promptText);
      // From the keyboard: the button waits (disabled) while its action is on
      // its way, and has the focus again once it is done.
      await mainButton.focus();
      await page.keyboard.press('Enter');
      await until(`${label}: the focus is back on the main button`, () => mainButton.evaluate((b) => b === document.activeElement));
      let entry = null;
      await until(`${label}: the take is queued through queue:snapshot`, async () => {
        const snaps = await page.evaluate((n) => window.__snaps.slice(n), before);
        entry = snaps.flatMap((s) => s.entries).find((e) => e.request.prompt === promptText) || null;
        return entry;
      });
      await until(`${label}: the take ends done`, async () => {
        const s = await page.evaluate(() => window.__snaps[window.__snaps.length - 1]);
        const e = s && s.entries.find((x) => x.request.prompt === promptText);
        if (e && e.status === 'done') entry = e;
        return e && e.status === 'done';
      }, 90000);
      const statuses = await page.evaluate((p) => window.__snaps.map((s) => s.entries.find((e) => e.request.prompt === p)).filter(Boolean)
        .map((e) => (e.status === 'running' && e.job ? e.job.status : e.status)), promptText);
      check(`${label}: pushed frames move it from pending through running to done`,
        statuses.includes('done') && statuses.some((s) => ['queued', 'lm', 'synth', 'finishing', 'running'].includes(s)), statuses);
      const trackId = entry && entry.job && entry.job.result && entry.job.result.trackId;
      const listed = h.curlVerb(core, 'library:list');
      const track = listed.ok && listed.data.find((t) => t.id === trackId);
      check(`${label}: library:list (curl) has the track`, !!track, trackId);
      const row = queuePanel.locator('li', { hasText: promptText });
      await openHistory();
      const play = row.getByRole('button', { name: `Play ${track ? track.name : '?'}` });
      await until(`${label}: the recent results offer Play`, () => play.isVisible(), 20000);
      const mediaBefore = media.length;
      await play.click();
      await until(`${label}: the player loads it through the media route`,
        () => media.slice(mediaBefore).some((u) => u.includes(`/vorel-track/${encodeURIComponent(trackId)}?`) && /[?&]load=\d+$/.test(u)), 20000);
      const audioDuration = async () => page.evaluate(() => (document.querySelector('.audio-host audio') || {}).duration);
      await until(`${label}: the element reports a duration`, async () => Number.isFinite(await audioDuration()), 20000);
      const wav = findFile(tracksDir, 'audio.wav', trackId);
      check(`${label}: the stored audio.wav exists`, !!wav, trackId);
      if (wav) {
        const soxi = Number(execFileSync('soxi', ['-D', wav], { encoding: 'utf8' }).trim());
        const rate = Number(execFileSync('soxi', ['-r', wav], { encoding: 'utf8' }).trim());
        const d = await audioDuration();
        check(`${label}: duration equals soxi -D within one sample`, Math.abs(d - soxi) <= 1 / rate + 1e-6, { element: d, soxi });
      }
      // Seek to the middle through the waveform's range input.
      const seekInput = page.getByRole('slider', { name: new RegExp(`^Seek `) });
      await until(`${label}: seeking becomes possible`, () => seekInput.isEnabled(), 20000);
      const target = (await audioDuration()) / 2;
      await seekInput.evaluate((el, v) => {
        el.value = String(v);
        el.dispatchEvent(new Event('input', { bubbles: true }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
      }, target);
      await until(`${label}: a seek lands inside the seekable range`, () => page.evaluate(() => {
        const a = document.querySelector('.audio-host audio');
        if (!a || a.seeking || a.seekable.length === 0) return false;
        const t = a.currentTime;
        for (let i = 0; i < a.seekable.length; i++) if (t >= a.seekable.start(i) && t <= a.seekable.end(i) && t > 0) return true;
        return false;
      }), 20000);
      await until(`${label}: the waveform is drawn (analysis and browser agree)`, async () =>
        (await page.locator(`footer .rail[data-track="${trackId}"] svg path.played`).count()) === 1, 20000);
      const analysis = h.curlVerb(core, 'library:analysis', [trackId]);
      const d = await audioDuration();
      check(`${label}: the analysis's duration matches the browser's within one sample`,
        analysis.ok && Math.abs(analysis.data.source.durationSec - d) <= 1 / analysis.data.source.sampleRateHz + 1e-6, analysis);
      const observed = sent('library:media-observed').filter((v) => JSON.parse(v.body)[0] === trackId).map((v) => v.body);
      check(`${label}: library:media-observed sent for this load, each observation once`,
        observed.length >= 1 && new Set(observed).size === observed.length, observed);
      const detail = h.curlVerb(core, 'library:detail', [trackId, false]);
      check(`${label}: library:detail reads the track back`, detail.ok && detail.data.track.id === trackId, detail);
      return { trackId, track, wav };
    }

    await road('engine-v2', 'engine two take');
    const v2Entry = await page.evaluate(() => window.__snaps.flatMap((s) => s.entries).find((e) => e.request.prompt === 'engine two take'));
    const cfg = (v2Entry && v2Entry.request.config) || {};
    check('only the changed descriptor value travels', JSON.stringify(cfg.advanced) === JSON.stringify({ variations: 4 }), v2Entry && v2Entry.request);
    check('no native keys travel to an engine without native tuning',
      Object.keys(cfg).every((k) => ['advanced', 'bpm'].includes(k)), cfg);

    // Back to ACE-Step: the form refits to its profiles.
    await aceCard.click();
    await until('choosing ACE-Step calls engine:select again', () => sent('engine:select').length === 2);
    await until('the form refits: an expert profile for steps other than 8, its steps and guidance', async () =>
      (await view.getByRole('combobox', { name: 'Profile', exact: true }).inputValue()) === 'turbo-expert'
      && (await view.locator('details').getByRole('spinbutton', { name: 'Steps', exact: true }).inputValue()) === '8'
      && (await view.locator('details').getByRole('spinbutton', { name: /^Guidance/ }).inputValue()) === '1', 20000);
    await view.getByRole('combobox', { name: 'Profile', exact: true }).selectOption('turbo-validated');
    await road('ACE-Step', 'ace step take');

    // The prompt history lists what was generated.
    await view.getByRole('button', { name: 'History' }).click();
    await until('the prompt history lists the generated prompts', async () =>
      (await view.getByRole('button', { name: 'ace step take', exact: true }).count()) === 1
      && (await view.getByRole('button', { name: 'engine two take', exact: true }).count()) === 1);
    await view.getByRole('button', { name: 'engine two take', exact: true }).click();
    check('picking a remembered prompt fills the field and closes the list',
      (await prompt.inputValue()) === 'engine two take' && (await view.getByRole('button', { name: 'History' }).getAttribute('aria-expanded')) === 'false');

    // The same cards in Settings, Engine.
    await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /^Engine/ }).click();
    await until('Settings, Engine shows the cards under "Default engine for Create"', async () =>
      (await page.getByRole('radiogroup', { name: 'Default engine for Create' }).getByRole('radio').count()) === 2, 20000);
    await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Create' }).click();

    // Keyboard: Space and "m" act only with the focus on the page.
    const playButton = page.getByRole('contentinfo', { name: 'Player' }).getByRole('button', { name: /^(Play|Pause) / }).first();
    const intent = async () => (await playButton.getAttribute('aria-label')).startsWith('Pause');
    await view.getByRole('heading', { name: 'Create', exact: true }).click();
    const wasPlaying = await intent();
    await page.keyboard.press('Space');
    await until('Space on the page toggles playback', async () => (await intent()) !== wasPlaying, 5000);
    await prompt.focus();
    const beforeText = await prompt.inputValue();
    const intentNow = await intent();
    await page.keyboard.press('Space');
    check('Space in the prompt types a space', (await prompt.inputValue()) === beforeText + ' ');
    check('Space in the prompt does not toggle playback', (await intent()) === intentNow);
    const muteButton = page.getByRole('button', { name: /^(Mute|Unmute)$/ });
    await mainButton.focus();
    await page.keyboard.press('m');
    check('"m" on a focused button does not mute', (await muteButton.getAttribute('aria-pressed')) === 'false');
    await view.getByRole('heading', { name: 'Create', exact: true }).click();
    await page.keyboard.press('m');
    await until('"m" on the page mutes', async () => (await muteButton.getAttribute('aria-pressed')) === 'true', 5000);
    await page.keyboard.press('m');
    await prompt.fill('ace step take');

    // Screenshots and layout facts.
    const footer = page.getByRole('contentinfo', { name: 'Player' });
    await h.screenshot(page, 'create-player-1280');
    const gap = () => footer.evaluate((el) => { const s = getComputedStyle(el); return `${s.columnGap} ${s.paddingLeft}`; });
    check('the player bar at 1280 px: gap 12px, padding 16px', (await gap()) === '12px 16px', await gap());
    await page.setViewportSize({ width: 880, height: 800 });
    check('the player bar at 880 px: the narrower grid (gap 8px, padding 12px)', (await gap()) === '8px 12px', await gap());
    await h.screenshot(page, 'create-player-880');
    const engineGrid = view.locator('details .grid').first();
    if (!(await view.locator('details').first().evaluate((d) => d.open))) await view.locator('summary', { hasText: 'Advanced' }).click();
    const columns = () => engineGrid.evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
    await page.setViewportSize({ width: 620, height: 800 });
    check('the engine grid is one column at 620 px', (await columns()) === 1, await columns());
    await page.setViewportSize({ width: 621, height: 800 });
    check('the engine grid is two columns at 621 px', (await columns()) === 2, await columns());
    await page.setViewportSize({ width: 1280, height: 800 });
    const axe = await h.axeFindings(page);
    check('Create with the queue panel and the player bar: no serious or critical axe findings', axe.serious.length === 0, axe.serious);

    // The queue panel against the real queue, with a take held running.
    await ace.faults({ synth_ms: 600000 });
    await prompt.fill('held take');
    await mainButton.click();
    await until('the held take runs ("Rendering")', async () => (await queuePanel.locator('.running').innerText()).includes('Rendering'), 30000);
    await until('the main button reads "Add to queue" while a take runs', async () => (await mainButton.innerText()).trim() === 'Add to queue');
    for (const p of ['take two', 'take three']) {
      const n = sent('queue:enqueue').length;
      await prompt.fill(p);
      await mainButton.click();
      await until(`"${p}" is queued`, () => sent('queue:enqueue').length === n + 1 && queuePanel.getByText(p, { exact: true }).isVisible());
    }
    const pendingList = queuePanel.getByRole('list', { name: 'Pending generations' });
    const pendingPrompts = () => pendingList.locator(':scope > li p.prompt').allInnerTexts();
    await queuePanel.getByRole('button', { name: 'Pause after current' }).click();
    await until('pause after current shows "Paused"', () => queuePanel.getByText('Paused', { exact: true }).isVisible());
    await queuePanel.getByRole('button', { name: 'Move queued take 2 earlier' }).click();
    await until('move earlier reorders the pending takes', async () => JSON.stringify(await pendingPrompts()) === '["take three","take two"]');
    check('the first pending take cannot move earlier', await queuePanel.getByRole('button', { name: 'Move queued take 1 earlier' }).isDisabled());
    await queuePanel.getByRole('button', { name: 'Move queued take 1 later' }).click();
    await until('move later reorders them back', async () => JSON.stringify(await pendingPrompts()) === '["take two","take three"]');
    await queuePanel.getByRole('button', { name: 'Duplicate queued take 1' }).click();
    await until('duplicate adds a copy', async () => (await pendingPrompts()).length === 3);
    await queuePanel.getByRole('button', { name: 'Remove queued take 2' }).click();
    await until('remove drops it', async () => JSON.stringify(await pendingPrompts()) === '["take two","take three"]');

    const editButton = queuePanel.getByRole('button', { name: 'Edit queued take 1' });
    await editButton.click();
    const editPrompt = pendingList.getByRole('textbox', { name: 'Prompt', exact: true });
    await until('the edit form takes the focus', () => editPrompt.evaluate((el) => el === document.activeElement));
    check('Resume is disabled while an edit is open', await queuePanel.getByRole('button', { name: 'Resume' }).isDisabled());
    const fields = pendingList.locator('.fields');
    await page.setViewportSize({ width: 680, height: 800 });
    check('the edit rows stack at 680 px', (await fields.evaluate((el) => getComputedStyle(el).flexDirection)) === 'column');
    await page.setViewportSize({ width: 1280, height: 800 });
    const editAlert = pendingList.getByRole('alert');
    const save = pendingList.getByRole('button', { name: 'Save' });
    await editPrompt.fill('');
    await save.click();
    await until('an empty prompt: "Enter a prompt."', async () => (await editAlert.innerText()) === 'Enter a prompt.');
    await editPrompt.fill('edited take');
    await pendingList.getByRole('spinbutton', { name: 'Length', exact: true }).fill('3');
    await save.click();
    await until('length 3: the length sentence', async () => (await editAlert.innerText()) === 'Length must be between 4 and 240 seconds.');
    check('the invalid length field takes the focus', await pendingList.getByRole('spinbutton', { name: 'Length', exact: true }).evaluate((el) => el === document.activeElement));
    await pendingList.getByRole('spinbutton', { name: 'Length', exact: true }).fill('240');
    await pendingList.getByRole('textbox', { name: 'Seed', exact: true }).fill('abc');
    await save.click();
    await until('seed "abc": the seed sentence', async () => (await editAlert.innerText()) === 'Seed must be a whole number from 0 to 4294967295.');
    await pendingList.getByRole('textbox', { name: 'Seed', exact: true }).fill('');
    await pendingList.getByRole('button', { name: 'Cancel' }).click();
    await until('"Cancel" returns the focus to the edit button', () => editButton.evaluate((el) => el === document.activeElement));
    await editButton.click();
    await editPrompt.fill('edited take');
    await pendingList.getByRole('spinbutton', { name: 'Length', exact: true }).fill('12');
    await pendingList.getByRole('textbox', { name: 'Seed', exact: true }).fill('77');
    await save.click();
    await until('a valid edit is saved: the summary shows its length and seed', async () => {
      const first = pendingList.locator(':scope > li').first();
      const text = await first.innerText();
      return text.includes('edited take') && /\b12s\b/.test(text) && text.includes('seed 77');
    });
    await queuePanel.getByRole('button', { name: 'Stop current' }).click();
    await until('stop current ends the held take as "Stopped"', async () => {
      const s = await page.evaluate(() => window.__snaps[window.__snaps.length - 1]);
      return s.entries.some((e) => e.request.prompt === 'held take' && e.status === 'cancelled') && !s.activeId;
    }, 30000);
    // With nothing running no pushed snapshot clears the refusal at once.
    await editButton.click();
    await editPrompt.fill('y'.repeat(20000));
    const edits = sent('queue:edit').length;
    await save.click();
    await until('a Core refusal is shown verbatim', async () => sent('queue:edit').length === edits + 1
      && (await queuePanel.locator('p.alert').count()) === 1
      && (await queuePanel.locator('p.alert').innerText()).startsWith('generation request is invalid or too large'));
    check('the form stays open after a refusal', await editPrompt.isVisible());
    await queuePanel.getByRole('button', { name: 'Report this' }).click();
    await until('"Report this" without a way to open the form says so',
      () => queuePanel.getByText('(could not open the browser; use Settings, Feedback)').isVisible());
    await pendingList.getByRole('button', { name: 'Cancel' }).click();
    await ace.faults({ synth_ms: 300 });
    await queuePanel.getByRole('button', { name: 'Remove queued take 2' }).click();
    await until('one pending take left', async () => (await pendingPrompts()).length === 1);
    await queuePanel.getByRole('button', { name: 'Remove queued take 1' }).click();
    await until('no pending takes left', async () => (await pendingList.count()) === 0);
    await queuePanel.getByRole('button', { name: 'Clear finished' }).click();
    await until('clear finished empties the recent results', async () => (await queuePanel.locator('details.history').count()) === 0);

    // A blind A/B pair.
    await prompt.fill('blind pair take');
    await view.getByRole('button', { name: 'Queue blind A/B' }).click();
    await until('the pair is queued with candidate titles and hidden settings', async () => {
      const t = await pendingList.innerText().catch(() => '');
      return /Candidate A · Next 1/.test(t) && /Candidate B · Next 2/.test(t) && (t.match(/Controlled variant hidden/g) || []).length === 2;
    });
    check('pair members lock their queue actions', (await pendingList.getByText('Controlled pair: individual queue actions are locked.').count()) === 2
      && (await pendingList.getByRole('button', { name: 'Abandon unfinished' }).count()) === 1);
    check('no reveal before both have ended', (await queuePanel.getByRole('button', { name: /^Reveal finished A\/B/ }).count()) === 0);
    await queuePanel.getByRole('button', { name: 'Resume' }).click();
    // The list appears once the pair's first take ends: a whole generation on a loaded machine.
    await openHistory(90000);
    const revealed = await until('"Reveal finished A/B" appears once both have ended', () =>
      queuePanel.getByRole('button', { name: 'Reveal finished A/B 1: blind pair take' }).count().then((n) => n === 1), 90000);
    if (!revealed) console.log(JSON.stringify(await page.evaluate(() => window.__snaps[window.__snaps.length - 1])).slice(0, 3000));
    await queuePanel.getByRole('button', { name: 'Reveal finished A/B 1: blind pair take' }).click();
    await until('revealed entries show their settings', async () =>
      (await queuePanel.locator('details.history').innerText()).match(/Controlled variant hidden/) === null);

    // A track whose audio file was removed behind the Core's back.
    const pairA = await page.evaluate(() => {
      const e = window.__snaps[window.__snaps.length - 1].entries.find((x) => x.comparison && x.comparison.blindLabel === 'A');
      return e && e.job && e.job.result && e.job.result.trackId;
    });
    const wavA = pairA && findFile(tracksDir, 'audio.wav', pairA);
    check('the pair\'s first take has its stored audio', !!wavA, pairA);
    const aside = wavA + '.aside';
    fs.renameSync(wavA, aside);
    const playerError = footer.getByRole('alert');
    await openHistory();
    await until('the pair\'s take offers Play', () => queuePanel.getByRole('button', { name: /^Play Candidate A · / }).isVisible(), 20000);
    await queuePanel.getByRole('button', { name: /^Play Candidate A · / }).click();
    const sawError = await until('a removed audio file: "Audio could not be played (media error 4)"',
      async () => (await playerError.count()) === 1 && (await playerError.innerText()) === 'Audio could not be played (media error 4)', 20000);
    if (!sawError) console.log('player bar: ' + (await footer.innerText()));
    fs.renameSync(aside, wavA);
    const loadsBefore = media.length;
    await footer.locator('button.main').click();
    await until('the next Play tries again and plays', async () => media.length > loadsBefore && (await playerError.count()) === 0
      && (await page.evaluate(() => { const a = document.querySelector('.audio-host audio'); return !!a && !a.paused && !a.error; })), 20000);

    // The Core stopped during playback: no uncaught error.
    core.stop();
    await page.waitForTimeout(1500);
    const uncaught = ctx.problems.filter((p) => p.startsWith('page error'));
    check('no uncaught error after the Core stopped', uncaught.length === 0, uncaught);
    check('no page errors, console errors or failed assets before the stop', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();
  } catch (e) {
    check('the test ran to its end', false, e.stack);
  }
  clearTimeout(watchdog);
  await done();
})();
