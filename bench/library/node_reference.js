// The node side of the library benchmark, on the same library.json.
//   node node_reference.js rate <library.json> <runs>   one rating changed and
//       the document written as JSON.stringify(doc, null, 1) through a
//       temporary file with fsync, rename and a synced folder
//   node node_reference.js list <library.json> <runs>   JSON.stringify(JSON.parse(text))
// Prints one line of milliseconds per run.
const fs = require('fs');
const path = require('path');
const [mode, file, runsText] = process.argv.slice(2);
const runs = Number(runsText);
const now = () => Number(process.hrtime.bigint()) / 1e6;
const out = [];
if (mode === 'rate') {
  const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  const tmp = file + '.node.tmp';
  const target = file + '.node';
  for (let i = 0; i < runs; i++) {
    const t0 = now();
    doc.tracks[i % doc.tracks.length].rating = i % 2 ? 1 : -1;
    const text = JSON.stringify(doc, null, 1);
    const fd = fs.openSync(tmp, 'w');
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fs.renameSync(tmp, target);
    const dir = fs.openSync(path.dirname(file), 'r');
    fs.fsyncSync(dir);
    fs.closeSync(dir);
    out.push(now() - t0);
  }
  fs.rmSync(target, { force: true });
} else {
  const text = fs.readFileSync(file, 'utf8');
  for (let i = 0; i < runs; i++) {
    const t0 = now();
    const s = JSON.stringify(JSON.parse(text));
    if (s.length === 0) throw new Error('empty');
    out.push(now() - t0);
  }
}
console.log(out.map((x) => x.toFixed(3)).join(' '));
