// The community sources of styles for the page tests, as the adapters test
// build reaches them: a loopback nginx over TLS (an openssl-made CA) serving
// the curated offers' files and the trainings' files at a limited rate (so a
// download's progress is seen), and an openssl-signed trainings index. The
// offer texts and the index key go to the test build through its variables.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { startTlsNginx, run } = require('./tls_nginx');

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

/** A small valid safetensors body of `size` data bytes. */
function safetensorsBytes(tag, size = 32) {
  const data = Buffer.alloc(size);
  crypto.createHash('sha256').update(tag).digest().copy(data);
  const header = Buffer.from(JSON.stringify({ w: { dtype: 'U8', shape: [size], data_offsets: [0, size] } }));
  const len = Buffer.alloc(8);
  len.writeBigUInt64LE(BigInt(header.length));
  return Buffer.concat([len, header, data]);
}

async function startNginx(root) {
  const nginx = await startTlsNginx(root, {
    caName: 'Vorel Page Test CA',
    connections: 64,
    locations: 'location /org/ { limit_rate 1m; }\n    location /store/ { limit_rate 1m; }',
  });
  return { ...nginx, host: `127.0.0.1:${nginx.port}` };
}

/**
 * Lays the sources out under `root` and answers {env, trainings, offers, files, stop}:
 * three signed index entries (one the user's own, by the install id written
 * into `dataDir`), two curated offers (one needing the acknowledgement).
 */
async function layStyleSources(root, dataDir) {
  const nginx = await startNginx(path.join(root, 'nginx'));
  const installId = crypto.randomUUID();
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'install-id'), installId);
  const write = (rel, data) => {
    const f = path.join(nginx.www, rel);
    fs.mkdirSync(path.dirname(f), { recursive: true });
    fs.writeFileSync(f, data);
    return { url: `${nginx.base}/${rel}`, bytes: data.length, sha256: sha256(data), file: f };
  };
  // Trainings: about 3 MiB each behind the limited rate, so a download takes a few seconds.
  const big = (tag) => safetensorsBytes(tag, 3 * 1024 * 1024);
  const t = (id, name, categories, updatedAt, origin, tags) => {
    const f = write(`store/trainings/${id}.safetensors`, big(id));
    return {
      entry: {
        id, name, version: 1, categories, tags, bytes: f.bytes, sha256: f.sha256,
        files: [{ name: `${name}.safetensors`, bytes: f.bytes, sha256: f.sha256, url: f.url }],
        previewUrl: null, createdAt: updatedAt, updatedAt, downloadCount: tags.length, minAppVersion: null, originHash: origin,
      },
      file: f,
    };
  };
  const own = sha256(Buffer.from(installId));
  const trainings = [
    t('tr-00000000000000a1', 'dusty-texture', ['texture'], '2026-03-01T10:00:00Z', 'd'.repeat(64), ['tape']),
    t('tr-00000000000000b2', 'night-groove', ['groove'], '2026-05-01T10:00:00Z', own, []),
    t('tr-00000000000000c3', 'plain-old', [], '2026-01-01T10:00:00Z', 'e'.repeat(64), ['x', 'y']),
  ];
  const indexDir = path.join(nginx.www, 'idx');
  fs.mkdirSync(indexDir, { recursive: true });
  const key = path.join(root, 'index.key');
  const pub = path.join(root, 'index.pub');
  run('openssl', 'genpkey', '-algorithm', 'ed25519', '-out', key);
  run('openssl', 'pkey', '-in', key, '-pubout', '-out', pub);
  const index = path.join(indexDir, 'index.json');
  fs.writeFileSync(index, JSON.stringify({ generatedAt: 'now', schema: 1, trainings: trainings.map((x) => x.entry) }));
  run('openssl', 'pkeyutl', '-sign', '-rawin', '-inkey', key, '-in', index, '-out', index + '.raw');
  fs.writeFileSync(index + '.sig', fs.readFileSync(index + '.raw').toString('base64') + '\n');

  const rev = 'a'.repeat(40);
  const offerFile = (name, tag) => write(`org/resolve/${rev}/${name}`, big(tag));
  const offer = (id, name, lane, ack, f) => ({
    id, name, maker: 'Page tests', description: `The ${name} offer.`, tags: ['warm'], format: 'safetensors', bytes: f.bytes,
    sourceUrl: `${nginx.base}/org/${id}`, sourceRevision: rev, claimedLicense: 'MIT', terms: 'Only for tests.', claimedBaseModel: 'ACE-Step 1.5',
    compatibility: 'unverified', rights: 'research-only', requiresRiskAcknowledgement: ack, installable: true, lane,
    download: { files: [{ path: 'adapter.safetensors', url: f.url, bytes: f.bytes, sha256: f.sha256 }] },
  });
  const offers = [
    offer('acked-offer', 'Acked offer', 'community', true, offerFile('acked.safetensors', 'acked')),
    offer('exp-offer', 'Experimental offer', 'experimental', true, offerFile('exp.safetensors', 'exp')),
  ];
  const community = path.join(root, 'community.json');
  const experimental = path.join(root, 'experimental.json');
  fs.writeFileSync(community, JSON.stringify(offers.filter((o) => o.lane === 'community')));
  fs.writeFileSync(experimental, JSON.stringify(offers.filter((o) => o.lane === 'experimental')));
  return {
    env: {
      VOREL_TEST_CA_FILE: nginx.ca, VOREL_TEST_CATALOG_KEY_FILE: pub, VOREL_TEST_CURATED_COMMUNITY_FILE: community,
      VOREL_TEST_CURATED_EXPERIMENTAL_FILE: experimental, VOREL_TEST_CURATED_HOST: nginx.host,
      VOREL_TEST_TRAININGS_STORAGE: `${nginx.base}/store`, VOREL_TRAININGS_INDEX_BASE: `${nginx.base}/idx`,
    },
    trainings,
    offers,
    stop: nginx.stop,
  };
}

module.exports = { layStyleSources, sha256 };
