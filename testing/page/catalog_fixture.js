// A signed plugin catalog for the page tests: nginx on loopback over TLS with
// an openssl-made CA (a rate-limited /slow/ location keeps transfers visible),
// the catalog signed with an ed25519 key by the openssl command. Pair it with
// the plugin install test build (VOREL_TEST_CA_FILE, VOREL_TEST_CATALOG_KEY_FILE).
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { startTlsNginx, run } = require('./tls_nginx');

/**
 * Starts nginx under `root` (`locations`: more nginx text for its server block);
 * answers {url(path), ca, pub, add(manifest), asset(...), env, stop()}.
 */
async function startCatalog(root, rate = '1m', locations = '') {
  const nginx = await startTlsNginx(root, { locations: `location /slow/ { limit_rate ${rate}; }\n    ${locations}` });
  const { www, url, pki: p } = nginx;
  for (const d of ['v2', 'packs', 'slow']) fs.mkdirSync(path.join(www, d), { recursive: true });
  run('openssl', 'genpkey', '-algorithm', 'ed25519', '-out', p('catalog.key'));
  run('openssl', 'pkey', '-in', p('catalog.key'), '-pubout', '-out', p('catalog.pub'));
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
    stop: nginx.stop,
  };
}

module.exports = { startCatalog };
