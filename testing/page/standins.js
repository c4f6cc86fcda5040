// The engine stand-ins installed as engine packs for the page tests: the
// ACE-Step one (native tuning, its control route for fault switches) and the
// engine-v2 one (starts on demand, descriptor controls).
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const STANDINS = path.resolve(__dirname, '../standins');
const ACE_PLUGIN = 'tq.vorel.engine.acestep';
const V2_PLUGIN = 'tq.vorel.engine.standin';

function writePack(plugins, id, version, files, manifest) {
  const folder = path.join(plugins, id, version);
  fs.mkdirSync(folder, { recursive: true });
  for (const [name, from] of Object.entries(files)) {
    fs.copyFileSync(from, path.join(folder, name));
    fs.chmodSync(path.join(folder, name), 0o755);
  }
  fs.writeFileSync(path.join(folder, 'manifest.json'), JSON.stringify(manifest));
  fs.writeFileSync(path.join(plugins, id, 'current.txt'), version + '\n');
  return folder;
}

/** The ACE-Step stand-in; answers {state, control(faults)}. */
function installAce(plugins, stateDir) {
  const token = 'control-' + crypto.randomBytes(8).toString('hex');
  writePack(plugins, ACE_PLUGIN, '1.0.0', { 'ace_standin.py': path.join(STANDINS, 'ace_standin.py') }, {
    id: ACE_PLUGIN, name: 'ACE-Step', version: '1.0.0', kind: 'engine', hostMinVersion: '0.0.1', capabilities: [],
    assets: [], license: 'MIT', author: { name: 'tests' },
    executable: { bin: 'ace_standin.py', args: ['--control-token', token, '--state-dir', stateDir] },
  });
  const port = () => Number(fs.readFileSync(path.join(stateDir, 'port'), 'utf8').trim());
  return {
    id: ACE_PLUGIN,
    /** The requests the running stand-in logged (its control route). */
    requests() {
      return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port: port(), path: '/control/requests', method: 'GET',
          headers: { 'X-Standin-Control': token } }, (res) => {
          let body = '';
          res.on('data', (d) => (body += d));
          res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(body)) : reject(new Error('control answered ' + res.statusCode))));
        });
        req.on('error', reject);
        req.end();
      });
    },
    /** Switches the stand-in's faults (its control route on the port it wrote). */
    faults(body) {
      const port = Number(fs.readFileSync(path.join(stateDir, 'port'), 'utf8').trim());
      return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port, path: '/control/faults', method: 'POST',
          headers: { 'X-Standin-Control': token, 'content-type': 'application/json' } }, (res) => {
          res.resume();
          res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error('control answered ' + res.statusCode))));
        });
        req.on('error', reject);
        req.end(JSON.stringify(body));
      });
    },
  };
}

// Advanced controls for the descriptor-control checks.
const V2_DESCRIPTOR = {
  protocolVersion: 2, engineFamily: 'standin',
  models: [{ id: 'tone', revision: 'r1' }],
  profiles: [{ id: 'fast', label: 'Fast', modelId: 'tone' }],
  phases: ['render'],
  operations: [{
    id: 'music.generate', inputs: [],
    prompt: { required: true, maxBytes: 4096 },
    lyrics: { dialect: 'plain', maxBytes: 4096 },
    duration: { minSec: 1, maxSec: 60 },
    outputs: [{ role: 'mix', maxCount: 1 }],
    commonControls: ['bpm'],
    advancedControls: [
      { id: 'crisp', label: 'Crisp transients', help: 'Sharper attacks.', kind: 'boolean', default: false },
      { id: 'variations', label: 'Variations', kind: 'integer', min: 1, max: 5, default: 2 },
      { id: 'flavour', label: 'Flavour', kind: 'enum', values: ['warm', 'cold'], default: 'warm' },
    ],
    profileIds: ['fast'], adapters: null, seed: 'uint32', cancellation: true,
  }],
};

/** The engine-v2 stand-in with advanced controls in its descriptor. */
function installEngineV2(plugins, workDir) {
  const folder = path.join(plugins, V2_PLUGIN, '1.0.0');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'engine.json'), JSON.stringify(V2_DESCRIPTOR, null, 2));
  writePack(plugins, V2_PLUGIN, '1.0.0', { 'engine_v2_standin.py': path.join(STANDINS, 'engine_v2_standin.py') }, {
    id: V2_PLUGIN, name: 'Stand-in engine', version: '1.0.0', kind: 'engine', hostMinVersion: '0.0.1', capabilities: [],
    assets: [], license: 'MIT', author: { name: 'tests' },
    executable: { bin: 'engine_v2_standin.py', args: ['--descriptor', 'engine.json', '--recipe-file', path.join(workDir, 'recipe.json')] },
    engine: { protocolVersion: 2, descriptorAsset: 'engine.json', execution: 'local-sidecar' },
  });
  return { id: V2_PLUGIN, recipeFile: path.join(workDir, 'recipe.json') };
}

module.exports = { installAce, installEngineV2, ACE_PLUGIN, V2_PLUGIN };
