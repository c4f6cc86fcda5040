// The page's end-to-end harness: the real headless Core on a fresh profile,
// the built page served as the desktop window serves it (origin
// http://vorel-app.localhost, media through a loopback proxy path), Debian's
// Chromium driven by playwright-core, and the checks every page test makes:
// no uncaught page error, no console error but the browser's own network
// lines, every page asset answered 200, no serious axe finding.
//
// Usage: const h = require('./harness'); const run = await h.start({...});
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const readline = require('readline');

const TOP = path.resolve(__dirname, '../..');
const RENDERER = path.join(TOP, 'renderer');
const { chromium } = require(path.join(RENDERER, 'node_modules/playwright-core'));
const AXE_SOURCE = fs.readFileSync(path.join(RENDERER, 'node_modules/axe-core/axe.min.js'), 'utf8');

const PAGE_HOST = 'vorel-app.localhost';
const PAGE_ORIGIN = `http://${PAGE_HOST}`;
const MEDIA_SECRET = 'a'.repeat(64);

const failures = [];
// Playwright's action guard (its default is 30 s); see openPage.
// The sanitizer build runs the Core several times slower: every deadline
// below (the action guard, the handshake, until's) grows by its scale.
const { TIME_SCALE } = require(path.join(__dirname, '../support/time_scale.js'));
const ACTION_GUARD_MS = 120000 * TIME_SCALE;
// Every opened page's problem list, printed when a run fails.
const openedProblems = [];
function check(what, cond, detail) {
  if (!cond) {
    failures.push(what + (detail !== undefined ? ': ' + (typeof detail === 'string' ? detail : JSON.stringify(detail)) : ''));
    console.log('FAIL ' + failures[failures.length - 1]);
  } else {
    console.log('ok   ' + what);
  }
  return cond;
}

function tmpDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `vorel-page-${name}-`));
}

