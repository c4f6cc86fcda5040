// A signed plugin catalog for the page tests: nginx on loopback over TLS with
// an openssl-made CA (a rate-limited /slow/ location keeps transfers visible),
// the catalog signed with an ed25519 key by the openssl command. Pair it with
// the plugin install test build (VOREL_TEST_CA_FILE, VOREL_TEST_CATALOG_KEY_FILE).
'use strict';
const { execFileSync, spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const path = require('path');

const run = (...argv) => execFileSync(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitPort(port, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => (c.end(), resolve(true)));
      c.on('error', () => resolve(false));
    });
    if (ok) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

/** Starts nginx under `root`; answers {url(path), ca, pub, add(manifest), asset(...), env, stop()}. */
async function startCatalog(root, rate = '1m') {
  const www = path.join(root, 'www');
  for (const d of ['www/v2', 'www/packs', 'www/slow', 'tmp', 'pki']) fs.mkdirSync(path.join(root, d), { recursive: true });
  const p = (n) => path.join(root, 'pki', n);
  run('openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', p('ca.key'),
    '-out', p('ca.crt'), '-days', '2', '-subj', '/CN=Vorel Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('openssl', 'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', p('server.key'),
    '-out', p('server.csr'), '-subj', '/CN=localhost');
  fs.writeFileSync(p('server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n'
    + 'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  run('openssl', 'x509', '-req', '-in', p('server.csr'), '-CA', p('ca.crt'), '-CAkey', p('ca.key'), '-CAcreateserial',
    '-out', p('server.crt'), '-days', '2', '-extfile', p('server.ext'));
  run('openssl', 'genpkey', '-algorithm', 'ed25519', '-out', p('catalog.key'));
  run('openssl', 'pkey', '-in', p('catalog.key'), '-pubout', '-out', p('catalog.pub'));
  const port = await freePort();
  const conf = path.join(root, 'nginx.conf');
  fs.writeFileSync(conf, `daemon off; master_process off; worker_processes 1;
error_log ${root}/error.log warn; pid ${root}/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path ${root}/tmp/body; proxy_temp_path ${root}/tmp/proxy;
  fastcgi_temp_path ${root}/tmp/fastcgi; uwsgi_temp_path ${root}/tmp/uwsgi; scgi_temp_path ${root}/tmp/scgi;
  server {
    listen 127.0.0.1:${port} ssl;
    ssl_certificate ${root}/pki/server.crt; ssl_certificate_key ${root}/pki/server.key;
    root ${www};
    location /slow/ { limit_rate ${rate}; }
  }
}
`);
  const proc = spawn('nginx', ['-p', root, '-c', conf, '-e', path.join(root, 'error.log')], { stdio: 'ignore' });
  if (!(await waitPort(port))) throw new Error('nginx did not start');
  const url = (rel) => `https://127.0.0.1:${port}/${rel}`;
  const entries = [];
  const publish = () => {
    const file = path.join(www, 'v2', 'catalog.json');
    fs.writeFileSync(file, JSON.stringify({ schemaVersion: 1, generatedAt: '2026-01-01T00:00:00Z', plugins: entries }, null, 1));
    run('openssl', 'pkeyutl', '-sign', '-rawin', '-inkey', p('catalog.key'), '-in', file, '-out', file + '.raw');
    fs.writeFileSync(file + '.sig', fs.readFileSync(file + '.raw').toString('base64'));
    fs.rmSync(file + '.raw');
  };
  return {
    url,
    env: { VOREL_CATALOG_BASE: url('v2'), VOREL_TEST_CA_FILE: p('ca.crt'), VOREL_TEST_CATALOG_KEY_FILE: p('catalog.pub') },
    /** One asset of a version: the bytes under packs/ (or slow/), digest and size as the manifest lists them. */
    asset(version, name, data, { slow = false, digest } = {}) {
      const rel = `${slow ? 'slow' : 'packs'}/${version}-${name}`;
      fs.writeFileSync(path.join(www, rel), data);
      return { path: name, sha256: digest ?? crypto.createHash('sha256').update(data).digest('hex'), bytes: data.length,
        sources: [{ kind: 'vendor', url: url(rel) }] };
    },
    add(manifest) {
      entries.push({ manifest, channel: 'stable', publishedAt: '2026-01-01T00:00:00Z' });
      publish();
    },
    stop() {
      try { proc.kill('SIGTERM'); } catch (e) { /* gone */ }
    },
  };
}

module.exports = { startCatalog };
