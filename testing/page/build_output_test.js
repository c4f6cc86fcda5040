// The built page: exactly six files with content-hashed names under
// ./assets/, no inline script, no source maps, and the document's policy with
// its directives in order. The views after Home are a module of their own
// that the document does not name: the main script loads it after boot.
// Usage: node build_output_test.js <built page folder>
'use strict';
const fs = require('fs');
const path = require('path');
const assert = require('assert');

const dir = process.argv[2];
const files = [];
(function walk(d, rel) {
  for (const e of fs.readdirSync(d, { withFileTypes: true })) {
    if (e.isDirectory()) walk(path.join(d, e.name), rel + e.name + '/');
    else files.push(rel + e.name);
  }
})(dir, '');
files.sort();

const hashed = (stem, ext) => new RegExp(`^assets/${stem}-[A-Za-z0-9_-]{8}\\.${ext}$`);
const patterns = [hashed('boot', 'js'), hashed('index', 'css'), hashed('index', 'js'), hashed('renderer-prefs', 'js'), /^index\.html$/, hashed('other-views', 'js')];
assert.strictEqual(files.length, 6, `six files, got ${files.join(', ')}`);
for (const p of patterns) assert.ok(files.some((f) => p.test(f)), `a file matching ${p} in ${files.join(', ')}`);
const find = (p) => files.find((f) => p.test(f));

const html = fs.readFileSync(path.join(dir, 'index.html'), 'utf8');
const policy = /<meta http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(html)[1];
const forms = (schemes) => schemes.map((s) => `http://${s}.localhost`);
const media = ['vorel-track', 'vorel-probe', 'vorel-stem'];
const expected = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "font-src 'self'",
  ['connect-src', 'ipc:', ...forms(['ipc']), 'http://127.0.0.1:*', 'ws://127.0.0.1:*', ...media.map((s) => s + ':'), ...forms(media)].join(' '),
  ['media-src', ...media.map((s) => s + ':'), ...forms(media), 'http://127.0.0.1:*'].join(' '),
].join('; ');
assert.strictEqual(policy, expected);

assert.ok(html.includes('<html lang="en">'));
assert.ok(/<meta charset="UTF-8"/i.test(html));
assert.ok(html.includes('<meta name="viewport" content="width=device-width, initial-scale=1.0"'));
assert.ok(html.includes('<title>Vorel</title>'));
assert.ok(html.includes(`<script type="module" crossorigin src="./${find(patterns[2])}"></script>`), 'main script');
assert.ok(html.includes(`<link rel="modulepreload" crossorigin href="./${find(patterns[3])}">`), 'preferences preload');
assert.ok(html.includes(`<link rel="stylesheet" crossorigin href="./${find(patterns[1])}">`), 'style sheet');
assert.ok(/<body>\s*<div id="app"><\/div>\s*<\/body>/.test(html), 'one empty mount element');
for (const m of html.matchAll(/<script\b[^>]*>/g)) assert.ok(/\bsrc=/.test(m[0]), 'no inline script: ' + m[0]);

const main = fs.readFileSync(path.join(dir, find(patterns[2])), 'utf8');
const boot = fs.readFileSync(path.join(dir, find(patterns[0])), 'utf8');
assert.ok(main.includes(path.basename(find(patterns[0]))), 'the main script loads the boot module');
assert.ok(boot.includes(path.basename(find(patterns[3]))), 'the boot module imports the preferences module');
const views = path.basename(find(patterns[5]));
assert.ok(main.includes(views), 'the main script loads the views module');
assert.ok(!html.includes(views), 'the document leaves the views module to the main script');
assert.ok(/export\s*\{[^}]*bootCoreBridge/.test(boot) || boot.includes('bootCoreBridge'), 'the boot module exports bootCoreBridge');
for (const f of files.filter((x) => x.endsWith('.js') || x.endsWith('.css'))) {
  assert.ok(!fs.readFileSync(path.join(dir, f), 'utf8').includes('sourceMappingURL'), `no source map in ${f}`);
}
console.log('ok: ' + files.join(', '));
