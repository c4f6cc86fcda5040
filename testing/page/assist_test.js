// Text assist in Create against the real headless Core: the engine-v2
// stand-in installed so Create is enabled, the assist provider stand-in as
// OpenRouter (hand-laid cloud plugin, its key in gnome-keyring) and as the
// local model server. "Song idea" and "Write lyrics" through every step and
// into the Prompt and Lyrics fields; the messages the stand-in received
// equal the page's own for the same brief, and the shown cost is the page's
// estimate of them. Run under testing/storage/with_keyring.sh.
// Usage: node assist_test.js <vorel program> <built page folder>
'use strict';
const fs = require('fs');
const path = require('path');
const h = require('./harness');
const st = require('./standins');
const ap = require('./assist_peers');
const { check, until } = h;

const [vorel, pageDir] = process.argv.slice(2);
const cleanups = [];
const done = h.finish(cleanups);
const watchdog = setTimeout(() => {
  console.log('FAIL the test ran out of time');
  done(1);
}, 420000 * h.TIME_SCALE);

const KEY = 'sk-or-PAGE-ASSIST-0001';
const IDEA = 'neon synthwave, 120 bpm, analog pads, female vocals';
const LYRICS = '[verse]\nheadlights on the water\nthe town behind us sleeps\n\n[chorus]\ndrive on, drive on';
const ESTIMATE = /^Estimated (under \$0\.0001|up to \$\d+\.\d{4}) for this request \(OpenRouter-reported prices\)$/;

