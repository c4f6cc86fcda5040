// Headless Chromium plays a track through the Core's track route: an <audio>
// element on the page's origin fetches with Range and gets 206 answers, its
// duration matches the WAV facts within one frame, play() advances, and a
// seek to 90% (past the first capped range) lands and plays on. Standing in
// for the shell, the DevTools protocol's request interception answers the
// element's media requests by fetching the track route with the bearer
// token and the element's Range header, as the shell's scheme handler does
// (the Core's guard refuses a cross-site browser request itself, as it
// should). Usage: node chromium_media_test.js <vorel>
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');

const vorel = process.argv[2];
const failures = [];
const { TIME_SCALE: timeScale } = require(path.join(__dirname, '../support/time_scale.js'));

// Every process this test starts, until it exits: whatever way the test ends
// (a failed check, a thrown error, its own time limit, a signal), none of
// them outlives it.
const started = new Set();
function track(proc) {
  started.add(proc);
  proc.once('exit', () => started.delete(proc));
  return proc;
}
process.on('exit', () => {
  for (const p of started) {
    try { p.kill('SIGKILL'); } catch (e) { /* already gone */ }
  }
});
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => { console.log('FAIL ended by ' + sig); process.exit(1); });
}
const exited = (proc) => (proc.exitCode !== null || proc.signalCode !== null
  ? Promise.resolve() : new Promise((res) => proc.once('exit', res)));
// SIGTERM, then SIGKILL when it has not ended within `graceMs`.
async function stop(proc, graceMs) {
  const gone = exited(proc);
  proc.kill('SIGTERM');
  const forced = setTimeout(() => proc.kill('SIGKILL'), graceMs);
  await gone;
  clearTimeout(forced);
}
const check = (what, cond, detail) => { if (!cond) failures.push(what + (detail ? ': ' + detail : '')); };

const PAGE = `<!doctype html><html><body><script>
const once = (el, name) => new Promise((resolve) => el.addEventListener(name, resolve, {once: true}));
window.runChecks = async (src) => {
  const out = {};
  const a = new Audio();
  a.preload = 'auto';
  const meta = once(a, 'loadedmetadata');
  const failed = once(a, 'error').then(() => ({error: a.error && a.error.code}));
  a.src = src;
  const first = await Promise.race([meta, failed]);
  if (first && first.error !== undefined) return {error: first.error};
  out.durationSec = a.duration;
  out.seekable = a.seekable.length > 0;
  out.seekableEndSec = a.seekable.length ? a.seekable.end(a.seekable.length - 1) : null;
  try { await a.play(); out.played = true; } catch (e) { out.playError = String(e); }
  const t0 = a.currentTime;
  while (a.currentTime <= t0) await once(a, 'timeupdate');
  out.advanced = a.currentTime > t0;
  const target = a.duration * 0.9;
  const seeked = once(a, 'seeked');
  a.currentTime = target;
  await seeked;
  out.seekedTo = a.currentTime;
  const t1 = a.currentTime;
  while (a.currentTime <= t1 && !a.ended) await once(a, 'timeupdate');
  out.playsOn = a.currentTime > t1 || a.ended;
  a.pause();
  return out;
};
</script></body></html>`;

