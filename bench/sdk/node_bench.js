// node's JSON.parse of a file, N times: prints the median in µs.
'use strict';
const fs = require('fs');
const [path, n] = process.argv.slice(2);
const text = fs.readFileSync(path, 'utf8');
const times = [];
let keep = 0;
for (let i = 0; i < Number(n); i++) {
  const t0 = process.hrtime.bigint();
  keep += Object.keys(JSON.parse(text)).length;
  times.push(Number(process.hrtime.bigint() - t0) / 1000);
}
times.sort((a, b) => a - b);
console.log(times[Math.floor(times.length / 2)].toFixed(2), keep > 0 ? '' : '!');
