// The node side of the store save benchmark: the parsed document, written as
// JSON.stringify(doc, null, 1) through a temporary file with fsync, rename
// and folder fsync. Prints the median in milliseconds.
// Usage: node store_save_reference.js <dir> [rounds]
const fs = require('fs');
const path = require('path');
const dir = process.argv[2];
const rounds = Number(process.argv[3] || 15);
const doc = JSON.parse(fs.readFileSync(path.join(dir, 'reference.json'), 'utf8'));
const target = path.join(dir, 'node-store.json');
const times = [];
for (let i = 0; i < rounds; i++) {
  const t0 = process.hrtime.bigint();
  const text = JSON.stringify(doc, null, 1);
  const tmp = target + '.tmp';
  const fd = fs.openSync(tmp, 'w');
  fs.writeSync(fd, text);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.renameSync(tmp, target);
  const d = fs.openSync(dir, 'r');
  fs.fsyncSync(d);
  fs.closeSync(d);
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
console.log(`node save median ${times[Math.floor(times.length / 2)].toFixed(2)} ms`);
