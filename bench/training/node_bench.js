// node's side of the jobs.json benchmark, in the same folder and the same
// way: "save" = JSON.stringify(doc, null, 1) written to a temporary file,
// fsync, rename over the file, folder fsync; "load" = read + JSON.parse.
const fs = require('fs');
const path = require('path');
const file = process.argv[2];
const runs = Number(process.argv[3] || 15);
const dir = path.dirname(file);
let doc = JSON.parse(fs.readFileSync(file, 'utf8'));
const save = [], load = [];
for (let i = 0; i < runs; i++) {
  let t0 = process.hrtime.bigint();
  const text = JSON.stringify(doc, null, 1);
  const tmp = path.join(dir, `.jobs.json.node-${process.pid}-${i}`);
  const fd = fs.openSync(tmp, 'w', 0o600);
  fs.writeSync(fd, text);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.renameSync(tmp, file);
  const dfd = fs.openSync(dir, 'r');
  fs.fsyncSync(dfd);
  fs.closeSync(dfd);
  save.push(Number(process.hrtime.bigint() - t0) / 1e6);
  t0 = process.hrtime.bigint();
  doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  load.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
const report = (name, t) => {
  t.sort((a, b) => a - b);
  console.log(`${name} ${t[0].toFixed(2)} ${t[Math.floor(t.length / 2)].toFixed(2)}`);
};
report('save', save);
report('load', load);