function startPageServer() {
  return new Promise((resolve) => {
    const s = http.createServer((req, res) => {
      res.writeHead(200, {'content-type': 'text/html; charset=utf-8'});
      res.end(req.url === '/' ? PAGE : '');
    });
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
}

function startCore(tracks, profile) {
  return new Promise((resolve, reject) => {
    const env = Object.assign({}, process.env, {VOREL_TRACKS_DIR: tracks});
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const p = track(spawn(vorel, ['--headless', '--profile-dir', profile],
      {env, stdio: ['ignore', 'pipe', 'ignore']}));
    readline.createInterface({input: p.stdout}).once('line', (line) => {
      try { resolve({proc: p, info: JSON.parse(line)}); } catch (e) { reject(e); }
    });
    p.once('exit', (code) => reject(new Error('the Core exited ' + code)));
  });
}

function startChromium(pagePort) {
  const udd = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-chromium-'));
  const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required',
    '--user-data-dir=' + udd, '--remote-debugging-pipe',
    `--host-resolver-rules=MAP vorel-app.localhost 127.0.0.1:${pagePort}`, 'about:blank'];
  const proc = track(spawn('/usr/bin/chromium', args, {stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe']}));
  proc.stdio[3].on('error', () => {});  // a browser gone before Browser.close: its exit ends the wait
  const pending = new Map();
  const events = [];
  const listeners = [];
  let next = 0;
  let buf = '';
  proc.stdio[4].on('data', (d) => {
    buf += d.toString();
    let i;
    while ((i = buf.indexOf('\0')) >= 0) {
      const msg = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      if (msg.id && pending.has(msg.id)) { pending.get(msg.id)(msg); pending.delete(msg.id); }
      else if (msg.method) {
        events.push(msg);
        for (const l of listeners) l(msg);
      }
    }
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve) => {
    const id = ++next;
    pending.set(id, resolve);
    proc.stdio[3].write(JSON.stringify({id, method, params, sessionId}) + '\0');
  });
  return {proc, send, udd, events, listeners};
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-chromium-media-'));
  const cases = [['16', '44100'], ['24', '48000']];
  const pages = await startPageServer();
  const cr = startChromium(pages.address().port);
  const kill = setTimeout(() => { console.log('FAIL timed out'); process.exit(1); }, 120000 * timeScale);
  const cores = [];
  try {
    const target = await cr.send('Target.createTarget', {url: 'about:blank'});
    const attached = await cr.send('Target.attachToTarget', {targetId: target.result.targetId, flatten: true});
    const sid = attached.result.sessionId;
    await cr.send('Page.enable', {}, sid);
    await cr.send('Network.enable', {}, sid);
    let token = '';
    const answered = [];  // what the Core answered: [range asked, status, Content-Range]
    cr.listeners.push(async (msg) => {
      if (msg.method !== 'Fetch.requestPaused') return;
      const req = msg.params.request;
      const range = Object.entries(req.headers).find(([k]) => k.toLowerCase() === 'range');
      const headers = {authorization: 'Bearer ' + token};
      if (range) headers.range = range[1];
      const r = await fetch(req.url, {headers});
      const body = Buffer.from(await r.arrayBuffer());
      answered.push([range ? range[1] : null, r.status, r.headers.get('content-range')]);
      const responseHeaders = [];
      r.headers.forEach((value, name) => responseHeaders.push({name, value}));
      cr.send('Fetch.fulfillRequest', {requestId: msg.params.requestId, responseCode: r.status,
        responseHeaders, body: body.toString('base64')}, msg.sessionId);
    });
    await cr.send('Fetch.enable', {patterns: [{urlPattern: '*/v1/media/*'}]}, sid);
    for (const [bits, rate] of cases) {
      const tracks = path.join(work, 'tracks-' + bits);
      fs.mkdirSync(tracks);
      // 40 s of stereo: the 90% point lies well past the first 1,024,000 bytes.
      execFileSync('sox', ['-q', '-n', '-r', rate, '-b', bits, '-c', '2', path.join(tracks, 'Take.wav'),
        'synth', '40', 'sine', '330', 'gain', '-6']);
      const core = await startCore(tracks, path.join(work, 'profile-' + bits));
      cores.push(core.proc);
      const url = core.info.url;
      token = core.info.token;
      const list = await (await fetch(url + '/v1/ipc/library:list', {method: 'POST',
        headers: {authorization: 'Bearer ' + token, 'content-type': 'application/json'}, body: '[]'})).json();
      const id = list.data[0].id;
      const file = path.join(tracks, id, 'audio.wav');
      const soxDuration = Number(execFileSync('soxi', ['-D', file]).toString());
      await cr.send('Page.navigate', {url: 'http://vorel-app.localhost/'}, sid);
      for (let i = 0; i < 100; i++) {
        const r = await cr.send('Runtime.evaluate', {expression: 'typeof window.runChecks', returnByValue: true}, sid);
        if (r.result && r.result.result.value === 'function') break;
        await new Promise((res) => setTimeout(res, 50));
      }
      cr.events.length = 0;
      const src = `${url}/v1/media/track/${id}`;
      const ev = await cr.send('Runtime.evaluate', {expression: `runChecks(${JSON.stringify(src)})`,
        awaitPromise: true, returnByValue: true}, sid);
      const out = ev.result.result.value || {};
      console.log(bits + "-bit " + rate + " Hz: " + JSON.stringify(out));
      const label = `${bits}-bit ${rate} Hz`;
      check(label + ': loaded', out.error === undefined, JSON.stringify(out));
      check(label + ': duration within one frame', Math.abs(out.durationSec - soxDuration) <= 1 / Number(rate),
        `${out.durationSec} vs ${soxDuration}`);
      check(label + ': seekable to the end', out.seekable && Math.abs(out.seekableEndSec - out.durationSec) <= 1 / Number(rate));
      check(label + ': play() advances', out.played && out.advanced, JSON.stringify(out));
      check(label + ': the seek to 90% lands', out.seekedTo >= out.durationSec * 0.9 - 0.5, String(out.seekedTo));
      check(label + ': playback goes on after the seek', out.playsOn);
      check(label + ': the element asked with Range and got 206 answers',
        answered.some(([range, status]) => range && status === 206), JSON.stringify(answered));
      check(label + ': ranges went past the first capped answer',
        answered.some(([, status, cr]) => status === 206 && Number((cr || '').split(' ')[1].split('-')[0]) >= 1024000),
        JSON.stringify(answered));
      check(label + ': no 206 carried more than 1,024,000 bytes',
        answered.every(([, status, cr]) => status !== 206 || (() => {
          const [a, b] = cr.split(' ')[1].split('/')[0].split('-').map(Number);
          return b - a + 1 <= 1024000;
        })()), JSON.stringify(answered));
      answered.length = 0;
    }
  } finally {
    clearTimeout(kill);
    const closed = exited(cr.proc);
    cr.send('Browser.close');
    const forced = setTimeout(() => cr.proc.kill('SIGKILL'), 5000);
    await closed;
    clearTimeout(forced);
    await Promise.all(cores.map((p) => stop(p, 30000 * timeScale)));
    pages.close();
    fs.rmSync(cr.udd, {recursive: true, force: true});
    fs.rmSync(work, {recursive: true, force: true});
  }
  if (failures.length) {
    for (const f of failures) console.log('FAIL ' + f);
    process.exit(1);
  }
  console.log('chromium media: all checks passed');
}

main().catch((e) => { console.log('FAIL ' + e.stack); process.exit(1); });
