// The page harness's gesture driver: a stand-in for the desktop shell's
// `core_gesture` command, answering against the shell routes of the test
// build (`vorel_test_host` with VOREL_TEST_SHELL_SECRET). It does what the
// shell does in process: one hello, then per call a begin, the granted
// action taken from a script the test sets per kind (a folder or file picked,
// a save path, a confirmation answered, or cancelled; reveal, drag-out,
// open-link and relaunch are recorded, never performed), the report, and the
// Core's reply handed back to the page.
//
// Usage:
//   const g = require('./gestures');
//   const secret = g.makeSecret();
//   const core = await h.startCore(testHost, { VOREL_TEST_SHELL_SECRET: secret });
//   const driver = await g.startDriver(core, secret);
//   driver.script('pick-folder', { paths: [dir] });          // every pick from now on
//   driver.once('confirm', { choice: 1 });                    // the next confirmation only
//   driver.script('save-file', (grant) => ({ paths: [out] })); // or a function of the grant
//   await h.openPage(browser, server, { core, shell: { ...driver.shell(), other_command: value } });
//   driver.actions   // every gesture: {channel, args, kind, spec, report, reply}
//
// A script's answer is a report without `outcome` (done is assumed), a full
// report ({outcome: 'cancelled'} …), or a function of (grant, channel, args)
// giving either, possibly through a promise. Kinds with no script: the
// dialogs and confirmations are cancelled, the rest are done.
'use strict';
const crypto = require('crypto');
const http = require('http');

const KINDS = ['pick-folder', 'pick-file', 'save-file', 'confirm', 'reveal', 'drag', 'open-url', 'relaunch'];
const ASKING = new Set(['pick-folder', 'pick-file', 'save-file', 'confirm']);

/** A per-run shell secret: 32 random bytes as 64 hex digits. */
function makeSecret() {
  return crypto.randomBytes(32).toString('hex');
}

function post(core, secret, path, body, session) {
  const text = JSON.stringify(body);
  const headers = { 'x-vorel-shell': secret, 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) };
  if (session) headers['x-vorel-shell-session'] = session;
  return new Promise((resolve, reject) => {
    const req = http.request(`${core.url}/v1/shell/${path}`, { method: 'POST', headers }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (data += d));
      res.on('end', () => {
        try {
          resolve(JSON.parse(data));
        } catch (e) {
          reject(new Error(`shell route ${path} answered ${res.statusCode}: ${data}`));
        }
      });
    });
    req.on('error', reject);
    req.end(text);
  });
}

/** Says hello to the Core and resolves the driver. */
async function startDriver(core, secret, { gestures = KINDS } = {}) {
  const hello = await post(core, secret, 'hello', {
    shell: 'page-test', shellVersion: '1', platform: 'linux', webview: 'chromium', gestures,
  });
  if (!hello || hello.ok !== true) throw new Error('shell hello refused: ' + JSON.stringify(hello));
  const session = hello.data.shellSession;
  const scripts = new Map();
  const queues = new Map();
  const actions = [];

  async function reportFor(grant, channel, args) {
    const queued = queues.get(grant.kind);
    let answer = queued && queued.length ? queued.shift() : scripts.get(grant.kind);
    if (typeof answer === 'function') answer = await answer(grant, channel, args);
    if (answer === undefined) return { outcome: ASKING.has(grant.kind) ? 'cancelled' : 'done' };
    return { outcome: 'done', ...answer };
  }

  /** What the shell's `core_gesture` command answers for {channel, args}. */
  async function coreGesture({ channel, args }) {
    const callArgs = Array.isArray(args) ? args : [];
    const begun = await post(core, secret, 'gesture', { channel, args: callArgs }, session);
    if (!begun || typeof begun.gestureId !== 'string') {
      actions.push({ channel, args: callArgs, kind: null, spec: null, report: null, reply: begun });
      return begun;
    }
    const record = { channel, args: callArgs, kind: begun.kind, spec: begun.spec, report: null, reply: undefined };
    actions.push(record);
    record.report = await reportFor(begun, channel, callArgs);
    record.reply = await post(core, secret, `gesture/${encodeURIComponent(begun.gestureId)}`, record.report, session);
    return record.reply;
  }

  return {
    session,
    actions,
    /** Sets the standing answer for a kind (undefined: back to the default). */
    script(kind, answer) {
      if (!KINDS.includes(kind)) throw new Error('unknown gesture kind ' + kind);
      if (answer === undefined) scripts.delete(kind);
      else scripts.set(kind, answer);
    },
    /** Queues an answer for the next gesture of a kind only; it goes before the standing one. */
    once(kind, answer) {
      if (!KINDS.includes(kind)) throw new Error('unknown gesture kind ' + kind);
      if (!queues.has(kind)) queues.set(kind, []);
      queues.get(kind).push(answer);
    },
    /** The gestures of a kind (or channel) taken so far. */
    of(kindOrChannel) {
      return actions.filter((a) => a.kind === kindOrChannel || a.channel === kindOrChannel);
    },
    /** The stand-in shell host's commands for openPage's `shell` option. */
    shell() {
      return { core_gesture: coreGesture, window_is_maximized: false };
    },
  };
}

module.exports = { makeSecret, startDriver, KINDS };
