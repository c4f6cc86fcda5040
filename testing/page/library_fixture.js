// A library document of many tracks in its stored form, for the page's
// large-library test and benchmark (listing needs no audio files).
'use strict';
const fs = require('fs');
const path = require('path');

const WORDS = ['dusk', 'tide', 'ember', 'glass'];
const trackName = (i) => `Track ${i} ${WORDS[i % 4]}`;

/** Writes `library.json` with `count` tracks into the tracks folder `dir`; track i was created i minutes after the first. */
function writeLibraryDocument(dir, count) {
  const tracks = [];
  const t0 = Date.UTC(2026, 0, 1);
  for (let i = 0; i < count; i++) {
    const id = `t${String(i).padStart(5, '0')}`;
    tracks.push({
      id, createdAt: t0 + i * 60000, updatedAt: t0 + i * 60000, name: trackName(i),
      prompt: `prompt ${i}`, filePath: path.join(dir, id, 'audio.wav'), format: 'wav', rating: 0, tags: [],
      durationSec: 30 + (i % 200), preset: 'turbo-validated', seed: i, config: { bpm: 90 + (i % 60) },
    });
  }
  fs.writeFileSync(path.join(dir, 'library.json'), JSON.stringify({ version: 1, tracks, folders: [], prompts: [] }));
}

module.exports = { writeLibraryDocument, trackName };