(async () => {
  try {
    const work = h.tmpDir('assist');
    cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
    const plugins = path.join(work, 'plugins');
    fs.mkdirSync(path.join(work, 'standin'), { recursive: true });
    st.installEngineV2(plugins, work);
    ap.installCloudPlugin(plugins, 'openrouter');
    const replyFile = path.join(work, 'reply.txt');
    fs.writeFileSync(replyFile, IDEA);
    const standin = await ap.startAssistStandin(path.join(work, 'standin'), ['--key', KEY, '--reply-file', replyFile]);
    cleanups.push(() => standin.stop());
    const core = await h.startCore(vorel, { VOREL_PLUGINS_DIR: plugins, VOREL_TRACKS_DIR: path.join(work, 'tracks'), ...ap.coreEnv(standin) });
    cleanups.push(() => core.stop());
    cleanups.push(() => fs.rmSync(core.profile, { recursive: true, force: true }));
    const server = await h.startPageServer(pageDir, () => core);
    cleanups.push(() => new Promise((r) => server.server.close(r)));
    const browser = await h.launchBrowser(server.port);
    cleanups.push(() => browser.close());
    const assist = ap.loadAssistModule();

    const verbs = [];
    const ctx = await h.openPage(browser, server, {
      core,
      onPage: (p) => p.on('request', (r) => {
        if (r.url().startsWith(core.url + '/v1/ipc/')) verbs.push(decodeURIComponent(r.url().slice(r.url().lastIndexOf('/') + 1)));
      }),
    });
    const { page } = ctx;
    const rail = page.getByRole('navigation', { name: 'Views' });
    await until('Create is enabled with the engine installed', async () => !(await rail.getByRole('button', { name: 'Create' }).isDisabled()), 30000);
    await rail.getByRole('button', { name: 'Create' }).click();
    const view = page.getByRole('region', { name: 'Create' });
    const prompt = view.getByRole('textbox', { name: 'Prompt', exact: true });
    await until('the form is ready', () => prompt.isEnabled(), 30000);
    const dialog = page.getByRole('dialog');
    const axe = async (what) => {
      const found = await h.axeFindings(page);
      check(`axe: no serious finding on ${what}`, found.serious.length === 0, found.serious);
    };
    const row = async (term) => {
      const dt = dialog.locator('dt', { hasText: new RegExp(`^${term}$`) });
      return (await dt.count()) ? dt.locator('xpath=following-sibling::dd[1]').innerText() : null;
    };

    // ---- No provider set up: the reason, the model select disabled, no review.
    await view.getByRole('button', { name: 'Song idea' }).click();
    await until('the dialog opens and takes the focus', async () =>
      (await dialog.isVisible()) && (await page.evaluate(() => document.activeElement?.getAttribute('role'))) === 'dialog');
    const providerSelect = dialog.getByRole('combobox', { name: 'Provider' });
    await until('without a set-up provider the first is chosen and marked', async () =>
      (await providerSelect.count()) === 1 && (await providerSelect.locator('option:checked').innerText()) === 'OpenRouter (not set up)');
    const optionsNone = h.curlVerb(core, 'text-assist:options', ['song-ideas']).data;
    check('its reason shows', await dialog.getByRole('status').getByText(optionsNone.providers[0].reason, { exact: true }).isVisible(), optionsNone);
    check('the model select is disabled', await dialog.getByRole('combobox', { name: 'Model' }).isDisabled());
    check('"Review" is disabled', await dialog.getByRole('button', { name: 'Review' }).isDisabled());
    await axe('the assist dialog without a provider');
    await dialog.getByRole('textbox', { name: 'Starting point (optional)' }).focus();
    await page.keyboard.press('Escape');
    await until('Escape closes the dialog from a field', async () => (await dialog.count()) === 0);

    // ---- Both providers ready.
    ap.readyOpenRouter(core, KEY);
    ap.readyLocal(core, standin);
    const options = h.curlVerb(core, 'text-assist:options', ['song-ideas']).data;
    const testChat = options.providers.find((p) => p.id === 'openrouter').models.find((m) => m.id === 'vorel/test-chat');
    check('the stand-in\'s priced model is offered', testChat && (testChat.inputPerMillion || testChat.outputPerMillion), options);

    // ---- Song idea through OpenRouter, the running step cancelled once, then Insert.
    const seed = 'rainy synthwave for a night drive';
    await view.getByRole('button', { name: 'Song idea' }).click();
    await until('the providers are loaded', async () => (await providerSelect.count()) === 1 && (await providerSelect.locator('option').count()) === 2);
    await providerSelect.selectOption('openrouter');
    await dialog.getByRole('combobox', { name: 'Model' }).selectOption('vorel/test-chat');
    await dialog.getByRole('textbox', { name: 'Starting point (optional)' }).fill(seed);
    await axe('the assist dialog, brief');
    for (const width of [1280, 880]) {
      await page.setViewportSize({ width, height: 800 });
      await h.screenshot(page, `assist-brief-${width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await dialog.getByRole('button', { name: 'Review' }).click();
    const request = { provider: 'openrouter', model: 'vorel/test-chat', task: 'song-ideas', brief: { seed } };
    await until('confirm names the provider and the model', async () =>
      (await row('Provider')) === 'OpenRouter' && (await row('Model')) === testChat.name);
    const cost = await row('Cost');
    check('the cost line is the page\'s estimate', cost === assist.priceLabel('openrouter', testChat, request) && ESTIMATE.test(cost), cost);
    check('"Routing" for OpenRouter', (await row('Routing')) === 'This model only; provider fallback off; no prompt retention');
    check('the OpenRouter disclosure', await dialog.getByText(assist.OPENROUTER_DISCLOSURE).isVisible());
    await axe('the assist dialog, confirm');
    await h.screenshot(page, 'assist-confirm-1280');

    await standin.faults(['hang']);
    await dialog.getByRole('button', { name: 'Send to OpenRouter' }).click();
    await until('running: the status line and "Cancel request"', async () =>
      (await dialog.getByText('Writing... this can take a minute on a local model.').isVisible()) &&
      (await dialog.getByRole('button', { name: 'Cancel request' }).isVisible()));
    await until('the request reached the stand-in', async () => (await standin.hanging()) === 1);
    await axe('the assist dialog, running');
    await h.screenshot(page, 'assist-running-1280');
    await dialog.getByRole('button', { name: 'Cancel request' }).click();
    await until('"Cancel request" goes back to confirm silently', async () =>
      (await dialog.getByRole('button', { name: 'Send to OpenRouter' }).isVisible()) && (await dialog.getByRole('alert').count()) === 0);
    check('text-assist:cancel was sent', verbs.includes('text-assist:cancel'));
    await standin.faults([]);

    await dialog.getByRole('button', { name: 'Send to OpenRouter' }).click();
    const previewBox = dialog.getByRole('textbox', { name: /^Preview/ });
    await until('the preview holds the reply', async () => (await previewBox.count()) === 1 && (await previewBox.inputValue()) === IDEA);
    check('"From OpenRouter, <model>."', await dialog.getByText(`From OpenRouter, ${testChat.name}.`).isVisible());
    check('a blank prompt offers "Insert" only', (await dialog.getByRole('button', { name: 'Insert' }).isVisible()) &&
      (await dialog.getByRole('button', { name: 'Append' }).count()) === 0);
    await axe('the assist dialog, preview');
    for (const width of [1280, 880]) {
      await page.setViewportSize({ width, height: 800 });
      await h.screenshot(page, `assist-preview-${width}`);
    }
    await page.setViewportSize({ width: 480, height: 800 });
    check('the dialog\'s padding is 16 px at 480 px', (await dialog.evaluate((d) => getComputedStyle(d).paddingLeft)) === '16px');
    await page.setViewportSize({ width: 1280, height: 800 });
    const sentIdea = (await ap.chatRequests(standin, '/api/v1/chat/completions')).at(-1);
    check('OpenRouter received the page\'s ideaMessages for the brief', sentIdea &&
      JSON.stringify(sentIdea.json.messages) === JSON.stringify(assist.ideaMessages({ seed })), sentIdea && sentIdea.json.messages);
    check('the shown estimate is estimateUsd of those messages', sentIdea &&
      cost === `Estimated ${assist.estimateUsd(testChat, request) < 0.0001 ? 'under $0.0001' : 'up to $' + assist.estimateUsd(testChat, request).toFixed(4)} for this request (OpenRouter-reported prices)`);
    await previewBox.fill(IDEA + ' ');
    await dialog.getByRole('button', { name: 'Insert' }).click();
    await until('Insert puts the idea into the Prompt and closes', async () => (await prompt.inputValue()) === IDEA && (await dialog.count()) === 0);

    // ---- Song idea through the local model: Append to the prompt.
    fs.writeFileSync(replyFile, 'cold wave, 96 bpm');
    await view.getByRole('button', { name: 'Song idea' }).click();
    await until('the providers are loaded again', async () => (await providerSelect.count()) === 1);
    await providerSelect.selectOption('local');
    await dialog.getByRole('button', { name: 'Review' }).click();
    await until('local confirm: no cost, no routing, the local disclosure', async () =>
      (await row('Cost')) === 'None; runs on this computer' && (await row('Routing')) === null &&
      (await dialog.getByText(assist.LOCAL_DISCLOSURE).isVisible()));
    await dialog.getByRole('button', { name: 'Write with local model' }).click();
    await until('a non-blank prompt offers Append and Replace', async () =>
      (await dialog.getByRole('button', { name: 'Append' }).isVisible()) && (await dialog.getByRole('button', { name: 'Replace' }).isVisible()));
    await dialog.getByRole('button', { name: 'Append' }).click();
    await until('Append adds ", " and the idea', async () => (await prompt.inputValue()) === `${IDEA}, cold wave, 96 bpm`);
    const local = (await ap.chatRequests(standin, '/v1/chat/completions')).at(-1);
    check('no Authorization header towards the local server', local && local.headers.every(([n]) => n.toLowerCase() !== 'authorization'), local && local.headers);
    check('the local server received ideaMessages with no starting point', local &&
      JSON.stringify(local.json.messages) === JSON.stringify(assist.ideaMessages({ seed: '' })));

    // ---- Write lyrics: a long reply, shortened; Insert, then Append and Replace.
    await view.getByRole('combobox', { name: 'Vocals' }).selectOption('lyrics');
    const lyricsField = view.getByRole('textbox', { name: 'Lyrics' });
    await until('the Lyrics field shows', () => lyricsField.isVisible());
    fs.writeFileSync(replyFile, (LYRICS + '\n\n').repeat(60));
    await view.getByRole('button', { name: 'Write lyrics' }).click();
    await until('the lyrics brief shows', () => dialog.getByRole('textbox', { name: 'What is the song about?' }).isVisible());
    await until('the providers are loaded for lyrics', async () => (await providerSelect.count()) === 1);
    check('"Review" waits for a topic', await dialog.getByRole('button', { name: 'Review' }).isDisabled());
    const brief = { topic: 'leaving a small town at night', mood: 'bittersweet', language: '', structure: 'full' };
    await dialog.getByRole('textbox', { name: 'What is the song about?' }).fill(brief.topic);
    await dialog.getByRole('textbox', { name: 'Mood' }).fill(brief.mood);
    await dialog.getByRole('textbox', { name: 'Language' }).fill('');
    await dialog.getByRole('combobox', { name: 'Structure' }).selectOption('full');
    await providerSelect.selectOption('local');
    await dialog.getByRole('button', { name: 'Review' }).click();
    await dialog.getByRole('button', { name: 'Write with local model' }).click();
    await until('a long reply is shortened and says so', () => dialog.getByText('The reply was long and has been shortened.').isVisible());
    const lyricsSent = (await ap.chatRequests(standin, '/v1/chat/completions')).at(-1);
    check('the local server received the page\'s lyricsMessages for the brief', lyricsSent &&
      JSON.stringify(lyricsSent.json.messages) === JSON.stringify(assist.lyricsMessages(brief)), lyricsSent && lyricsSent.json.messages);
    const long = await previewBox.inputValue();
    await dialog.getByRole('button', { name: 'Insert' }).click();
    await until('Insert fills the Lyrics field', async () => (await lyricsField.inputValue()) === long.trim());

    fs.writeFileSync(replyFile, LYRICS);
    for (const [mode, want] of [['Append', `${long.trim()}\n\n${LYRICS}`], ['Replace', LYRICS]]) {
      await view.getByRole('button', { name: 'Write lyrics' }).click();
      await dialog.getByRole('textbox', { name: 'What is the song about?' }).fill('rain');
      await until('the providers are loaded', async () => (await providerSelect.count()) === 1);
      await providerSelect.selectOption('openrouter');
      await dialog.getByRole('button', { name: 'Review' }).click();
      await dialog.getByRole('button', { name: 'Send to OpenRouter' }).click();
      await until(`${mode}: the preview shows`, async () => (await previewBox.count()) === 1 && (await previewBox.inputValue()) === LYRICS);
      await dialog.getByRole('button', { name: mode }).click();
      await until(`${mode} on the lyrics`, async () => (await lyricsField.inputValue()) === want);
    }

    // ---- A reply without choices: the Core's sentence, back to confirm.
    await view.getByRole('button', { name: 'Song idea' }).click();
    await until('the providers are loaded', async () => (await providerSelect.count()) === 1);
    await providerSelect.selectOption('openrouter');
    await dialog.getByRole('button', { name: 'Review' }).click();
    await standin.faults(['shape:no-choices']);
    await dialog.getByRole('button', { name: 'Send to OpenRouter' }).click();
    await until('a reply without choices shows the Core\'s sentence in confirm', async () =>
      (await dialog.getByRole('alert').count()) === 1 &&
      (await dialog.getByRole('alert').innerText()) === 'The model sent a reply Vorel could not read. Try another model.' &&
      (await dialog.getByRole('button', { name: 'Send to OpenRouter' }).isVisible()));

    // ---- Closing while running cancels first.
    await standin.faults(['hang']);
    const before = verbs.length;
    await dialog.getByRole('button', { name: 'Send to OpenRouter' }).click();
    await until('the second request is held', async () => (await standin.hanging()) === 1);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Escape');
    await until('Escape while running sends text-assist:cancel and closes', async () =>
      (await dialog.count()) === 0 && verbs.slice(before).includes('text-assist:cancel'));
    await until('the stand-in saw the request closed', async () => (await standin.hanging()) === 0);
    await standin.faults([]);
    check('the prompt kept its text', (await prompt.inputValue()) === `${IDEA}, cold wave, 96 bpm`);

    check('no page errors, console errors or failed assets', ctx.problems.length === 0, ctx.problems);
    await ctx.context.close();
  } catch (e) {
    check('the test ran to its end', false, e.stack);
  }
  clearTimeout(watchdog);
  await done();
})();
