// JSON.parse and JSON.stringify(v, null, 1) of the same document, timed the
// way json_bench times ours: "parse <best ms> <median ms>", "write ...".
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
const runs = Number(process.argv[3] || 10);
const parse = [], write = [];
let size = 0;
for (let i = 0; i < runs; i++) {
  let t0 = process.hrtime.bigint();
  const v = JSON.parse(text);
  parse.push(Number(process.hrtime.bigint() - t0) / 1e6);
  t0 = process.hrtime.bigint();
  const out = JSON.stringify(v, null, 1);
  write.push(Number(process.hrtime.bigint() - t0) / 1e6);
  size = out.length;
}
if (size !== text.length) console.error('written size differs from the file');
const report = (name, t) => {
  t.sort((a, b) => a - b);
  console.log(`${name} ${t[0].toFixed(2)} ${t[Math.floor(t.length / 2)].toFixed(2)}`);
};
report('parse', parse);
report('write', write);