/** A loopback port nothing listens on (closed at once), for the catalog base. */
async function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** Starts `vorel --headless` on a fresh profile (or the given one); resolves {proc, url, token, profile, log()}. */
async function startCore(vorel, env = {}, { profile = tmpDir('profile') } = {}) {
  const catalogPort = await closedPort();
  const childEnv = { ...process.env, VOREL_CATALOG_BASE: `http://127.0.0.1:${catalogPort}`, ...env };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  const proc = spawn(vorel, ['--headless', '--profile-dir', profile], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let log = '';
  proc.stderr.on('data', (d) => (log += d.toString()));
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no handshake from the Core in ${30 * TIME_SCALE} s: ` + log)), 30000 * TIME_SCALE);
    readline.createInterface({ input: proc.stdout }).once('line', (l) => {
      clearTimeout(timer);
      resolve(l);
    });
    proc.once('exit', (code) => reject(new Error(`Core exited ${code}: ${log}`)));
  });
  const info = JSON.parse(line);
  return {
    proc, url: info.url, token: info.token, profile, log: () => log,
    stop() {
      try { process.kill(-proc.pid, 'SIGKILL'); } catch (e) { /* gone */ }
    },
  };
}

/** One verb call with curl, the real peer the page's answers are checked against. */
function curlVerb(core, channel, args = []) {
  const out = execFileSync('curl', ['-sS', '-X', 'POST', '-H', `authorization: Bearer ${core.token}`,
    '-H', 'content-type: application/json', '--data', JSON.stringify(args),
    `${core.url}/v1/ipc/${encodeURIComponent(channel)}`], { encoding: 'utf8' });
  return JSON.parse(out);
}

/** The data of a verb that must answer ok, over curl. A failed answer throws
 * (an `until` reports it), so a check never reads a refusal as an empty list. */
function curlData(core, channel, args = []) {
  const answer = curlVerb(core, channel, args);
  if (answer.ok !== true) throw new Error(`${channel} answered ${JSON.stringify(answer)}`);
  return answer.data;
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

/**
 * Serves the built page (unknown paths answer index.html) and the media proxy
 * path. The answer's `cutMedia`, when a test sets it, is asked for each media
 * request (its URL): a number of bytes makes that answer stop after them with
 * its connection kept open, as a loader that never resumes.
 */
async function startPageServer(pageDir, getCore, otherHosts = {}) {
  const mediaPrefix = `/${MEDIA_SECRET}/`;
  let answer;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname.startsWith(mediaPrefix)) return proxyMedia(req, res, url, getCore(), answer.cutMedia?.(url) ?? null);
    const root = otherHosts[(req.headers.host || '').split(':')[0]] || pageDir;
    let file = path.join(root, path.normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, ''));
    if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(root, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  answer = { server, port, media: `http://127.0.0.1:${port}/${MEDIA_SECRET}`, cutMedia: null };
  return answer;
}

function proxyMedia(req, res, url, core, cut) {
  const [scheme, ...pieces] = url.pathname.slice(MEDIA_SECRET.length + 2).split('/');
  const kinds = { 'vorel-track': 'track', 'vorel-probe': 'probe', 'vorel-stem': 'stem' };
  if (!kinds[scheme] || !core || (req.method !== 'GET' && req.method !== 'HEAD')) {
    res.writeHead(404);
    return res.end();
  }
  const target = new URL(`${core.url}/v1/media/${kinds[scheme]}/${pieces.join('/')}`);
  const headers = { authorization: `Bearer ${core.token}` };
  if (req.headers.range) headers.range = req.headers.range;
  const up = http.request(target, { method: req.method, headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    if (cut == null) return answer.pipe(res);
    let left = cut;
    answer.on('data', (piece) => {
      if (left > 0) res.write(piece.subarray(0, left));
      left -= piece.length;
      if (left <= 0) answer.destroy();
    });
  });
  up.on('error', () => {
    res.writeHead(502);
    res.end();
  });
  up.end();
}

async function launchBrowser(pagePort, extraHosts = []) {
  const rules = [PAGE_HOST, ...extraHosts].map((h) => `MAP ${h} 127.0.0.1:${pagePort}`).join(', ');
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: process.getuid ? process.getuid() !== 0 : true,
    args: [
      `--host-resolver-rules=${rules}`,
      '--autoplay-policy=no-user-gesture-required',
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
}

// The browser's own lines for failed loads and sockets: expected while a
// verb's issue has not landed (404 answers) and while the Core is away.
const NETWORK_LINE = /Failed to load resource|WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/v1\/events' failed|net::ERR_/;

/**
 * A fresh browser context with the page open.
 * options: core ({url, token} or a raw __VOREL_CORE__ value via coreValue), shell (stand-in host
 * answers: {command: value | (args) => value}), scripted (a function source run before boot that
 * installs window.vorel), storage ({key: value} put in local storage before boot), viewport.
 */
async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    locale: 'en-US',
    viewport: options.viewport || { width: 1280, height: 800 },
    acceptDownloads: true,
  });
  // Playwright's 30 s action guard fails a test when a loaded machine stalls
  // for that long; actions wait on the element's state anyway, so the guard
  // only bounds a real fault. Calls that name their own timeout keep it.
  context.setDefaultTimeout(ACTION_GUARD_MS);
  const page = await context.newPage();
  const problems = [];
  openedProblems.push(problems);
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !NETWORK_LINE.test(m.text())) problems.push('console error: ' + m.text());
  });
  page.on('response', (r) => {
    if (r.url().startsWith(PAGE_ORIGIN) && r.status() !== 200) problems.push(`asset ${r.url()} answered ${r.status()}`);
  });
  const shellCalls = [];
  if (options.shell) {
    await page.exposeBinding('__vorelShellInvoke', async (_src, command, args) => {
      shellCalls.push({ command, args });
      const a = options.shell[command];
      const v = typeof a === 'function' ? await a(args) : a;
      if (v instanceof Error) throw v;
      return v === undefined ? null : v;
    });
    await page.addInitScript(() => {
      const listeners = {};
      window.__vorelShellEmit = (event, payload) => (listeners[event] || []).slice().forEach((h) => h({ payload }));
      window.__VOREL_SHELL__ = {
        invoke: (command, args) => window.__vorelShellInvoke(command, args === undefined ? {} : args),
        listen: (event, handler) => {
          (listeners[event] = listeners[event] || []).push(handler);
          return Promise.resolve(() => {
            listeners[event] = listeners[event].filter((h) => h !== handler);
          });
        },
      };
    });
  }
  const coreValue = 'coreValue' in options
    ? options.coreValue
    : { url: options.core.url, token: options.core.token, error: '', media: server.media };
  await page.addInitScript(({ value, storage }) => {
    window.__VOREL_CORE__ = value;
    if (storage && !sessionStorage.getItem('__seeded')) {
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      sessionStorage.setItem('__seeded', '1');
    }
  }, { value: coreValue, storage: options.storage || null });
  if (options.scripted) await page.addInitScript(options.scripted);
  // Awaited: a route the hook sets (an event socket relayed, an answer
  // rewritten) must be in place before the page opens its first connection.
  if (options.onPage) await options.onPage(page);
  await page.goto(PAGE_ORIGIN + '/');
  return { context, page, problems, shellCalls };
}

