// Peers of the text-assist page tests: the assist provider stand-in (the
// OpenRouter, ImageRouter and local server wire forms on loopback), the
// hand-laid cloud provider plugins, the Core's environment that points at
// them, and the page's own assist module loaded into node (TypeScript's
// transpiler, the runes as plain values) so a test compares what the
// stand-in received with what the page builds.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const readline = require('readline');
const h = require('./harness');

const STANDIN = path.resolve(__dirname, '../standins/assist_provider.py');

/** Starts the stand-in; resolves {base, port, faults(list), requests(), hanging(), stop()}. */
async function startAssistStandin(stateDir, extra = []) {
  const env = { ...process.env, NO_PROXY: '*', no_proxy: '*' };
  const proc = spawn('/usr/bin/python3', [STANDIN, '--port', '0', '--state-dir', stateDir, ...extra], { env, stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the assist stand-in printed no port')), 30000);
    readline.createInterface({ input: proc.stdout }).once('line', (l) => {
      clearTimeout(timer);
      resolve(Number(l.trim()));
    });
    proc.once('exit', (code) => reject(new Error('the assist stand-in exited ' + code)));
  });
  const base = `http://127.0.0.1:${port}`;
  const call = (method, p, body) => new Promise((resolve, reject) => {
    const req = http.request(base + p, { method }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve(data ? JSON.parse(data) : null));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
  return {
    base, port,
    faults: (names) => call('POST', '/debug/faults', names),
    requests: () => call('GET', '/debug/requests'),
    hanging: async () => (await call('GET', '/debug/hanging')).hanging,
    stop: () => { try { process.kill(-proc.pid, 'SIGKILL'); } catch (e) { /* gone */ } },
  };
}

/** A cloud provider plugin laid out as installed, as the text assist tests do. */
function installCloudPlugin(plugins, provider) {
  const id = 'tq.vorel.cloud.' + provider;
  const folder = path.join(plugins, id, '1.0.0');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'manifest.json'), JSON.stringify({
    id, name: provider, version: '1.0.0', kind: 'cloud-provider', hostMinVersion: '0.0.1', capabilities: [],
    license: 'MIT', author: { name: 't' }, assets: [], cloudProvider: { id: provider },
  }));
  fs.writeFileSync(path.join(plugins, id, 'current.txt'), '1.0.0\n');
}

/** The Core's environment for the stand-in: both cloud bases on it, no proxies. */
function coreEnv(standin) {
  return { VOREL_OPENROUTER_BASE: standin.base, VOREL_IMAGEROUTER_BASE: standin.base, NO_PROXY: '*', no_proxy: '*' };
}

/** OpenRouter enabled, consented, both text tasks on, the key saved, the models refreshed (over curl). */
function readyOpenRouter(core, key) {
  for (const [verb, args] of [
    ['cloud-providers:set-enabled', ['openrouter', true]],
    ['cloud-providers:acknowledge-consent', ['openrouter']],
    ['cloud-providers:set-task', ['openrouter', 'song-ideas', true]],
    ['cloud-providers:set-task', ['openrouter', 'lyrics-assistance', true]],
    ['cloud-providers:save-key', ['openrouter', key]],
    ['cloud-providers:refresh-models', ['openrouter']],
  ]) {
    const r = h.curlVerb(core, verb, args);
    if (!r.ok) throw new Error(`${verb} failed: ${r.error}`);
  }
}

/** The local model on the stand-in's port, turned on and tested (over curl). */
function readyLocal(core, standin) {
  for (const [verb, args] of [
    ['local-model:configure', ['127.0.0.1', standin.port]],
    ['local-model:set-enabled', [true]],
    ['local-model:test', []],
  ]) {
    const r = h.curlVerb(core, verb, args);
    if (!r.ok) throw new Error(`${verb} failed: ${r.error}`);
  }
}

/** The page's assist module (renderer/src/create/assist.svelte.ts) as node can run it. */
function loadAssistModule() {
  const ts = require(path.join(h.RENDERER, 'node_modules/typescript'));
  const source = fs.readFileSync(path.join(h.RENDERER, 'src/create/assist.svelte.ts'), 'utf8');
  const out = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 } });
  const mod = { exports: {} };
  // eslint-disable-next-line no-new-func
  new Function('module', 'exports', '$state', out.outputText)(mod, mod.exports, (v) => v);
  return mod.exports;
}

/** The chat requests the stand-in received on a path, with their bodies parsed. */
async function chatRequests(standin, pathName) {
  return (await standin.requests()).filter((r) => r.method === 'POST' && r.path === pathName).map((r) => ({ ...r, json: JSON.parse(r.body) }));
}

module.exports = { startAssistStandin, installCloudPlugin, coreEnv, readyOpenRouter, readyLocal, loadAssistModule, chatRequests };
