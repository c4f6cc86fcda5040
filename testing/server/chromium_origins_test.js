// Which Origin a page really sends, and what the Core makes of it, checked
// with headless Chromium.
//
// Chromium cannot load the shell's custom scheme, but it can load the second
// default origin, http://vorel-app.localhost, exactly as written: a host
// resolver rule maps that name (port 80) to a small page server on a free
// loopback port, so the page's origin carries no port. The same page served
// as http://evil.localhost stands for any other site. The Core runs with its
// default allowed origins only.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');

const harnessPath = process.argv[2];
const failures = [];
const check = (what, cond, detail) => { if (!cond) failures.push(what + (detail ? ': ' + detail : '')); };

const PAGE = `<!doctype html><html><body><script>
window.runChecks = async (core, token) => {
  const out = {};
  const wsUrl = core.replace('http://', 'ws://') + '/v1/events';
  try {
    const r = await fetch(core + '/v1/ipc/test:context', {method: 'POST',
      headers: {'authorization': 'Bearer ' + token, 'content-type': 'application/json'}, body: '[]'});
    out.call = {status: r.status, body: await r.json()};
  } catch (e) { out.call = {error: String(e)}; }
  try {
    const r = await fetch(core + '/v1/ipc/test:echo', {method: 'POST',
      headers: {'content-type': 'application/json'}, body: '[]'});
    out.noToken = {status: r.status, body: await r.json()};
  } catch (e) { out.noToken = {error: String(e)}; }
  try {
    const r = await fetch(core + '/v1/health');
    out.health = {status: r.status, body: await r.json()};
  } catch (e) { out.health = {error: String(e)}; }
  out.ws = await new Promise((resolve) => {
    const res = {opened: false};
    const ws = new WebSocket(wsUrl, ['vorel.v1', 'vorel.bearer.' + token]);
    const done = () => { clearTimeout(timer); resolve(res); };
    const timer = setTimeout(() => { res.timeout = true; try { ws.close(); } catch (e) {} done(); }, 5000);
    ws.onopen = () => {
      res.opened = true;
      res.protocol = ws.protocol;
      fetch(core + '/v1/ipc/test:publish', {method: 'POST',
        headers: {'authorization': 'Bearer ' + token, 'content-type': 'application/json'},
        body: '[1, 0, "queue:snapshot"]'});
    };
    ws.onmessage = (m) => { res.frame = m.data; ws.close(); done(); };
    ws.onerror = () => { res.error = true; };
    ws.onclose = (e) => { res.closeCode = e.code; done(); };
  });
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

function startHarness() {
  return new Promise((resolve, reject) => {
    const p = spawn(harnessPath, [], {stdio: ['ignore', 'pipe', 'pipe']});
    let log = '';
    p.stderr.on('data', (d) => { log += d.toString(); });
    readline.createInterface({input: p.stdout}).once('line', (line) => {
      resolve({proc: p, info: JSON.parse(line), log: () => log});
    });
    p.once('exit', (code) => reject(new Error('harness exited ' + code + ': ' + log)));
  });
}

function startChromium(pagePort) {
  const udd = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-chromium-'));
  const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--user-data-dir=' + udd, '--remote-debugging-pipe',
    `--host-resolver-rules=MAP vorel-app.localhost 127.0.0.1:${pagePort}, MAP evil.localhost 127.0.0.1:${pagePort}`,
    'about:blank'];
  const proc = spawn('/usr/bin/chromium', args, {stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe']});
  const pending = new Map();
  let next = 0;
  let buf = '';
  proc.stdio[4].on('data', (d) => {
    buf += d.toString();
    let i;
    while ((i = buf.indexOf('\0')) >= 0) {
      const msg = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      if (msg.id && pending.has(msg.id)) { pending.get(msg.id)(msg); pending.delete(msg.id); }
    }
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve) => {
    const id = ++next;
    pending.set(id, resolve);
    proc.stdio[3].write(JSON.stringify({id, method, params, sessionId}) + '\0');
  });
  return {proc, send, udd};
}

async function main() {
  const pages = await startPageServer();
  const harness = await startHarness();
  const core = harness.info.url;
  const token = harness.info.token;
  const cr = startChromium(pages.address().port);
  const kill = setTimeout(() => { console.log('FAIL timed out'); process.exit(1); }, 60000);
  try {
    const target = await cr.send('Target.createTarget', {url: 'about:blank'});
    const attached = await cr.send('Target.attachToTarget', {targetId: target.result.targetId, flatten: true});
    const sid = attached.result.sessionId;
    await cr.send('Page.enable', {}, sid);
    const results = {};
    for (const host of ['vorel-app.localhost', 'evil.localhost']) {
      await cr.send('Page.navigate', {url: `http://${host}/`}, sid);
      for (let i = 0; i < 50; i++) {
        const r = await cr.send('Runtime.evaluate', {expression: 'typeof window.runChecks', returnByValue: true}, sid);
        if (r.result && r.result.result.value === 'function') break;
        await new Promise((res) => setTimeout(res, 100));
      }
      const ev = await cr.send('Runtime.evaluate', {
        expression: `runChecks(${JSON.stringify(core)}, ${JSON.stringify(token)})`,
        awaitPromise: true, returnByValue: true}, sid);
      results[host] = ev.result.result.value;
    }
    const ok = results['vorel-app.localhost'];
    const evil = results['evil.localhost'];
    console.log(JSON.stringify(results));

    // The page's own origin: the Core sees exactly the default origin.
    check('allowed call status', ok.call.status === 200, JSON.stringify(ok.call));
    check('the Origin the page sends', ok.call.body && ok.call.body.data &&
          ok.call.body.data.origin === 'http://vorel-app.localhost', JSON.stringify(ok.call));
    check('a 401 is readable by the page', ok.noToken.status === 401 &&
          ok.noToken.body.error === 'unauthorized', JSON.stringify(ok.noToken));
    check('allowed health', ok.health.status === 200, JSON.stringify(ok.health));
    check('allowed socket opens with vorel.v1', ok.ws.opened && ok.ws.protocol === 'vorel.v1', JSON.stringify(ok.ws));
    check('allowed socket gets the event', ok.ws.frame === '{"channel":"queue:snapshot","payload":{"seq":0}}', JSON.stringify(ok.ws));

    // Any other site: nothing readable, no socket.
    check('foreign call fails', evil.call.error !== undefined, JSON.stringify(evil.call));
    check('foreign tokenless call fails', evil.noToken.error !== undefined, JSON.stringify(evil.noToken));
    check('foreign health fails', evil.health.error !== undefined, JSON.stringify(evil.health));
    check('foreign socket never opens', !evil.ws.opened && evil.ws.closeCode === 1006, JSON.stringify(evil.ws));
  } finally {
    clearTimeout(kill);
    const exited = new Promise((res) => cr.proc.once('exit', res));
    cr.send('Browser.close');
    const forced = setTimeout(() => cr.proc.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(forced);
    pages.close();
    harness.proc.kill('SIGTERM');
    await new Promise((res) => harness.proc.once('exit', res));
    try {
      fs.rmSync(cr.udd, {recursive: true, force: true, maxRetries: 5, retryDelay: 200});
    } catch (e) {
      console.log('note: could not remove ' + cr.udd + ': ' + e.message);
    }
  }
  const log = harness.log();
  check('the Core refused the foreign preflight', /"msg":"refused request: origin is not allowed","path":"\/v1\/ipc\/test:context"/.test(log));
  // The refusals that followed (health, the socket) are of the same kind:
  // a page cannot flood the log, one line a minute stands for them all.
  check('one line for the refusals of one kind',
        (log.match(/"msg":"refused request: origin is not allowed"/g) || []).length === 1);
  for (const f of failures) console.log('FAIL ' + f);
  process.exit(failures.length ? 1 : 0);
}

main().catch((e) => { console.log('FAIL ' + e.stack); process.exit(1); });