/** Runs axe in the page (its source through evaluate, the page's policy stays on); answers serious and critical findings. */
async function axeFindings(page) {
  await page.evaluate(AXE_SOURCE);
  const all = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ') + ' ' + (n.any[0]?.message || '')) }));
  });
  return {
    serious: all.filter((v) => v.id !== 'color-contrast' && (v.impact === 'serious' || v.impact === 'critical')),
    contrast: all.filter((v) => v.id === 'color-contrast'),
  };
}

const shotDir = process.env.VOREL_SHOT_DIR || path.join(TOP, 'build/screenshots/page');
async function screenshot(page, name) {
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, name + '.png') });
}

/**
 * Waits for a condition in node, polling; fails the check when it times out.
 * The condition is asked once more after the deadline: a stall of the whole
 * machine during the last pause must not fail a condition that held by then.
 */
async function until(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs * TIME_SCALE;
  let last;
  for (let final = false; ; final = Date.now() >= end) {
    try {
      last = await fn();
      if (last) return check(what, true);
    } catch (e) {
      last = e.message;
    }
    if (final) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  return check(what, false, last === undefined ? 'timed out' : String(last));
}

// Set once the test is ending: its browsers are closing.
let ending = false;

/**
 * Routes the page's requests for `url` to the real Core and lets `edit` change
 * the JSON answer before the page sees it. The page polls on its own, so an
 * answer may still be on its way when the page gives up on it (a drawer
 * closed, a poll replaced: Playwright then disposes it) or when its browser
 * closes: that one is dropped; any other failure fails a check.
 */
function editAnswers(page, url, edit) {
  return page.route(url, async (route) => {
    try {
      const answer = await route.fetch();
      const body = await answer.json();
      edit(body);
      await route.fulfill({ response: answer, json: body });
    } catch (e) {
      const gone = ending || page.isClosed() || !page.context().browser()?.isConnected()
        || /disposed/.test(e.message);
      if (!gone) check(`the edited answer of ${url}`, false, e.message);
    }
  });
}

function finish(cleanups) {
  return async (code) => {
    ending = true;
    for (const c of cleanups.reverse()) {
      try { await c(); } catch (e) { console.log('note: cleanup: ' + e.message); }
    }
    if (failures.length) {
      // A failed run shows what its pages reported, whichever check it ended at.
      const seen = openedProblems.flat();
      if (seen.length) console.log('page problems so far:\n  ' + seen.join('\n  '));
      console.log(`${failures.length} check(s) failed`);
    }
    process.exit(code !== undefined ? code : failures.length ? 1 : 0);
  };
}

module.exports = {
  TOP, RENDERER, PAGE_ORIGIN, TIME_SCALE, check, until, failures, tmpDir, startCore, curlVerb, curlData, startPageServer,
  launchBrowser, openPage, editAnswers, axeFindings, screenshot, finish,
};
