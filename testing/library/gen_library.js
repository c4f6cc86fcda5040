// Writes a library.json with awkward but valid content: numbers at the
// edges of their text forms, control and astral characters, unknown members
// first, nested objects, optional members stored as null.
// Usage: node gen_library.js <tracks folder> <count> [seed]
const fs = require('fs');
const path = require('path');
const [dir, countText, seedText] = process.argv.slice(2);
const count = Number(countText);
let seed = Number(seedText || 1);
const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const alphabet = '0123456789abcdefghjkmnpqrstvwxyz';
const id = (i) => {
  let s = '01hf7yat00';
  for (let k = 0; k < 16; k++) s += alphabet[Math.floor(rnd() * 32)];
  return s;
};
const odd = [1e21, 1e-7, -0, 5e-324, 2 ** 53 + 1, 0.1, 123456.789];
const texts = ['plain', '\u001f ctl', 'line\u2028sep\u2029', 'astral \u{1F600}\u{1F3B5}', 'quote " back \\', 'é ü ß Σ'];
const tracks = [];
for (let i = 0; i < count; i++) {
  const t = {};
  if (i % 3 === 0) t.xFirst = { b: odd[i % odd.length], a: [odd[(i + 1) % odd.length], { z: null, y: texts[i % texts.length] }] };
  Object.assign(t, {
    id: id(i),
    createdAt: 1700000000000 + i * 1000,
    updatedAt: 1700000000000 + i * 1000 + 0.5,
    name: texts[i % texts.length] + ' ' + i,
    prompt: 'a prompt with some words in it, number ' + i + '\nsecond line',
    lyrics: i % 2 ? ('[verse]\nla la la, the night is long and the road is wide\n').repeat(6) + texts[(i + 2) % texts.length] : null,
    requestedDurationSec: i % 4 ? 30 : null,
    durationSec: 30.000022675736963,
    audio: { containerBytes: 5292044, formatTag: 1, codecTag: 1, codec: 'pcm', sampleRateHz: 44100, channels: 2, bitsPerSample: 16, blockAlignBytes: 4, byteRateBytesPerSec: 176400, dataOffset: 44, dataBytes: 5292000, frames: 1323000, durationSec: 30 },
    filePath: path.join(dir, 'x', 'audio.wav'),
    format: 'wav',
    preset: i % 5 ? null : 'preset ' + i,
    enginePluginId: 'ace-step',
    enginePluginVersion: '1.2.3',
    generationJobId: 'job-' + i,
    seed: Math.floor(rnd() * 4294967295),
    config: { thinking: true, inferSteps: 8, guidance: 7.5, nested: { list: [1, 2, { k: 'v' }], empty: {} } },
    rating: [0, 1, -1][i % 3],
    tags: i % 2 ? ['one', texts[i % texts.length]] : [],
    coverPath: null,
  });
  if (i % 7 === 0) t.truePeakDbtp = -1.02;
  t.tail = [[], {}];
  tracks.push(t);
}
const doc = { version: 1, tracks, folders: [{ id: id(-1), name: 'Rock', createdAt: 5, sortOrder: 0 }], prompts: [] };
fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(path.join(dir, 'library.json'), JSON.stringify(doc, null, 1));
