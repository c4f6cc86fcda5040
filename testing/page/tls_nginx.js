// A loopback nginx over TLS for the page tests' outside sources: an
// openssl-made CA and server certificate for 127.0.0.1, static files from
// `<root>/www`, and the locations the caller adds (say a `limit_rate` one that
// keeps transfers visible). The CA file goes to the test build through its
// VOREL_TEST_CA_FILE.
'use strict';
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');

const run = (...argv) => execFileSync(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });

// The nginx the build found when it was configured (CTest hands it to every
// test as VOREL_NGINX).
const NGINX = process.env.VOREL_NGINX || '';
const NO_NGINX = 'nginx was not found when the build was configured (on PATH, /usr/sbin or /sbin); '
  + 'scripts/install-deps installs it';

/** Ends a test that needs nginx as skipped (status 77), saying why, where there is none; call it before starting anything. */
function skipWithoutNginx() {
  if (NGINX) return;
  console.log('SKIP: ' + NO_NGINX);
  process.exit(77);
}

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitPort(port, ms = 15000, gone = () => false) {
  const end = Date.now() + ms;
  while (Date.now() < end && !gone()) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => (c.end(), resolve(true)));
      c.on('error', () => resolve(false));
    });
    if (ok) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

/**
 * Starts nginx under `root` with `locations` (nginx text inside the server
 * block) and the CA named `caName`; answers {www, pki(name), port, base, url(rel), ca, pid, stop()}.
 * Rejects, with nginx stopped, when it does not start.
 */
async function startTlsNginx(root, { locations = '', caName = 'Vorel Test CA', connections = 256 } = {}) {
  const www = path.join(root, 'www');
  for (const d of ['www', 'tmp', 'pki']) fs.mkdirSync(path.join(root, d), { recursive: true });
  const pki = (n) => path.join(root, 'pki', n);
  run('openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', pki('ca.key'),
    '-out', pki('ca.crt'), '-days', '2', '-subj', `/CN=${caName}`, '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('openssl', 'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', pki('server.key'),
    '-out', pki('server.csr'), '-subj', '/CN=localhost');
  fs.writeFileSync(pki('server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n'
    + 'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  run('openssl', 'x509', '-req', '-in', pki('server.csr'), '-CA', pki('ca.crt'), '-CAkey', pki('ca.key'), '-CAcreateserial',
    '-out', pki('server.crt'), '-days', '2', '-extfile', pki('server.ext'));
  const port = await freePort();
  const conf = path.join(root, 'nginx.conf');
  fs.writeFileSync(conf, `daemon off; master_process off; worker_processes 1;
error_log ${root}/error.log warn; pid ${root}/nginx.pid;
events { worker_connections ${connections}; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path ${root}/tmp/body; proxy_temp_path ${root}/tmp/proxy;
  fastcgi_temp_path ${root}/tmp/fastcgi; uwsgi_temp_path ${root}/tmp/uwsgi; scgi_temp_path ${root}/tmp/scgi;
  server {
    listen 127.0.0.1:${port} ssl;
    ssl_certificate ${pki('server.crt')}; ssl_certificate_key ${pki('server.key')};
    root ${www};
    ${locations}
  }
}
`);
  if (!NGINX) throw new Error(NO_NGINX);
  const proc = spawn(NGINX, ['-p', root, '-c', conf, '-e', path.join(root, 'error.log')], { stdio: 'ignore' });
  // Without a listener a failed spawn is an uncaught error that ends node
  // before the caller's clean-up stops the Core and peers it started.
  let failed = null;
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  proc.on('error', (e) => { failed = e; });
  proc.on('exit', (code, signal) => { failed = failed || new Error(`nginx exited (${signal || code})`); });
  // (A port that accepts while nginx has ended is another program's.)
  if (!(await waitPort(port, 15000, () => failed !== null)) || failed) {
    try { proc.kill('SIGKILL'); } catch (e) { /* gone */ }
    let log = '';
    try { log = fs.readFileSync(path.join(root, 'error.log'), 'utf8').slice(-2000); } catch (e) { /* none */ }
    throw new Error(`nginx did not start: ${failed ? failed.message : 'its port never accepted'} ${log}`);
  }
  const base = `https://127.0.0.1:${port}`;
  return {
    www,
    pki,
    port,
    base,
    url: (rel) => `${base}/${rel}`,
    ca: pki('ca.crt'),
    pid: proc.pid,
    /** Ends nginx; resolves once it has gone. */
    stop() {
      try { proc.kill('SIGTERM'); } catch (e) { /* gone */ }
      return exited;
    },
  };
}

module.exports = { startTlsNginx, skipWithoutNginx, run };
